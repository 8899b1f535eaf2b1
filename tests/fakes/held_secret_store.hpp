// A credential store that answers as the in-memory one does, except that its
// reads (and, when asked, its writes, its removes or its writes alone) can be
// held back (as the keyring does while it waits on an unlock prompt) and a
// read or a removal can be followed, before it returns, by a step of the
// test's own (another writer getting in between a read and what follows it,
// the keyring opening while a refused removal is on its way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/memory_secret_store.hpp"

namespace zovazizor::testing {

class HeldSecretStore final : public platform::SecretStore {
 public:
  // Reads wait from now on until release_reads() (or two minutes, so that a
  // failing test still ends).
  void hold_reads() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Writes wait too, from now on until release_reads().
  void hold_writes_too() {
    std::lock_guard lock(mutex_);
    held_ = true;
    writes_held_ = true;
  }
  // Removes wait too, from now on until release_reads().
  void hold_removes_too() {
    std::lock_guard lock(mutex_);
    held_ = true;
    removes_held_ = true;
  }
  // Writes and removes wait from now on, reads answer (a keyring whose
  // write waits on a prompt while its reads are answered from what is open).
  void hold_writes_only() {
    std::lock_guard lock(mutex_);
    writes_only_ = true;
  }
  // Writes of this one entry wait, from now on until release_reads(); every
  // other call answers.
  void hold_writes_of(std::string service, std::string user) {
    std::lock_guard lock(mutex_);
    held_entry_ = Entry{Call::Write, std::move(service), std::move(user)};
  }
  // Removes of this one entry wait, from now on until release_reads();
  // every other call answers.
  void hold_removes_of(std::string service, std::string user) {
    std::lock_guard lock(mutex_);
    held_entry_ = Entry{Call::Remove, std::move(service), std::move(user)};
  }
  // Every call waits, removes too.
  void hold_every_call() {
    std::lock_guard lock(mutex_);
    held_ = true;
    writes_held_ = true;
    removes_held_ = true;
  }
  // Lets one held call (the one waiting, else the next) go on; the hold
  // stays for the others.
  void let_one_through() {
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    changed_.notify_all();
  }
  void release_reads() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      writes_held_ = false;
      writes_only_ = false;
      removes_held_ = false;
      held_entry_.reset();
      passes_ = 0;
    }
    changed_.notify_all();
  }
  // Waits (at most `limit`) until `count` calls in all have been held; true
  // when they have.
  bool wait_for_held_calls(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_calls_ >= count; });
  }
  // Waits (at most `limit`) until a call is being held; true when one is.
  bool wait_for_held_read(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  // Runs `step` once, right after the next read of (service, user) has its
  // answer and before the reader gets it.
  void after_next_read(std::string service, std::string user, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    after_ = After{Call::Read, std::move(service), std::move(user), std::move(step)};
  }
  // The same after the next remove of (service, user) has its answer: the
  // removal is still on its way in the caller while `step` runs.
  void after_next_removal(std::string service, std::string user, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    after_ = After{Call::Remove, std::move(service), std::move(user), std::move(step)};
  }
  platform::MemorySecretStore& inner() { return inner_; }

  Status set_text(std::string_view service, std::string_view user, std::string_view text) override {
    wait_while_held(Call::Write, service, user);
    return inner_.set_text(service, user, text);
  }
  Result<std::optional<std::string>> get_text(std::string_view service,
                                              std::string_view user) override {
    wait_while_held(Call::Read);
    auto got = inner_.get_text(service, user);
    run_after(Call::Read, service, user);
    return got;
  }
  Status set_bytes(std::string_view service, std::string_view user,
                   std::span<const uint8_t> bytes) override {
    wait_while_held(Call::Write, service, user);
    return inner_.set_bytes(service, user, bytes);
  }
  Result<std::optional<std::vector<uint8_t>>> get_bytes(std::string_view service,
                                                        std::string_view user) override {
    wait_while_held(Call::Read);
    auto got = inner_.get_bytes(service, user);
    run_after(Call::Read, service, user);
    return got;
  }
  Status remove(std::string_view service, std::string_view user) override {
    wait_while_held(Call::Remove, service, user);
    auto removed = inner_.remove(service, user);
    run_after(Call::Remove, service, user);
    return removed;
  }
  Status remove_service(std::string_view service) override {
    wait_while_held(Call::Remove);
    return inner_.remove_service(service);
  }

 private:
  enum class Call { Read, Write, Remove };

  struct After {
    Call call;
    std::string service;
    std::string user;
    std::function<void()> step;
  };

  struct Entry {
    Call call;
    std::string service;
    std::string user;
  };

  bool holds(Call call, std::string_view service, std::string_view user) const {
    if (held_entry_ && call == held_entry_->call && held_entry_->service == service &&
        held_entry_->user == user)
      return true;
    return holds(call);
  }
  bool holds(Call call) const {
    switch (call) {
      case Call::Read:
        return held_;
      case Call::Write:
        return (held_ && writes_held_) || writes_only_;
      case Call::Remove:
        return (held_ && removes_held_) || writes_only_;
    }
    return false;
  }
  void wait_while_held(Call call, std::string_view service = {}, std::string_view user = {}) {
    std::unique_lock lock(mutex_);
    if (!holds(call, service, user)) return;
    ++waiting_;
    ++held_calls_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(2),
                      [&] { return !holds(call, service, user) || passes_ > 0; });
    if (holds(call, service, user) && passes_ > 0) --passes_;
    --waiting_;
  }
  void run_after(Call call, std::string_view service, std::string_view user) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (!after_ || after_->call != call || after_->service != service || after_->user != user)
        return;
      step = std::move(after_->step);
      after_.reset();
    }
    step();
  }

  platform::MemorySecretStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool writes_held_ = false;
  bool writes_only_ = false;
  bool removes_held_ = false;
  int passes_ = 0;
  int waiting_ = 0;
  int held_calls_ = 0;
  std::optional<After> after_;
  std::optional<Entry> held_entry_;
};

}  // namespace zovazizor::testing
