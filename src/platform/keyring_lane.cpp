#include "platform/keyring_lane.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zovazizor::platform {

namespace fs = std::filesystem;

namespace {

auto lane_log() {
  return log::module("keyring");
}

struct Key {
  std::string service;
  std::optional<std::string> user;  // none: every entry of the service

  bool overlaps(const Key& other) const {
    return service == other.service && (!user || !other.user || *user == *other.user);
  }
  // This removal takes away what a call on `other` touches.
  bool covers(const Key& other) const {
    return service == other.service && (!user || user == other.user);
  }
  friend bool operator==(const Key&, const Key&) = default;
};

enum class Kind { Read, Write, Remove };

struct Job {
  Key key;
  Kind kind = Kind::Read;
  // A removal asked again by the lane itself: skipped when another call
  // has confirmed it meanwhile.
  bool retry = false;
  // Makes the call and answers; true when the store answered it (a missing
  // entry is an answer, a locked keyring is not).
  std::function<bool(SecretStore&)> run;
  // Answers without the store, when a removal that must come first failed.
  std::function<void(const ErrorChain&)> refuse;
};

struct Pending {
  Key key;
  int queued = 0;       // removals of it asked and not ended
  bool failed = false;  // the last one ended without the store's confirmation
};

Status remove_key(SecretStore& store, const Key& key) {
  return key.user ? store.remove(key.service, *key.user) : store.remove_service(key.service);
}

}  // namespace

struct KeyringLane::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(SecretStorePtr s) : store(std::move(s)) {}

  const SecretStorePtr store;
  mutable std::mutex mutex;
  std::list<Job> queue;
  std::list<Key> running;
  std::list<Pending> pending;  // in the order first asked
  unsigned threads = 0;
  std::optional<fs::path> file;
  // Taken for a whole save, so that saves land in the order of the states
  // they write.
  std::mutex file_turn;

  Pending* pending_for(const Key& key) {
    for (auto& p : pending)
      if (p.key == key) return &p;
    return nullptr;
  }

  // The failed removals a call on `key` must see done first.
  std::vector<Key> failed_covering(const Key& key) {
    std::vector<Key> out;
    for (const auto& p : pending)
      if (p.failed && p.key.covers(key)) out.push_back(p.key);
    return out;
  }

  // What a job blocks while it runs: its entry, or the whole service when a
  // failed removal of the whole service runs first.
  Key effective_key(const Job& job) {
    Key key = job.key;
    if (job.kind == Kind::Remove) return key;
    for (const auto& k : failed_covering(job.key))
      if (!k.user) key.user.reset();
    return key;
  }

  // Scans the queue in order for jobs that may start now, beside what runs
  // and what has started in the scan; `use` gets each with its effective
  // key and says whether to go on. The keys compared against are the
  // distinct ones met so far, few however long the queue is.
  template <class Use>
  void scan_runnable(Use use) {
    std::vector<Key> blocked(running.begin(), running.end());
    const auto block = [&](const Key& k) {
      if (std::find(blocked.begin(), blocked.end(), k) == blocked.end()) blocked.push_back(k);
    };
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      Key key = effective_key(*it);
      const bool free = std::none_of(blocked.begin(), blocked.end(),
                                     [&](const Key& k) { return k.overlaps(key); });
      block(it->key);
      if (!free) continue;
      block(key);
      if (!use(it, key)) return;
    }
  }

  std::list<Job>::iterator next_runnable(Key& effective) {
    auto found = queue.end();
    scan_runnable([&](std::list<Job>::iterator it, const Key& key) {
      found = it;
      effective = key;
      return false;
    });
    return found;
  }

  // With the mutex held.
  void spawn_locked() {
    if (threads >= kThreads) return;
    size_t wanted = running.size();
    scan_runnable([&](std::list<Job>::iterator, const Key&) {
      ++wanted;
      return wanted < kThreads;
    });
    while (threads < kThreads && threads < wanted) {
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        ++threads;
      } catch (const std::system_error& e) {
        lane_log()->warn("could not start a keyring thread: {}", e.what());
        return;
      }
    }
  }

  void enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
      spawn_locked();
    }
  }

  // With the mutex held: asks again each failed removal nobody is asking.
  void retry_failed_locked() {
    for (auto& p : pending) {
      if (!p.failed || p.queued > 0) continue;
      ++p.queued;
      Job job{.key = p.key, .kind = Kind::Remove, .retry = true, .run = {}, .refuse = {}};
      job.run = [key = p.key](SecretStore& s) {
        auto r = remove_key(s, key);
        if (!r) lane_log()->warn("a keyring removal is still pending: {}", r.error().one_line());
        return r.has_value();
      };
      queue.push_back(std::move(job));
    }
  }

  // With the mutex held: a removal of `key` ended (`queued`: one the queue
  // counted, not one run ahead of another call). True when the set of
  // pending removals changed (and so the file must be written).
  bool removal_ended_locked(const Key& key, bool confirmed, bool queued) {
    Pending* p = pending_for(key);
    if (!p) return false;
    if (queued && p->queued > 0) --p->queued;
    if (!confirmed) {
      p->failed = true;
      return false;
    }
    p->failed = false;
    if (p->queued > 0) return false;
    pending.remove_if([&](const Pending& q) { return q.key == key; });
    return true;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      Key effective;
      auto it = next_runnable(effective);
      if (it == queue.end()) {
        --threads;
        return;
      }
      Job job = std::move(*it);
      queue.erase(it);
      auto mine = running.insert(running.end(), effective);
      bool skip = false;
      std::vector<Key> first;
      if (job.retry) {
        const Pending* p = pending_for(job.key);
        skip = !p || !p->failed;
      } else if (job.kind != Kind::Remove) {
        first = failed_covering(job.key);
      }
      lock.unlock();

      bool changed = false;
      bool answered = false;
      std::optional<ErrorChain> refused;
      for (const auto& key : first) {
        auto r = remove_key(*store, key);
        lock.lock();
        changed = removal_ended_locked(key, r.has_value(), false) || changed;
        lock.unlock();
        if (!r) {
          refused = std::move(r).error();
          break;
        }
        answered = true;
      }
      if (skip) {
        lock.lock();
        changed = removal_ended_locked(job.key, true, true) || changed;
        lock.unlock();
      } else if (refused) {
        job.refuse(*refused);
      } else {
        const bool ok = job.run(*store);
        answered = answered || ok;
        if (job.kind == Kind::Remove) {
          lock.lock();
          changed = removal_ended_locked(job.key, ok, true) || changed;
          lock.unlock();
        }
      }
      if (changed) save();

      lock.lock();
      running.erase(mine);
      // The store answers again: what it could not confirm before is asked
      // once more, after everything asked until now.
      if (answered && !job.retry) retry_failed_locked();
      spawn_locked();
    }
  }

  // Writes the pending removals to the file (none: the file goes).
  void save() {
    std::lock_guard turn(file_turn);
    std::vector<Key> keys;
    fs::path target;
    {
      std::lock_guard lock(mutex);
      if (!file) return;
      target = *file;
      for (const auto& p : pending) keys.push_back(p.key);
    }
    if (keys.empty()) {
      std::error_code ec;
      fs::remove(target, ec);
      if (ec) lane_log()->warn("could not remove {}: {}", target.string(), ec.message());
      return;
    }
    json::Json list = json::Json::array();
    for (const auto& k : keys) {
      json::Json entry = {{"service", k.service}};
      if (k.user) entry["user"] = *k.user;
      list.push_back(std::move(entry));
    }
    auto bytes = json::dump_pretty(json::Json{{"removals", std::move(list)}});
    Status saved = bytes ? save_file_atomically(target, json_tmp_path(target), *bytes)
                         : Status(std::unexpected(std::move(bytes).error()));
    if (!saved)
      lane_log()->warn("could not keep the pending keyring removals: {}", saved.error().one_line());
  }

  // Counts a removal as pending before it is queued, and saves when new.
  void ask_removal(Key key, std::function<void(Status)> done) {
    bool added = false;
    // A name the store can never take is refused by it at once, and never
    // kept as pending.
    const bool valid =
        secret_store_rules::check_entry(key.service, key.user.value_or("any")).has_value();
    if (valid) {
      std::lock_guard lock(mutex);
      if (Pending* p = pending_for(key)) {
        ++p->queued;
      } else {
        pending.push_back(Pending{.key = key, .queued = 1, .failed = false});
        added = true;
      }
    }
    if (added) save();
    Job job{.key = key, .kind = Kind::Remove, .retry = false, .run = {}, .refuse = {}};
    job.run = [key, done = std::move(done)](SecretStore& s) {
      auto r = remove_key(s, key);
      if (!r) lane_log()->warn("a keyring removal is pending: {}", r.error().one_line());
      const bool ok = r.has_value();
      if (done) done(std::move(r));
      return ok;
    };
    enqueue(std::move(job));
  }
};

namespace {

template <class R, class Submit>
asio::awaitable<R> await_answer(Submit submit) {
  auto slot = std::make_shared<KeyringAnswer<R>>();
  submit(slot->giver(slot));
  co_return co_await slot->wait();
}

template <class T>
Job read_job(
    std::string service, std::string user,
    std::function<Result<std::optional<T>>(SecretStore&, const std::string&, const std::string&)>
        read,
    std::function<void(Result<std::optional<T>>)> done) {
  Key key{.service = service, .user = user};
  auto shared_done =
      std::make_shared<std::function<void(Result<std::optional<T>>)>>(std::move(done));
  Job job{.key = std::move(key), .kind = Kind::Read, .retry = false, .run = {}, .refuse = {}};
  job.run = [service, user, read = std::move(read), shared_done](SecretStore& s) {
    auto r = read(s, service, user);
    const bool ok = r.has_value();
    if (*shared_done) (*shared_done)(std::move(r));
    return ok;
  };
  // The program asked for the entry to be gone: it reads as gone.
  job.refuse = [shared_done](const ErrorChain&) {
    if (*shared_done) (*shared_done)(std::optional<T>{});
  };
  return job;
}

Job write_job(std::string service, std::string user, std::function<Status(SecretStore&)> write,
              std::function<void(Status)> done) {
  auto shared_done = std::make_shared<std::function<void(Status)>>(std::move(done));
  Job job{.key = Key{.service = std::move(service), .user = std::move(user)},
          .kind = Kind::Write,
          .retry = false,
          .run = {},
          .refuse = {}};
  job.run = [write = std::move(write), shared_done](SecretStore& s) {
    auto r = write(s);
    const bool ok = r.has_value();
    if (*shared_done) (*shared_done)(std::move(r));
    return ok;
  };
  job.refuse = [shared_done](const ErrorChain& e) {
    if (*shared_done) (*shared_done)(std::unexpected(e.context("finishing an earlier removal")));
  };
  return job;
}

}  // namespace

KeyringLane::KeyringLane(SecretStorePtr store)
    : shared_(std::make_shared<Shared>(std::move(store))) {}

KeyringLane::~KeyringLane() = default;

KeyringLanePtr keyring_lane_for(const SecretStorePtr& store) {
  // Kept for the life of the process (a program has one store): a lane
  // made again for the same store would lose the order of the calls asked
  // of the one before.
  static std::mutex mutex;
  static auto* lanes = new std::map<const SecretStore*, KeyringLanePtr>();
  std::lock_guard lock(mutex);
  auto& slot = (*lanes)[store.get()];
  if (!slot) slot = std::make_shared<KeyringLane>(store);
  return slot;
}

const SecretStorePtr& KeyringLane::store_for_tests() const {
  return shared_->store;
}

void KeyringLane::get_text(std::string service, std::string user,
                           std::function<void(TextAnswer)> done) {
  shared_->enqueue(read_job<std::string>(
      std::move(service), std::move(user),
      [](SecretStore& s, const std::string& sv, const std::string& u) { return s.get_text(sv, u); },
      std::move(done)));
}

void KeyringLane::get_bytes(std::string service, std::string user,
                            std::function<void(BytesAnswer)> done) {
  shared_->enqueue(read_job<std::vector<uint8_t>>(
      std::move(service), std::move(user),
      [](SecretStore& s, const std::string& sv, const std::string& u) {
        return s.get_bytes(sv, u);
      },
      std::move(done)));
}

void KeyringLane::set_text(std::string service, std::string user, std::string text,
                           std::function<void(Status)> done) {
  auto write = [service, user, text = std::move(text)](SecretStore& s) {
    return s.set_text(service, user, text);
  };
  shared_->enqueue(
      write_job(std::move(service), std::move(user), std::move(write), std::move(done)));
}

void KeyringLane::set_bytes(std::string service, std::string user, std::vector<uint8_t> bytes,
                            std::function<void(Status)> done) {
  auto write = [service, user, bytes = std::move(bytes)](SecretStore& s) {
    return s.set_bytes(service, user, bytes);
  };
  shared_->enqueue(
      write_job(std::move(service), std::move(user), std::move(write), std::move(done)));
}

void KeyringLane::remove(std::string service, std::string user, std::function<void(Status)> done) {
  shared_->ask_removal(Key{.service = std::move(service), .user = std::move(user)},
                       std::move(done));
}

void KeyringLane::remove_service(std::string service, std::function<void(Status)> done) {
  shared_->ask_removal(Key{.service = std::move(service), .user = std::nullopt}, std::move(done));
}

asio::awaitable<KeyringLane::TextAnswer> KeyringLane::get_text(std::string service,
                                                               std::string user) {
  auto submit = [&](std::function<void(TextAnswer)> done) {
    get_text(std::move(service), std::move(user), std::move(done));
  };
  co_return co_await await_answer<TextAnswer>(submit);
}

asio::awaitable<KeyringLane::BytesAnswer> KeyringLane::get_bytes(std::string service,
                                                                 std::string user) {
  auto submit = [&](std::function<void(BytesAnswer)> done) {
    get_bytes(std::move(service), std::move(user), std::move(done));
  };
  co_return co_await await_answer<BytesAnswer>(submit);
}

asio::awaitable<Status> KeyringLane::set_text(std::string service, std::string user,
                                              std::string text) {
  auto submit = [&](std::function<void(Status)> done) {
    set_text(std::move(service), std::move(user), std::move(text), std::move(done));
  };
  co_return co_await await_answer<Status>(submit);
}

asio::awaitable<Status> KeyringLane::set_bytes(std::string service, std::string user,
                                               std::vector<uint8_t> bytes) {
  auto submit = [&](std::function<void(Status)> done) {
    set_bytes(std::move(service), std::move(user), std::move(bytes), std::move(done));
  };
  co_return co_await await_answer<Status>(submit);
}

asio::awaitable<Status> KeyringLane::remove(std::string service, std::string user) {
  auto submit = [&](std::function<void(Status)> done) {
    remove(std::move(service), std::move(user), std::move(done));
  };
  co_return co_await await_answer<Status>(submit);
}

asio::awaitable<Status> KeyringLane::remove_service(std::string service) {
  auto submit = [&](std::function<void(Status)> done) {
    remove_service(std::move(service), std::move(done));
  };
  co_return co_await await_answer<Status>(submit);
}

void KeyringLane::keep_pending_in(const fs::path& file) {
  std::vector<Key> earlier;
  auto bytes = read_file_if_present(file);
  if (!bytes) {
    lane_log()->warn("could not read the pending keyring removals: {}", bytes.error().one_line());
  } else if (*bytes) {
    auto parsed = json::parse_strict(**bytes);
    const json::Json* list = parsed && parsed->is_object() && parsed->contains("removals")
                                 ? &(*parsed)["removals"]
                                 : nullptr;
    if (!list || !list->is_array()) {
      lane_log()->warn("the pending keyring removals could not be read; none are kept");
    } else {
      for (const auto& item : *list) {
        if (!item.is_object() || !item.contains("service") || !item["service"].is_string())
          continue;
        Key key{.service = item["service"].get<std::string>(), .user = std::nullopt};
        if (item.contains("user") && item["user"].is_string())
          key.user = item["user"].get<std::string>();
        if (secret_store_rules::check_entry(key.service, key.user.value_or("any")))
          earlier.push_back(std::move(key));
      }
    }
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->file = file;
    for (auto& key : earlier) {
      if (shared_->pending_for(key)) continue;
      shared_->pending.push_back(Pending{.key = std::move(key), .queued = 0, .failed = true});
    }
    shared_->retry_failed_locked();
    shared_->spawn_locked();
  }
  shared_->save();
}

std::vector<PendingRemoval> KeyringLane::pending_removals() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<PendingRemoval> out;
  for (const auto& p : shared_->pending)
    out.push_back(PendingRemoval{.service = p.key.service, .user = p.key.user});
  return out;
}

}  // namespace zovazizor::platform
