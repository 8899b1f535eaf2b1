// An in-memory SecretStore for tests, with a switch that makes every call
// fail so that callers' error paths can be exercised.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace zovazizor::platform {

class MemorySecretStore final : public SecretStore {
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

  // While set, every call (reads, writes, removes) fails with a
  // CredentialError carrying `message` and leaves the entries untouched.
  void fail_all(std::optional<std::string> message);

  // Inspection for tests.
  size_t size() const;
  bool contains(std::string_view service, std::string_view user) const;
  // Number of calls made so far, failed ones included.
  size_t calls() const;

 private:
  using Key = std::pair<std::string, std::string>;
  Status begin_call(std::string_view service, std::string_view user);

  mutable std::mutex mutex_;
  std::map<Key, std::vector<uint8_t>, std::less<>> entries_;
  std::optional<std::string> failure_;
  size_t calls_ = 0;
};

}  // namespace zovazizor::platform
