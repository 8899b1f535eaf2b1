#include "platform/keyring_lane.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zovazizor::platform {

namespace fs = std::filesystem;

namespace {

auto lane_log() {
  return log::module("keyring");
}

// How often the end of the file's keeping tries a save that failed, and the
// pause between its tries (all within its limit).
constexpr int kEndSaveAttempts = 3;
constexpr std::chrono::milliseconds kEndSavePause{100};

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
  // Changes of the pending set, and how many of them the file holds. The
  // file is written by a thread of the lane's own (it syncs, and a caller
  // may be an io thread), never by whoever asked the removal.
  std::uint64_t changes = 0;
  std::uint64_t changes_saved = 0;
  bool saver_running = false;
  // The file's keeping was ended (the end of the program or of a probe): no
  // save starts again until keep_pending_in names a file anew.
  bool file_ended = false;
  // Why the file keep_pending_in named could be neither read nor set aside:
  // no file is kept this run, so a removal not yet confirmed is on no disk.
  std::optional<std::string> unkept;
  // Told each time a save ends and when the file thread stops.
  std::condition_variable saver_idle;
  // The answers the store has given: a removal refused after one of them
  // (it was on its way when that answer sent the failed ones again) is asked
  // again at once.
  std::uint64_t answers = 0;
  // Those waiting for the file to hold a change: its number, and their call.
  std::vector<std::pair<std::uint64_t, std::function<void(Status)>>> record_waiters;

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

  // With the mutex held: asks the failed removal `p` again.
  void ask_again_locked(Pending& p) {
    ++p.queued;
    Job job{.key = p.key, .kind = Kind::Remove, .retry = true, .run = {}, .refuse = {}};
    job.run = [key = p.key](SecretStore& s) {
      auto r = remove_key(s, key);
      if (!r) lane_log()->warn("a keyring removal is still pending: {}", r.error().one_line());
      return r.has_value();
    };
    queue.push_back(std::move(job));
  }

  // With the mutex held: asks again each failed removal nobody is asking.
  void retry_failed_locked() {
    for (auto& p : pending)
      if (p.failed && p.queued == 0) ask_again_locked(p);
  }

  // With the mutex held: a removal of `key` ended (`queued`: one the queue
  // counted, not one run ahead of another call; `seen`: the store's answers
  // when its job began). True when the set of pending removals changed (and
  // so the file must be written).
  bool removal_ended_locked(const Key& key, bool confirmed, bool queued, std::uint64_t seen) {
    Pending* p = pending_for(key);
    if (!p) return false;
    if (queued && p->queued > 0) --p->queued;
    if (!confirmed) {
      p->failed = true;
      // The store answered meanwhile, and that answer's round of retries
      // found this one still on its way: nothing else would ask it again
      // until the store's next answer, which may never come.
      if (answers != seen && p->queued == 0) ask_again_locked(*p);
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
      const std::uint64_t seen = answers;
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
        if (r) ++answers;
        changed = removal_ended_locked(key, r.has_value(), false, seen) || changed;
        lock.unlock();
        if (!r) {
          refused = std::move(r).error();
          break;
        }
        answered = true;
      }
      if (skip) {
        lock.lock();
        changed = removal_ended_locked(job.key, true, true, seen) || changed;
        lock.unlock();
      } else if (refused) {
        job.refuse(*refused);
      } else {
        const bool ok = job.run(*store);
        answered = answered || ok;
        lock.lock();
        if (ok) ++answers;
        if (job.kind == Kind::Remove)
          changed = removal_ended_locked(job.key, ok, true, seen) || changed;
        lock.unlock();
      }
      lock.lock();
      if (changed) note_change_locked();
      running.erase(mine);
      // The store answers again: what it could not confirm before is asked
      // once more, after everything asked until now.
      if (answered && !job.retry) retry_failed_locked();
      spawn_locked();
    }
  }

  // With the mutex held: the pending set changed; the number of the change,
  // which the file holds once `changes_saved` reaches it.
  std::uint64_t note_change_locked() {
    ++changes;
    start_saver_locked();
    return changes;
  }

  // With the mutex held: true when a file thread is at work.
  bool start_saver_locked() {
    if (saver_running || !file || changes_saved >= changes) return saver_running;
    try {
      std::thread([self = shared_from_this()] { self->save_while_changed(); }).detach();
      saver_running = true;
    } catch (const std::system_error& e) {
      // Not lost: the next change, or the next start, writes it.
      lane_log()->warn("could not start the keyring's file thread: {}", e.what());
    }
    return saver_running;
  }

  void save_while_changed() {
    std::unique_lock lock(mutex);
    while (changes_saved < changes) {
      const std::uint64_t upto = changes;
      lock.unlock();
      Status saved = save();
      lock.lock();
      // Only what reached the disk counts. A failed save stops this thread
      // and answers every waiter with its error; the next change, a wait
      // for the record or the end tries again.
      if (saved) changes_saved = upto;
      std::vector<std::function<void(Status)>> done;
      std::erase_if(record_waiters, [&](auto& w) {
        if (saved && w.first > upto) return false;
        done.push_back(std::move(w.second));
        return true;
      });
      // Stopped before the waiters hear, so that one asking again starts
      // another save.
      if (!saved) saver_running = false;
      saver_idle.notify_all();
      lock.unlock();
      for (auto& d : done) d(saved);
      if (!saved) return;
      lock.lock();
    }
    saver_running = false;
    saver_idle.notify_all();
  }

  // Ends the file's keeping by `deadline`: what is not on disk yet is saved
  // first (a failed save tried again, a few times within the bound), then no
  // save starts again. True when no save runs any more.
  bool end_file(std::chrono::steady_clock::time_point deadline) {
    if (const auto& hook = pending_end_hook()) hook();
    std::unique_lock lock(mutex);
    if (file) {
      const std::uint64_t upto = changes;
      for (int attempt = 0; attempt < kEndSaveAttempts && changes_saved < upto; ++attempt) {
        if (attempt > 0) {
          // A short pause: a disk that refused a save may have room again.
          const auto pause = std::min(deadline, std::chrono::steady_clock::now() + kEndSavePause);
          saver_idle.wait_until(lock, pause, [] { return false; });
        }
        if (std::chrono::steady_clock::now() >= deadline || !start_saver_locked()) break;
        saver_idle.wait_until(lock, deadline,
                              [&] { return changes_saved >= upto || !saver_running; });
      }
      file.reset();
      file_ended = true;
    }
    return saver_idle.wait_until(lock, deadline, [&] { return !saver_running; });
  }

  // `done` once the file holds every change made until now (at once when
  // it does already, or when no file was ever asked for). With a file that
  // could not be kept, only an empty pending set counts as recorded.
  void when_recorded(std::function<void(Status)> done) {
    Status now;
    {
      std::lock_guard lock(mutex);
      if (!file && unkept && !pending.empty()) {
        now = fail_msg("the pending keyring removals cannot be kept: " + *unkept);
      } else if (file && changes_saved < changes) {
        if (start_saver_locked()) {
          record_waiters.emplace_back(changes, std::move(done));
          return;
        }
        now = fail_msg("the pending keyring removals could not be written");
      } else if (file_ended && changes_saved < changes) {
        now = fail_msg("the pending keyring removals are no longer kept");
      }
    }
    done(std::move(now));
  }

  // Writes the pending removals to the file (none: the file goes).
  Status save() {
    std::lock_guard turn(file_turn);
    std::vector<Key> keys;
    fs::path target;
    {
      std::lock_guard lock(mutex);
      // Ended while this save waited for its turn: the folder may be gone.
      if (!file) {
        if (file_ended) return fail_msg("the pending keyring removals are no longer kept");
        return {};
      }
      target = *file;
      for (const auto& p : pending) keys.push_back(p.key);
    }
    if (keys.empty()) {
      std::error_code ec;
      fs::remove(target, ec);
      if (!ec) return {};
      lane_log()->warn("could not remove {}: {}", target.string(), ec.message());
      return fail_file_io(ec, "removing the pending keyring removals");
    }
    json::Json list = json::Json::array();
    for (const auto& k : keys) {
      json::Json entry = {{"service", k.service}};
      if (k.user) entry["user"] = *k.user;
      list.push_back(std::move(entry));
    }
    auto bytes = json::dump_pretty(json::Json{{"removals", std::move(list)}});
    Status saved = bytes ? save_file_atomically(target, *bytes, pending_save_faults())
                         : Status(std::unexpected(std::move(bytes).error()));
    if (!saved)
      lane_log()->warn("could not keep the pending keyring removals: {}", saved.error().one_line());
    return saved;
  }

  // With the mutex held: counts a removal as pending before it is queued
  // (`first`: ahead of every queued call, for a take-back whose write still
  // holds the entry); the file thread writes it when new.
  void queue_removal_locked(Key key, std::function<void(Status)> done, bool first = false) {
    // A name the store can never take is refused by it at once, and never
    // kept as pending.
    if (secret_store_rules::check_entry(key.service, key.user.value_or("any"))) {
      if (Pending* p = pending_for(key)) {
        ++p->queued;
      } else {
        pending.push_back(Pending{.key = key, .queued = 1, .failed = false});
        note_change_locked();
      }
    }
    Job job{.key = key, .kind = Kind::Remove, .retry = false, .run = {}, .refuse = {}};
    job.run = [key, done = std::move(done)](SecretStore& s) {
      auto r = remove_key(s, key);
      if (!r) lane_log()->warn("a keyring removal is pending: {}", r.error().one_line());
      const bool ok = r.has_value();
      if (done) done(std::move(r));
      return ok;
    };
    if (first)
      queue.push_front(std::move(job));
    else
      queue.push_back(std::move(job));
    spawn_locked();
  }

  void ask_removal(Key key, std::function<void(Status)> done) {
    std::lock_guard lock(mutex);
    queue_removal_locked(std::move(key), std::move(done));
  }

  // With the mutex held: gives the entry `key` back what it held before a
  // write (`before`; none: it held nothing and goes). `first`: ahead of
  // every queued call, asked by the write's own job while it still holds
  // the entry, so that it is the next call on the entry.
  void put_back_locked(const Key& key, std::optional<std::string> before, bool first) {
    if (!before) {
      queue_removal_locked(key, {}, first);
      return;
    }
    Job job{.key = key, .kind = Kind::Write, .retry = false, .run = {}, .refuse = {}};
    job.run = [key, text = std::move(*before)](SecretStore& s) {
      auto r = s.set_text(key.service, key.user.value_or(""), text);
      if (!r) lane_log()->warn("could not put back a keyring entry: {}", r.error().one_line());
      return r.has_value();
    };
    job.refuse = [](const ErrorChain& e) {
      lane_log()->warn("could not put back a keyring entry: {}", e.one_line());
    };
    if (first)
      queue.push_front(std::move(job));
    else
      queue.push_back(std::move(job));
    spawn_locked();
  }
};

// What a write that may be taken back found and did. The secret it read is
// kept only until the take-back has used it or the write is dropped.
class KeyringLane::TextWrite {
 public:
  TextWrite(std::string service, std::string user)
      : service(std::move(service)), user(std::move(user)) {}

  const std::string service;
  const std::string user;
  std::mutex mutex;
  bool ended = false;       // its job is over (the fields below are final)
  bool wrote = false;       // the store took the new text
  bool taken_back = false;  // the caller asked for the take-back
  std::optional<std::string> before;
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

SaveFaults& pending_save_faults() {
  // Never destroyed: a lane thread may still save while the process ends.
  static auto* faults = new SaveFaults;
  return *faults;
}

std::function<void()>& pending_end_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

KeyringLane::KeyringLane(SecretStorePtr store)
    : shared_(std::make_shared<Shared>(std::move(store))) {}

KeyringLane::~KeyringLane() = default;

namespace {

// The lanes that have kept a file, for ending the file work of a folder's
// lanes; never destroyed, as lane threads may outlive main().
struct KeptFiles {
  std::mutex mutex;
  std::vector<std::weak_ptr<KeyringLane::Shared>> lanes;
};

KeptFiles& kept_files() {
  static auto* kept = new KeptFiles;
  return *kept;
}

// Both paths are made absolute first: "." and "./file" (a probe's
// `--data-dir .`) normalise to forms that do not share the folder's part.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

bool lies_in(const fs::path& file, const fs::path& folder) {
  const fs::path f = comparable(file);
  const fs::path d = comparable(folder);
  auto d_end = d.end();
  // "dir/" (and "dir/.") normalises with an empty last element.
  if (d_end != d.begin() && std::prev(d_end)->empty()) --d_end;
  return std::mismatch(d.begin(), d_end, f.begin(), f.end()).first == d_end;
}

}  // namespace

bool end_pending_files_in(const fs::path& folder, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<KeyringLane::Shared>> lanes;
  {
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    std::erase_if(kept.lanes, [](const auto& w) { return w.expired(); });
    for (const auto& w : kept.lanes)
      if (auto lane = w.lock()) lanes.push_back(std::move(lane));
  }
  bool idle = true;
  for (const auto& lane : lanes) {
    bool inside = false;
    {
      std::lock_guard lock(lane->mutex);
      inside = lane->file && lies_in(*lane->file, folder);
    }
    if (inside) idle = lane->end_file(deadline) && idle;
  }
  return idle;
}

bool KeyringLane::end_pending_file(std::chrono::milliseconds limit) {
  return shared_->end_file(std::chrono::steady_clock::now() + limit);
}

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

std::shared_ptr<KeyringLane::TextWrite> KeyringLane::set_text_undoably(
    std::string service, std::string user, std::string text, std::function<void(Status)> done) {
  auto made = std::make_shared<TextWrite>(service, user);
  // Run by a lane thread while the job holds the entry: no other call on it
  // comes between the read, the write and a take-back asked meanwhile.
  auto write = [made, text = std::move(text), shared = shared_.get()](SecretStore& s) -> Status {
    {
      std::lock_guard lock(made->mutex);
      if (made->taken_back) {
        made->ended = true;
        return fail_msg("taken back before it was made");
      }
    }
    auto before = s.get_text(made->service, made->user);
    if (!before) {
      std::lock_guard lock(made->mutex);
      made->ended = true;
      return std::unexpected(std::move(before).error().context("reading what the entry holds"));
    }
    auto r = s.set_text(made->service, made->user, text);
    bool put_back = false;
    {
      std::lock_guard lock(made->mutex);
      made->ended = true;
      made->wrote = r.has_value();
      put_back = made->wrote && made->taken_back;
      if (made->wrote && !made->taken_back) made->before = std::move(*before);
    }
    if (put_back) {
      std::lock_guard lock(shared->mutex);
      shared->put_back_locked(Key{.service = made->service, .user = made->user}, std::move(*before),
                              true);
    }
    return r;
  };
  auto job = write_job(std::move(service), std::move(user), std::move(write), std::move(done));
  // Refused ahead of the write (an earlier removal of the entry could not be
  // finished): nothing was written.
  job.refuse = [made, refuse = std::move(job.refuse)](const ErrorChain& e) {
    {
      std::lock_guard lock(made->mutex);
      made->ended = true;
    }
    refuse(e);
  };
  shared_->enqueue(std::move(job));
  return made;
}

void KeyringLane::take_back(const std::shared_ptr<TextWrite>& write) {
  if (!write) return;
  std::optional<std::string> before;
  {
    std::lock_guard lock(write->mutex);
    if (write->taken_back) return;
    write->taken_back = true;
    // A job not ended yet sees the flag and puts back (or skips the write).
    if (!write->ended || !write->wrote) return;
    before = std::exchange(write->before, std::nullopt);
  }
  std::lock_guard lock(shared_->mutex);
  shared_->put_back_locked(Key{.service = write->service, .user = write->user}, std::move(before),
                           false);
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
  // A file that cannot be read may still name removals: it is kept aside
  // for a person to look at, never replaced by what this run knows.
  std::optional<std::string> unusable;
  auto bytes = read_file_if_present(file);
  if (!bytes) {
    unusable = bytes.error().one_line();
  } else if (*bytes) {
    auto parsed = json::parse_strict(**bytes);
    const json::Json* list = parsed && parsed->is_object() && parsed->contains("removals")
                                 ? &(*parsed)["removals"]
                                 : nullptr;
    if (!list || !list->is_array()) {
      unusable = parsed ? std::string("no list of removals") : parsed.error().one_line();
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
  if (unusable) {
    if (auto kept = keep_file_aside(file, *unusable); !kept) {
      // Its removals would be lost to the next save: none is written to it
      // this run (those asked are still made, and kept in memory).
      lane_log()->warn("the pending keyring removals cannot be kept: {}", kept.error().one_line());
      std::lock_guard lock(shared_->mutex);
      shared_->unkept = kept.error().one_line();
      return;
    }
  }
  {
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    const bool known = std::any_of(kept.lanes.begin(), kept.lanes.end(),
                                   [&](const auto& w) { return w.lock() == shared_; });
    if (!known) kept.lanes.push_back(shared_);
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->file = file;
    shared_->file_ended = false;
    shared_->unkept.reset();
    for (auto& key : earlier) {
      if (shared_->pending_for(key)) continue;
      shared_->pending.push_back(Pending{.key = std::move(key), .queued = 0, .failed = true});
    }
    shared_->note_change_locked();
    shared_->retry_failed_locked();
    shared_->spawn_locked();
  }
  // Written before this returns, as it was read: a start-up that goes on
  // (or a program that ends) finds the file as this run knows it.
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  shared_->when_recorded([written](Status) { written->set_value(); });
  done.wait();
}

void KeyringLane::when_removals_recorded(std::function<void(Status)> done) {
  shared_->when_recorded(std::move(done));
}

Status KeyringLane::wait_removals_recorded() {
  auto recorded = std::make_shared<std::promise<Status>>();
  auto done = recorded->get_future();
  shared_->when_recorded([recorded](Status s) { recorded->set_value(std::move(s)); });
  return done.get();
}

asio::awaitable<Status> KeyringLane::removals_recorded() {
  co_return co_await await_answer<Status>(
      [this](std::function<void(Status)> done) { when_removals_recorded(std::move(done)); });
}

std::vector<PendingRemoval> KeyringLane::pending_removals() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<PendingRemoval> out;
  for (const auto& p : shared_->pending)
    out.push_back(PendingRemoval{.service = p.key.service, .user = p.key.user});
  return out;
}

}  // namespace zovazizor::platform
