// The operating system's store of secrets, addressed by (service, user).
//
// "No entry" is an ordinary answer (an absent optional, or success for
// remove); every other failure is a CredentialError and is never folded into
// "no entry", so a caller can tell "nothing saved" from "could not look".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/errors.hpp"

namespace zovazizor::platform {

// Implementations are thread-safe; every call is synchronous and blocks the
// caller for one store operation.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Writes `text` (UTF-8) as the entry's secret, replacing any earlier value.
  virtual Status set_text(std::string_view service, std::string_view user,
                          std::string_view text) = 0;
  // The entry's secret as text; absent when there is no entry; an error when
  // the stored bytes are not valid UTF-8.
  virtual Result<std::optional<std::string>> get_text(std::string_view service,
                                                      std::string_view user) = 0;
  // Writes raw bytes as the entry's secret, replacing any earlier value.
  virtual Status set_bytes(std::string_view service, std::string_view user,
                           std::span<const uint8_t> bytes) = 0;
  // The entry's secret exactly as stored; absent when there is no entry.
  virtual Result<std::optional<std::vector<uint8_t>>> get_bytes(std::string_view service,
                                                                std::string_view user) = 0;
  // Deletes the entry; deleting a missing entry succeeds.
  virtual Status remove(std::string_view service, std::string_view user) = 0;
  // Deletes every entry of the service, whatever its user; an empty service
  // succeeds.
  virtual Status remove_service(std::string_view service) = 0;
};

using SecretStorePtr = std::shared_ptr<SecretStore>;

// Checks shared by every implementation, so that the in-memory store refuses
// exactly what the real one does.
namespace secret_store_rules {

// An entry name (service or user) must be non-empty UTF-8 without NUL: the
// store's attributes travel as D-Bus strings, which allow nothing else.
Status check_entry(std::string_view service, std::string_view user);

// Strict UTF-8 (no overlong forms, surrogates or NUL), the rule for text
// secrets in both directions.
bool is_valid_text(std::span<const uint8_t> bytes);
inline bool is_valid_text(std::string_view s) {
  return is_valid_text(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The error for a text read of bytes that are not text.
ErrorChain not_text_error();
// The error for a text write of a value that is not valid UTF-8.
ErrorChain invalid_text_value_error();

}  // namespace secret_store_rules

}  // namespace zovazizor::platform
