#include "install/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <set>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/heap.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/remove_tree.hpp"
#include "base/stoppable_blocking.hpp"
#include "base/unicode_text.hpp"
#include "install/early_checks.hpp"
#include "install/stage_util.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::JobState;

namespace {

// The job's messages along the way (the failures are user sentences of
// their own, in the sentence table).
constexpr std::string_view kWaitingMessage = "Waiting for the previous install to finish";
constexpr std::string_view kLookingMessage = "Looking for your iPhone";
constexpr std::string_view kDownloadingMessage = "Downloading the app from Tolvo";
constexpr std::string_view kDownloadRetryMessage =
    "The download stopped, so Zovazedez is trying once more";
constexpr std::string_view kSigningMessage = "Signing the app with your Apple ID";
constexpr std::string_view kCheckingMessage = "Checking the app is on your iPhone";

// Each phone fact gets this long; past it the fact is unknown.
constexpr auto kPhoneFactLimit = 10s;
constexpr auto kDownloadRetryPause = 3s;

auto pipeline_log() {
  return log::module("install");
}

// Made owner-only: the folders hold builds and, in the phone-side app's
// Info.plist, the key of its LAN link.
void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    pipeline_log()->warn("could not create {}: {}", dir.string(), ec.message());
    return;
  }
  if (::chmod(dir.c_str(), S_IRWXU) != 0)
    pipeline_log()->warn("could not make {} private: {}", dir.string(),
                         std::error_code(errno, std::generic_category()).message());
}

bool is_download(const InstallRequest& request) {
  return std::holds_alternative<DownloadSource>(request.source);
}

// The phone facts of this install: best effort, never a reason to stop.
asio::awaitable<void> read_phone_facts(InstallWork& work) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  if (!svc.open_phone_by_udid) {
    (void)missing("open_phone_by_udid");
    co_return;
  }
  auto phone = co_await svc.open_phone_by_udid(work.state, work.device);
  if (!phone) {
    pipeline_log()->info("the iPhone's free space and profiles are unknown: {}",
                         log::cut(phone.error()));
    co_return;
  }
  if (svc.start_wifi_heartbeat)
    co_await svc.start_wifi_heartbeat(*phone);
  else
    (void)missing("start_wifi_heartbeat");

  if (!svc.read_free_storage) {
    (void)missing("read_free_storage");
  } else {
    auto read = co_await state::run_until(st.clock, st.clock.steady_now() + kPhoneFactLimit,
                                          svc.read_free_storage(*phone, kPhoneFactLimit));
    if (!read)
      pipeline_log()->info("reading the iPhone's free space took too long");
    else if (!*read)
      pipeline_log()->info("could not read the iPhone's free space: {}",
                           log::cut(read->error().one_line()));
    else
      work.free_storage_mb = **read;
  }
  if (!svc.list_phone_profiles) {
    (void)missing("list_phone_profiles");
  } else {
    auto read = co_await state::run_until(st.clock, st.clock.steady_now() + kPhoneFactLimit,
                                          svc.list_phone_profiles(*phone, kPhoneFactLimit));
    if (!read)
      pipeline_log()->info("listing the iPhone's profiles took too long");
    else if (!*read)
      pipeline_log()->info("could not list the iPhone's profiles: {}",
                           log::cut(read->error().one_line()));
    else
      work.phone_profiles = std::move(**read);
  }

  auto details = state::phone_details_for(st, work.device.udid).value_or(devices::PhoneDetails{});
  if (work.free_storage_mb) details.freeStorageMb = work.free_storage_mb;
  if (work.phone_profiles) details.profiles = *work.phone_profiles;
  state::store_phone_details(st, work.device.udid, std::move(details));
}

// The download, with one more attempt after a failure worth retrying.
asio::awaitable<SentenceResult<void>> download(InstallWork& work, const DownloadSource& source) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  state::set_job_phase(st, work.job_id, JobState::downloading, std::string(kDownloadingMessage));
  if (!svc.download_ipa) co_return missing("download_ipa");
  auto outcome = co_await svc.download_ipa(svc, work.state, work.job_id, source.url, work.ipa_path);
  if (outcome.kind == DownloadOutcome::Kind::RetryableFailure) {
    state::set_job_message(st, work.job_id, std::string(kDownloadRetryMessage));
    state::set_job_progress(st, work.job_id, 0.0f);
    co_await st.clock.sleep_for(kDownloadRetryPause);
    outcome = co_await svc.download_ipa(svc, work.state, work.job_id, source.url, work.ipa_path);
    if (outcome.kind == DownloadOutcome::Kind::Downloaded)
      state::set_job_message(st, work.job_id, std::string(kDownloadingMessage));
  }
  if (outcome.kind != DownloadOutcome::Kind::Downloaded)
    co_return std::unexpected(std::move(outcome.sentence));
  co_return SentenceResult<void>{};
}

}  // namespace

void keep_build(InstallWork& work, state::InstallRecord record) {
  std::optional<fs::path> kept_name;
  if (is_download(*work.request) && work.app)
    kept_name = work.state->data_dir / "ipas" / (work.app->bundle_id + "-" + work.job_id + ".ipa");
  record.ipaPath = work.ipa_path;
  work.ipa_path =
      state::keep_install(*work.state, std::move(record), std::move(kept_name), work.forgets_before)
          .ipaPath;
}

namespace {

asio::awaitable<SentenceResult<std::string>> install_locked(InstallWork& work) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  const InstallRequest& request = *work.request;
  const std::string& id = work.job_id;

  state::set_job_phase(st, id, JobState::connecting, std::string(kLookingMessage));
  {
    const fs::path data = st.data_dir;
    auto make_dirs = [data, work_dir = work.work_dir] {
      make_private_dir(data / "ipas");
      make_private_dir(data / "work");
      make_private_dir(work_dir);
    };
    co_await blocking(svc, std::move(make_dirs));
  }

  if (!svc.find_target_iphone) co_return missing("find_target_iphone");
  const auto find_limit = *state::install_step_limit(state::InstallStep::FindPhone);
  auto found = co_await svc.find_target_iphone(svc, work.state, request.udid, find_limit);
  if (!found) co_return std::unexpected(std::move(found.error()));
  work.device = std::move(*found);
  state::set_job_device_udid(st, id, work.device.udid);

  if (!svc.pair_for_install) co_return missing("pair_for_install");
  if (auto paired = co_await svc.pair_for_install(work.state, id, work.device); !paired)
    co_return std::unexpected(std::move(paired.error()));

  const bool downloaded = is_download(request);
  if (downloaded) {
    work.ipa_path = st.data_dir / "ipas" / ("download-" + id + ".ipa");
    auto got = co_await download(work, std::get<DownloadSource>(request.source));
    if (!got) co_return std::unexpected(std::move(got.error()));
  } else {
    work.ipa_path = std::get<LocalSource>(request.source).path;
    std::error_code ec;
    if (!fs::exists(work.ipa_path, ec))
      co_return std::unexpected(std::string(state::sentence::kLocalCopyGone));
  }
  if (!svc.read_ipa_info) co_return missing("read_ipa_info");
  // Reading the build is the first part of preparing it for signing: a
  // reading that never ends (a hostile build) ends the job with the Sign
  // step's sentence and lets the gate go.
  auto read_minimum =
      [&svc, ipa = work.ipa_path]() -> asio::awaitable<SentenceResult<std::optional<std::string>>> {
    try {
      auto read_info = [read = svc.read_ipa_info, ipa](std::stop_token stop) {
        return read(ipa, std::move(stop));
      };
      if (!svc.blocking_pool) co_return read_info(std::stop_token{});
      co_return co_await run_blocking_stoppable(*svc.blocking_pool, std::move(read_info));
    } catch (const std::exception& e) {
      pipeline_log()->warn("reading the app's minimum iOS version failed: {}", e.what());
    }
    co_return std::nullopt;
  };
  auto read = co_await state::run_install_step(
      st.clock, state::InstallStep::Sign, *state::install_step_limit(state::InstallStep::Sign),
      read_minimum(), st.stuck_steps.for_step(state::InstallStep::Sign));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::optional<std::string> minimum = std::move(*read);
  if (minimum && ios_too_old(work.device.iosVersion, *minimum)) {
    pipeline_log()->info("the app needs iOS {} and the iPhone has {}", *minimum,
                         work.device.iosVersion);
    co_return std::unexpected(
        state::fail_job_with(st, id, state::problem_code::kIosTooOld, state::sentence::kIosTooOld));
  }

  {
    std::error_code ec;
    const auto size = fs::file_size(work.ipa_path, ec);
    work.ipa_size = ec ? 0 : size;
  }

  co_await read_phone_facts(work);

  if (work.free_storage_mb && phone_too_full(*work.free_storage_mb, work.ipa_size)) {
    pipeline_log()->info("the iPhone has {} MB free for a {}-byte app", *work.free_storage_mb,
                         work.ipa_size);
    co_return std::unexpected(
        state::fail_job_with(st, id, state::problem_code::kPhoneFull, state::sentence::kPhoneFull));
  }

  state::set_job_phase(st, id, JobState::signing, std::string(kSigningMessage));
  if (!svc.run_signing_stage) co_return missing("run_signing_stage");
  if (auto signed_app = co_await svc.run_signing_stage(work); !signed_app)
    co_return std::unexpected(std::move(signed_app.error()));

  state::set_job_phase(
      st, id, JobState::installing,
      std::string(work.device.connection == "usb" ? kCopyingMessage : kCopyingWifiMessage));
  if (!svc.run_copy_stage) co_return missing("run_copy_stage");
  if (auto copied = co_await svc.run_copy_stage(work); !copied)
    co_return std::unexpected(std::move(copied.error()));

  state::set_job_message(st, id, std::string(kCheckingMessage));
  if (!svc.run_check_stage) co_return missing("run_check_stage");
  if (auto checked = co_await svc.run_check_stage(work); !checked)
    co_return std::unexpected(std::move(checked.error()));

  const std::string_view requested_name = text::trim(request.app_name);
  const std::string name =
      !requested_name.empty() ? std::string(requested_name) : (work.app ? work.app->app_name : "");
  co_return closing_sentence(name, work.device.developerModeEnabled);
}

}  // namespace

std::string closing_sentence(std::string_view app_name,
                             std::optional<bool> developer_mode_enabled) {
  if (developer_mode_enabled == false)
    return std::string(app_name) +
           " is on your iPhone, and before it opens you need to turn on Developer Mode in "
           "Settings, Privacy & Security.";
  return std::string(app_name) +
         " is on your iPhone, and if it says Untrusted Developer, trust your Apple ID in "
         "Settings, General, VPN & Device Management.";
}

namespace {

// How a job ends: with its install's own answer, or, when a step of the
// install ran out of time while its work could not be dropped (blocking
// work on the pool cannot be interrupted), with that step's sentence at
// once; the gate is then let go, so the installs after it need not wait for
// that work. Thread-safe.
class JobEnding {
 public:
  // The first answer is the job's; later ones are dropped.
  void answer(SentenceResult<std::string> result, bool cut_short) {
    AsyncMutex::Guard released;
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;
      answer_ = std::move(result);
      cut_short_ = cut_short;
      if (cut_short) released = std::move(gate_);
    }
    answered.raise();
  }

  void keep_gate(AsyncMutex::Guard gate) {
    std::lock_guard lock(mutex_);
    // Cut short already: the gate goes at once.
    if (!cut_short_) gate_ = std::move(gate);
  }

  void release_gate() {
    AsyncMutex::Guard released;
    std::lock_guard lock(mutex_);
    released = std::move(gate_);
  }

  bool cut_short() {
    std::lock_guard lock(mutex_);
    return cut_short_;
  }

  SentenceResult<std::string> take_answer() {
    std::lock_guard lock(mutex_);
    return std::move(*answer_);
  }

  Signal answered;
  Signal install_ended;

 private:
  std::mutex mutex_;
  std::optional<SentenceResult<std::string>> answer_;
  bool cut_short_ = false;
  AsyncMutex::Guard gate_;
};

asio::awaitable<SentenceResult<std::string>> install_gated(
    const InstallServices& services, StatePtr state, const std::string& job_id,
    const fs::path& work_dir, const InstallRequest& request, std::shared_ptr<JobEnding> ending) {
  InstallWork work{.services = &services,
                   .state = state,
                   .job_id = job_id,
                   .work_dir = work_dir,
                   .request = &request,
                   .forgets_before = state->install_forgets.load()};
  state::set_job_message(*state, job_id, std::string(kWaitingMessage));
  // Held to the end, success or failure: installs run one at a time, first
  // come first served. Only a stuck step lets it go earlier.
  ending->keep_gate(co_await state->install_gate.lock());
  struct ReleaseAtEnd {
    JobEnding& ending;
    ~ReleaseAtEnd() { ending.release_gate(); }
  } release{*ending};
  auto stuck_hold = state->stuck_steps.hold([ending](state::InstallStep step) {
    ending->answer(std::unexpected(std::string(state::timeout_sentence(step))), true);
  });
  // A download becomes a kept build only when the phone has confirmed it
  // and its record names it; after a refusal or any failure (an abandoned
  // install ends here too, once its stuck work returns) it is of no use.
  struct DropUnkept {
    InstallWork& work;
    ~DropUnkept() {
      if (is_download(*work.request) && !work.ipa_path.empty())
        state::drop_unkept_build(*work.state, work.ipa_path);
    }
  } drop_unkept{work};
  co_return co_await install_locked(work);
}

// The install of one job, to its end, whether or not the job waits for it.
asio::awaitable<void> run_install(std::shared_ptr<const InstallServices> services, StatePtr state,
                                  std::string job_id, fs::path work_dir, InstallRequest request,
                                  std::shared_ptr<JobEnding> ending) {
  SentenceResult<std::string> result;
  try {
    result = co_await install_gated(*services, state, job_id, work_dir, request, ending);
  } catch (const std::exception& e) {
    if (!ending->cut_short())
      pipeline_log()->error("the install of job {} stopped on an unexpected failure: {}", job_id,
                            e.what());
    result = std::unexpected(std::string(state::sentence::kSomethingWentWrong));
  }
  ending->answer(std::move(result), false);
}

// A job's end: its files go, and the memory its work held goes back to the
// system (a build of many files leaves hundreds of megabytes free).
void remove_work_folder(const fs::path& work_dir) {
  if (auto removed = remove_tree(work_dir); !removed)
    pipeline_log()->warn("could not remove the work folder: {}",
                         log::cut(removed.error().one_line()));
  heap::give_back();
}

void end_job(state::AppState& state, const std::string& job_id, SentenceResult<std::string> result,
             bool cut_short) {
  if (result) {
    state::finish_job(state, job_id, JobState::done, std::move(*result));
  } else {
    // A cut-short install may have noted a code before it got stuck.
    auto job = state::job_by_id(state, job_id);
    const std::string code = !cut_short && job && job->code
                                 ? *job->code
                                 : std::string(state::problem_code_for(result.error()));
    state::set_job_code(state, job_id, code);
    state::finish_job(state, job_id, JobState::failed, std::move(result.error()));
  }
  state.changed.raise();
}

}  // namespace

asio::awaitable<SentenceResult<std::string>> install_on_iphone(const InstallServices& services,
                                                               StatePtr state,
                                                               const std::string& job_id,
                                                               const fs::path& work_dir,
                                                               const InstallRequest& request) {
  co_return co_await install_gated(services, std::move(state), job_id, work_dir, request,
                                   std::make_shared<JobEnding>());
}

asio::awaitable<void> run_install_job(std::shared_ptr<const InstallServices> services,
                                      std::string job_id, StatePtr state, InstallRequest request) {
  const fs::path work_dir = state->data_dir / "work" / job_id;
  auto ending = std::make_shared<JobEnding>();
  // The install runs as a task of its own, so that the job can end without
  // it when a step is stuck; a stop asked of it then ends it at its next
  // wait after that work returns.
  struct Stop {
    asio::cancellation_signal signal;
    bool over = false;
  };
  auto stop = std::make_shared<Stop>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor, run_install(services, state, job_id, work_dir, std::move(request), ending),
      asio::bind_cancellation_slot(stop->signal.slot(), [ending, stop](std::exception_ptr e) {
        stop->over = true;
        if (e)
          ending->answer(std::unexpected(std::string(state::sentence::kSomethingWentWrong)), false);
        ending->install_ended.raise();
      }));
  co_await ending->answered.wait();

  if (ending->cut_short()) {
    if (!stop->over) stop->signal.emit(asio::cancellation_type::terminal);
    end_job(*state, job_id, ending->take_answer(), true);
    // The abandoned work writes into the work folder until it returns.
    co_await ending->install_ended.wait();
    auto remove_late = [work_dir] { remove_work_folder(work_dir); };
    try {
      co_await blocking(*services, std::move(remove_late));
    } catch (const std::exception& e) {
      pipeline_log()->warn("could not remove the work folder {}: {}", work_dir.string(), e.what());
    }
    co_return;
  }
  co_await ending->install_ended.wait();

  // The job stays in its last running state until its files are gone.
  auto remove_work = [work_dir] { remove_work_folder(work_dir); };
  try {
    co_await blocking(*services, std::move(remove_work));
  } catch (const std::exception& e) {
    pipeline_log()->warn("could not remove the work folder {}: {}", work_dir.string(), e.what());
  }
  end_job(*state, job_id, ending->take_answer(), false);
}

namespace {

// "<bundle id>-<job id>.ipa", the name `keep_build` gives a new build.
bool named_for_a_job(std::string_view name) {
  constexpr std::string_view kSuffix = ".ipa";
  constexpr std::size_t kIdLength = 36;  // a job id, hyphenated
  if (name.size() < 1 + 1 + kIdLength + kSuffix.size()) return false;
  const std::string_view id = name.substr(name.size() - kSuffix.size() - kIdLength, kIdLength);
  return name[name.size() - kSuffix.size() - kIdLength - 1] == '-' && Uuid::parse(id);
}

// Adds the last name of every path-like text in `value`. A list kept aside
// may hold records the program no longer reads (a field missing, a time it
// cannot parse): any text in it that may name a build counts.
void add_named_files(const json::Json& value, std::set<std::string>& names) {
  // By hand, not by recursion: the nesting is the file's to choose.
  std::vector<const json::Json*> left{&value};
  while (!left.empty()) {
    const json::Json& v = *left.back();
    left.pop_back();
    if (v.is_string()) {
      names.insert(fs::path(v.get<std::string>()).filename().native());
    } else if (v.is_structured()) {
      for (const auto& item : v) left.push_back(&item);
    }
  }
}

// Adds the builds named by the lists "<installs>.unreadable-*" that a save
// kept aside: whoever gives one back expects its builds still there. False
// when the folder or such a list cannot be read as JSON, so its names are
// unknown.
bool add_builds_named_aside(const fs::path& data_dir, std::set<std::string>& names) {
  const std::string prefix = std::string(state::kInstallsFile) + ".unreadable-";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    auto bytes = read_file_if_present(it->path());
    if (!bytes) return false;
    if (!*bytes) continue;  // gone meanwhile
    auto parsed = json::parse_strict(**bytes);
    if (!parsed) return false;
    add_named_files(*parsed, names);
  }
  return !ec;
}

// The file names of the builds that the install list and every list kept
// aside name; none when one of them cannot be read, since a build then cannot
// be told apart from an orphan.
std::optional<std::set<std::string>> kept_build_names(const fs::path& data_dir) {
  std::set<std::string> names;
  if (!add_builds_named_aside(data_dir, names)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data_dir / state::kInstallsFile, ec))) {
    if (ec) return std::nullopt;
    return names;
  }
  auto records = state::load_record<std::vector<state::InstallRecord>>(
      data_dir, state::kInstallsFile, state::installs_from_json);
  if (!records) return std::nullopt;
  for (const auto& r : *records) names.insert(r.ipaPath.filename().native());
  return names;
}

}  // namespace

std::vector<fs::path> install_leftovers(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "work", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  ec.clear();
  std::optional<std::set<std::string>> kept;
  bool kept_read = false;
  for (fs::directory_iterator it(data_dir / "ipas", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool download = name.starts_with("download-");
    if (download && name.ends_with(".part")) {
      out.push_back(it->path());
      continue;
    }
    // A finished download stays only as the build an install record keeps,
    // and so does a build moved to its kept name ("<bundle id>-<job
    // id>.ipa"); an install stopped before its record was written (or whose
    // every save of the list failed) leaves it to nobody.
    if (!name.ends_with(".ipa") || !(download || named_for_a_job(name))) continue;
    if (!std::exchange(kept_read, true)) kept = kept_build_names(data_dir);
    if (kept && !kept->contains(name)) out.push_back(it->path());
  }
  return out;
}

void remove_install_leftovers(const std::vector<fs::path>& leftovers) {
  for (const auto& path : leftovers) {
    // A link is taken away without following it.
    if (auto removed = remove_tree(path); !removed)
      pipeline_log()->warn("could not remove {} left by an earlier run: {}", path.string(),
                           removed.error().one_line());
  }
}

void install_pipeline_hook(state::AppState& state, std::shared_ptr<const InstallServices> services,
                           asio::thread_pool& blocking_pool) {
  auto own = std::make_shared<InstallServices>(*services);
  own->blocking_pool = &blocking_pool;
  std::shared_ptr<const InstallServices> filled = std::move(own);
  state.hooks.with([&](state::StateHooks& hooks) {
    hooks.run_install_job = [filled](std::string id, StatePtr st,
                                     InstallRequest request) -> asio::awaitable<void> {
      co_await run_install_job(filled, std::move(id), std::move(st), std::move(request));
    };
  });
}

}  // namespace zovazizor::install
