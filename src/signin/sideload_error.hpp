// The typed error of the Apple layer, and the two guards that keep a
// person's data out of error reports and logs: Apple's property-list replies
// hidden inside reports, and the Apple ID shortened in log lines. Both guards
// follow the DEBUG_SENSITIVE environment variable, read at each use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::signin {

struct SideloadError {
  // Apple's authentication service refused a request.
  struct AuthWithMessage {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const AuthWithMessage&, const AuthWithMessage&) = default;
  };
  // A malformed property list in the Apple layer.
  struct PlistParseError {
    std::string text;
    friend bool operator==(const PlistParseError&, const PlistParseError&) = default;
  };
  // Apple's developer services answered with a non-zero result code.
  struct DeveloperError {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const DeveloperError&, const DeveloperError&) = default;
  };
  // The app bundle cannot be prepared for signing.
  struct InvalidBundle {
    std::string text;
    friend bool operator==(const InvalidBundle&, const InvalidBundle&) = default;
  };
  // A device operation of the install path failed.
  struct MobrixError {
    device::MobrixError error;
    friend bool operator==(const MobrixError&, const MobrixError&) = default;
  };

  using Variant =
      std::variant<AuthWithMessage, PlistParseError, DeveloperError, InvalidBundle, MobrixError>;
  Variant value;

  static SideloadError auth(std::int64_t code, std::string message) {
    return {AuthWithMessage{code, std::move(message)}};
  }
  static SideloadError plist_parse(std::string text) { return {PlistParseError{std::move(text)}}; }
  static SideloadError developer(std::int64_t code, std::string message) {
    return {DeveloperError{code, std::move(message)}};
  }
  static SideloadError invalid_bundle(std::string text) { return {InvalidBundle{std::move(text)}}; }
  static SideloadError mobrix(device::MobrixError e) { return {MobrixError{std::move(e)}}; }

  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  friend bool operator==(const SideloadError&, const SideloadError&) = default;
};

// "Auth error -22406: message", "Plist parse error: text", "Developer error
// 7460: message", "Invalid bundle: text", or the device error's own text.
// Defined here so that code which only reads these errors needs no link to
// the sign-in library.
inline std::string to_string(const SideloadError& e) {
  struct Visit {
    std::string operator()(const SideloadError::AuthWithMessage& v) const {
      return "Auth error " + std::to_string(v.code) + ": " + v.message;
    }
    std::string operator()(const SideloadError::PlistParseError& v) const {
      return "Plist parse error: " + v.text;
    }
    std::string operator()(const SideloadError::DeveloperError& v) const {
      return "Developer error " + std::to_string(v.code) + ": " + v.message;
    }
    std::string operator()(const SideloadError::InvalidBundle& v) const {
      return "Invalid bundle: " + v.text;
    }
    std::string operator()(const SideloadError::MobrixError& v) const {
      return device::to_string(v.error);
    }
  };
  return std::visit(Visit{}, e.value);
}

// The variant name and its fields in parentheses, texts quoted:
// AuthWithMessage(-22406, "message"), MobrixError(DeviceNotFound).
std::string debug_string(const SideloadError& e);

// True when DEBUG_SENSITIVE is set to valid text (the empty text included).
bool debug_sensitive_enabled();

// What a SensitivePlistAttachment renders while DEBUG_SENSITIVE is not set.
inline constexpr std::string_view kSensitiveHiddenText =
    "<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see contents>\n";

// The text of a SensitivePlistAttachment of `dict` as of now (plain and debug
// rendering are the same).
std::string render_sensitive_plist(const plist::Dict& dict);

// Appends a SensitivePlistAttachment holding a copy of `dict` after the
// chain's earlier attachments; whether it shows the dictionary is decided at
// each rendering.
ErrorChain attach_sensitive_plist(ErrorChain error, const plist::Dict& dict);

// The Apple ID as log lines may show it: unchanged with DEBUG_SENSITIVE set,
// else "***" without an at sign, else the first character of the local part,
// "***", its last character when it has three or more, then "@domain".
std::string redact_email(std::string_view email);

}  // namespace zovazizor::signin
