/*
 * Decides which entry names and text values a store accepts, and builds the errors for text that
 * fails. The service is checked before the user, so when both are bad the caller hears about the
 * service.
 */
#include "platform/secret_store.hpp"

#include <glib.h>

namespace zovazizor::platform::secret_store_rules {

namespace {

Status check_name(std::string_view name, std::string_view what) {
  if (name.empty()) return fail(CredentialError{std::string(what) + " name is empty"});
  if (!is_valid_text(name))
    return fail(CredentialError{std::string(what) + " name is not valid UTF-8 text"});
  return {};
}

}  // namespace

Status check_entry(std::string_view service, std::string_view user) {
  if (auto s = check_name(service, "service"); !s) return s;
  return check_name(user, "user");
}

bool is_valid_text(std::span<const uint8_t> bytes) {
  // An empty span may carry a null pointer, so it is answered before GLib sees it. Empty text is
  // therefore a valid secret, while check_name refuses an empty name itself.
  if (bytes.empty()) return true;
  // GLib's validator rejects NUL inside the given length, overlong forms,
  // surrogates and code points above U+10FFFF.
  return g_utf8_validate_len(reinterpret_cast<const gchar*>(bytes.data()), bytes.size(), nullptr) !=
         0;
}

ErrorChain not_text_error() {
  return ErrorChain::of(CredentialError{"data is not valid text"});
}

ErrorChain invalid_text_value_error() {
  return ErrorChain::of(CredentialError{"value is not valid UTF-8 text"});
}

}  // namespace zovazizor::platform::secret_store_rules
