#include "signin/sideload_error.hpp"

#include <cstdlib>

#include "base/unicode_text.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::signin {

std::string debug_string(const SideloadError& e) {
  struct Visit {
    std::string operator()(const SideloadError::AuthWithMessage& v) const {
      return "AuthWithMessage(" + std::to_string(v.code) + ", " + device::debug_quote(v.message) +
             ")";
    }
    std::string operator()(const SideloadError::PlistParseError& v) const {
      return "PlistParseError(" + device::debug_quote(v.text) + ")";
    }
    std::string operator()(const SideloadError::DeveloperError& v) const {
      return "DeveloperError(" + std::to_string(v.code) + ", " + device::debug_quote(v.message) +
             ")";
    }
    std::string operator()(const SideloadError::InvalidBundle& v) const {
      return "InvalidBundle(" + device::debug_quote(v.text) + ")";
    }
    std::string operator()(const SideloadError::MobrixError& v) const {
      return "MobrixError(" + device::debug_string(v.error) + ")";
    }
  };
  return std::visit(Visit{}, e.value);
}

bool debug_sensitive_enabled() {
  // A value that is not valid text counts as unset, like an unset variable.
  const char* value = std::getenv("DEBUG_SENSITIVE");
  return value != nullptr && text::is_valid_utf8(value);
}

std::string render_sensitive_plist(const plist::Dict& dict) {
  if (!debug_sensitive_enabled()) return std::string(kSensitiveHiddenText);
  return device::pretty_plist_dict(dict) + "\n";
}

ErrorChain attach_sensitive_plist(ErrorChain error, const plist::Dict& dict) {
  // The copy is shared between copies of the chain; rendering only reads it.
  auto held = std::make_shared<const plist::Dict>(dict);
  error.attach_rendered([held] { return render_sensitive_plist(*held); });
  return error;
}

std::string redact_email(std::string_view email) {
  if (debug_sensitive_enabled()) return std::string(email);
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "***";
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at);
  // Characters, not bytes: a local part may begin or end outside ASCII.
  const auto chars = text::split_chars(local);
  std::string out;
  if (!chars.empty()) out += chars.front();
  out += "***";
  if (chars.size() >= 3) out += chars.back();
  out += domain;
  return out;
}

}  // namespace zovazizor::signin
