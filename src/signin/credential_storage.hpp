// The Apple layer's long-lived secrets (anisette identities, the signing key)
// kept in the system's secret store, one entry per (service, key).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/secret_store.hpp"

namespace zovazizor::signin {

// Synchronous and callable from any thread. A missing entry reads as absent
// and deletes as success; every other failure of the store is returned as the
// store's own error, never as absent.
class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  virtual Status store_string(std::string_view key, std::string_view value) = 0;
  virtual Result<std::optional<std::string>> retrieve_string(std::string_view key) = 0;
  virtual Status store_data(std::string_view key, std::span<const uint8_t> value) = 0;
  virtual Result<std::optional<std::vector<uint8_t>>> retrieve_data(std::string_view key) = 0;
  virtual Status delete_entry(std::string_view key) = 0;
};

using CredentialStoragePtr = std::shared_ptr<CredentialStorage>;

// Maps each key onto the secret-store entry (service, key). No lock and no
// cache: every call goes to the store, so concurrent writers race there and
// the last write wins.
class KeyringStorage final : public CredentialStorage {
 public:
  KeyringStorage(std::string service, platform::SecretStorePtr store);

  const std::string& service() const { return service_; }

  Status store_string(std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> retrieve_string(std::string_view key) override;
  Status store_data(std::string_view key, std::span<const uint8_t> value) override;
  Result<std::optional<std::vector<uint8_t>>> retrieve_data(std::string_view key) override;
  Status delete_entry(std::string_view key) override;

 private:
  std::string service_;
  platform::SecretStorePtr store_;
};

// The service of the program's own secrets; also the prefix of the
// per-anisette-server services.
inline constexpr std::string_view kKeyringServiceBase = "one.tolvo.zovazizor";

// The secret-store service that keeps one anisette server's identity:
// "one.tolvo.zovazizor.anisette." + the URL's host part, which is the text
// after the first "://" (the whole URL when it has none) cut before the next
// "://" or "/". A port or user part stays in it, the path does not, so each
// server keeps its own identity. A scheme other than https (in any case) is
// put in front of the host part, lower-cased, with its "://", so that
// "http://host" never reads the identity of "https://host".
std::string anisette_service_name(std::string_view server_url);

}  // namespace zovazizor::signin
