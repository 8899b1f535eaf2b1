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

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/secret_store.hpp"

namespace zovazizor::signin {

// Awaitable from any coroutine; the caller's thread is never held while the
// store waits. A missing entry reads as absent and deletes as success; every
// other failure of the store is returned as the store's own error, never as
// absent.
class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  virtual boost::asio::awaitable<Status> store_string(std::string key, std::string value) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> retrieve_string(
      std::string key) = 0;
  virtual boost::asio::awaitable<Status> store_data(std::string key,
                                                    std::vector<uint8_t> value) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> retrieve_data(
      std::string key) = 0;
  virtual boost::asio::awaitable<Status> delete_entry(std::string key) = 0;
};

using CredentialStoragePtr = std::shared_ptr<CredentialStorage>;

// Maps each key onto the secret-store entry (service, key), through the
// keyring's lane. No cache: every call goes to the store, in the order asked
// per entry, so the last write wins.
class KeyringStorage final : public CredentialStorage {
 public:
  KeyringStorage(std::string service, platform::KeyringLanePtr keyring);
  // The lane the program shares over `store`.
  KeyringStorage(std::string service, const platform::SecretStorePtr& store)
      : KeyringStorage(std::move(service), platform::keyring_lane_for(store)) {}

  const std::string& service() const { return service_; }

  boost::asio::awaitable<Status> store_string(std::string key, std::string value) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> retrieve_string(
      std::string key) override;
  boost::asio::awaitable<Status> store_data(std::string key, std::vector<uint8_t> value) override;
  boost::asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> retrieve_data(
      std::string key) override;
  boost::asio::awaitable<Status> delete_entry(std::string key) override;

 private:
  std::string service_;
  platform::KeyringLanePtr keyring_;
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
