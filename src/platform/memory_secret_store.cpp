/*
 * Keeps secrets in a map from (service, user) to raw bytes, guarded by one mutex. Each store
 * operation takes the lock, passes through begin_call, which counts it and may refuse it, and only
 * then touches the map. Text and byte operations share the same entries, so a value written as
 * text can be read back as bytes. The inspection methods take the lock too but skip begin_call, so
 * they are neither counted nor made to fail.
 */
#include "platform/memory_secret_store.hpp"

namespace zovazizor::platform {

namespace rules = secret_store_rules;

// Called with mutex_ held.
Status MemorySecretStore::begin_call(std::string_view service, std::string_view user) {
  // Counting comes before both refusals, so a call turned away for a bad name is counted as well.
  ++calls_;
  if (failure_) return fail(CredentialError{*failure_});
  return rules::check_entry(service, user);
}

Status MemorySecretStore::set_text(std::string_view service, std::string_view user,
                                   std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto s = begin_call(service, user); !s) return s;
  if (!rules::is_valid_text(text)) return fail(rules::invalid_text_value_error());
  // Indexing creates a missing entry, so both checks must come first, or a refused write would
  // leave an empty secret behind.
  entries_[Key(service, user)].assign(text.begin(), text.end());
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::get_text(std::string_view service,
                                                               std::string_view user) {
  std::lock_guard lock(mutex_);
  if (auto s = begin_call(service, user); !s) return fail(std::move(s).error());
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  // set_bytes stores its input without a text check, so the bytes found here may not be UTF-8.
  if (!rules::is_valid_text(it->second)) return fail(rules::not_text_error());
  return std::string(it->second.begin(), it->second.end());
}

Status MemorySecretStore::set_bytes(std::string_view service, std::string_view user,
                                    std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto s = begin_call(service, user); !s) return s;
  entries_[Key(service, user)].assign(bytes.begin(), bytes.end());
  return {};
}

Result<std::optional<std::vector<uint8_t>>> MemorySecretStore::get_bytes(std::string_view service,
                                                                         std::string_view user) {
  std::lock_guard lock(mutex_);
  if (auto s = begin_call(service, user); !s) return fail(std::move(s).error());
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Status MemorySecretStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  if (auto s = begin_call(service, user); !s) return s;
  entries_.erase(Key(service, user));
  return {};
}

Status MemorySecretStore::remove_service(std::string_view service) {
  std::lock_guard lock(mutex_);
  // The entry check refuses an empty user, and this call has none, so a fixed valid name fills the
  // place; the erase below ignores it.
  if (auto s = begin_call(service, "any"); !s) return s;
  std::erase_if(entries_, [&](const auto& e) { return e.first.first == service; });
  return {};
}

void MemorySecretStore::fail_all(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool MemorySecretStore::contains(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(Key(service, user));
}

size_t MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace zovazizor::platform
