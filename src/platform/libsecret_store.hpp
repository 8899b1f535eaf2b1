// SecretStore over the desktop's Secret Service (libsecret, D-Bus).
//
// Entries live in the default collection under the schema kSecretSchemaName
// with the attributes "service" and "user". There is deliberately no
// plain-file fallback: when the Secret Service is missing or refuses, the
// caller gets a CredentialError.
#pragma once

#include "platform/secret_store.hpp"

namespace zovazizor::platform {

inline constexpr const char* kSecretSchemaName = "one.tolvo.zovazizor.Secret";

class LibsecretStore final : public SecretStore {
 public:
  Status set_text(std::string_view service, std::string_view user, std::string_view text) override;
  Result<std::optional<std::string>> get_text(std::string_view service,
                                              std::string_view user) override;
  Status set_bytes(std::string_view service, std::string_view user,
                   std::span<const uint8_t> bytes) override;
  Result<std::optional<std::vector<uint8_t>>> get_bytes(std::string_view service,
                                                        std::string_view user) override;
  Status remove(std::string_view service, std::string_view user) override;
  Status remove_service(std::string_view service) override;
};

}  // namespace zovazizor::platform
