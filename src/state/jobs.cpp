#include "state/jobs.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {

namespace {

// Runs `change` on the job with this id, under the jobs lock.
template <class F>
void with_job(AppState& state, std::string_view id, F&& change) {
  state.jobs.with([&](auto& jobs) {
    auto it = jobs.find(std::string(id));
    if (it != jobs.end()) change(it->second);
  });
}

// No operation moves an ended job out of its end (an install whose job was
// ended while a step was stuck may still be unwinding); only its message,
// progress and code may still change.
template <class F>
void with_running_job(AppState& state, std::string_view id, F&& change) {
  with_job(state, id, [&](Job& job) {
    if (!job.finishedAt) change(job);
  });
}

json::Json time_or_null(const std::optional<UtcTime>& t) {
  return t ? json::Json(format_time(*t)) : json::Json(nullptr);
}

json::Json progress_json(float p, ProgressForm form) {
  if (!std::isfinite(p)) return nullptr;
  if (form == ProgressForm::WidenedDouble) return static_cast<double>(p);
  // The shortest decimal that reads back as this float. Carried as a double,
  // the writer's own printer would not always find those digits again.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, p).ptr;
  std::string text(buf, end);
  // A whole number keeps its ".0", as the writer prints doubles.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return json::raw_number(text);
}

// Drops finished jobs, those that finished first first, until at most
// `most` are left or only running ones remain.
void drop_earliest_finished(std::unordered_map<std::string, Job>& jobs, std::size_t most) {
  if (jobs.size() <= most) return;
  std::vector<std::pair<UtcTime, std::string>> finished;
  for (const auto& [id, job] : jobs)
    if (job.finishedAt) finished.emplace_back(*job.finishedAt, id);
  const std::size_t over = std::min(jobs.size() - most, finished.size());
  std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(over),
                    finished.end());
  for (std::size_t i = 0; i < over; ++i) jobs.erase(finished[i].second);
}

// Ends a job whose install task could not run or died without ending it, so
// that no job stays "running" forever.
void fail_unfinished(AppState& state, const std::string& id, std::string_view why) {
  auto job = job_by_id(state, id);
  if (!job || job->finishedAt) return;
  log::module("jobs")->error("the install task of job {} ended without a result: {}", id, why);
  const std::string sentence(sentence::kSomethingWentWrong);
  set_job_code(state, id, problem_code_for(sentence));
  finish_job(state, id, JobState::failed, sentence);
  state.changed.raise();
}

}  // namespace

std::string_view job_state_word(JobState s) {
  switch (s) {
    case JobState::connecting:
      return "connecting";
    case JobState::downloading:
      return "downloading";
    case JobState::signing:
      return "signing";
    case JobState::installing:
      return "installing";
    case JobState::done:
      return "done";
    case JobState::failed:
      break;
  }
  return "failed";
}

namespace {

Job new_job(AppState& state, const std::string& id, const install::InstallRequest& request) {
  return Job{.id = id,
             .state = JobState::connecting,
             .message = "Starting",
             .progress = 0.0f,
             .appName = request.app_name,
             .bundleId = request.bundle_id,
             .deviceUdid = request.udid,
             .expiresAt = std::nullopt,
             .startedAt = state.clock.system_now(),
             .finishedAt = std::nullopt,
             .reason = std::nullopt,
             .appId = request.app_id,
             .code = std::nullopt};
}

// Drops the jobs that are past keeping and adds `job`, unless `most_unfinished`
// jobs or more have not finished: then nothing changes. One hold of the lock
// for the count and the addition, so requests that arrive together cannot
// pass the bound between them.
template <class Jobs>
std::size_t unfinished_jobs(const Jobs& jobs) {
  return static_cast<std::size_t>(std::count_if(
      jobs.begin(), jobs.end(), [](const auto& kv) { return !kv.second.finishedAt; }));
}

bool enter_job(AppState& state, Job job, std::size_t most_unfinished) {
  return state.jobs.with([&](auto& jobs) {
    if (unfinished_jobs(jobs) >= most_unfinished) return false;
    const UtcTime cutoff = state.clock.system_now() - kFinishedJobLifetime;
    std::erase_if(jobs, [&](const auto& kv) {
      return kv.second.finishedAt && *kv.second.finishedAt <= cutoff;
    });
    drop_earliest_finished(jobs, kJobsKept - 1);
    const std::string id = job.id;
    jobs.insert_or_assign(id, std::move(job));
    return true;
  });
}

// Starts the install task of a job already entered.
void run_job(const std::shared_ptr<AppState>& state, const std::string& id,
             install::InstallRequest request) {
  auto task = state->hooks.with([](StateHooks& h) { return h.run_install_job; });
  if (!task) {
    fail_unfinished(*state, id, "no install pipeline is installed");
    return;
  }
  // A refresh or reinstall signs the build its record keeps: held from here
  // to the job's end, so that forgetting the app meanwhile cannot delete it
  // under the job.
  BuildHold hold;
  if (const auto* kept = std::get_if<install::LocalSource>(&request.source))
    hold = hold_build(state, kept->path);
  // The task's function object lives in this coroutine's frame for as long as
  // the task runs: a coroutine lambda keeps its captures in the closure, not
  // in its own frame.
  auto run = [](decltype(task) task, std::string id, std::shared_ptr<AppState> state,
                install::InstallRequest request, BuildHold) -> asio::awaitable<void> {
    co_await task(std::move(id), std::move(state), std::move(request));
  };
  asio::co_spawn(own_strand(state->executor),
                 run(std::move(task), id, state, std::move(request), std::move(hold)),
                 [state, id](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     fail_unfinished(*state, id, ex.what());
                   } catch (...) {
                     fail_unfinished(*state, id, "unknown exception");
                   }
                 });
}

}  // namespace

std::string start_job(const std::shared_ptr<AppState>& state, install::InstallRequest request) {
  std::string id = uuid_v4().to_hyphenated();
  state->opening.set(std::nullopt);
  enter_job(*state, new_job(*state, id, request), std::numeric_limits<std::size_t>::max());
  run_job(state, id, std::move(request));
  return id;
}

bool room_for_job(AppState& state, std::size_t most_unfinished) {
  return state.jobs.with([&](const auto& jobs) { return unfinished_jobs(jobs) < most_unfinished; });
}

std::optional<std::string> start_job_within(const std::shared_ptr<AppState>& state,
                                            install::InstallRequest request,
                                            std::size_t most_unfinished) {
  std::string id = uuid_v4().to_hyphenated();
  if (!enter_job(*state, new_job(*state, id, request), most_unfinished)) return std::nullopt;
  state->opening.set(std::nullopt);
  run_job(state, id, std::move(request));
  return id;
}

void finish_job(AppState& state, std::string_view id, JobState new_state, std::string message) {
  const UtcTime now = state.clock.system_now();
  with_job(state, id, [&](Job& job) {
    if (job.state != new_state) job.progress = 0.0f;
    job.state = new_state;
    job.message = std::move(message);
    job.finishedAt = now;
    if (new_state != JobState::done) return;
    job.progress = 1.0f;
    if (job.bundleId && job.deviceUdid && install::is_tolvo_app_bundle_id(*job.bundleId)) {
      // Still under the jobs lock: the lock order is jobs, then the phone-side
      // app status.
      set_tolvo_app_status(state, *job.deviceUdid, true);
      state.changed.raise();
    }
  });
}

std::optional<Job> job_by_id(AppState& state, std::string_view id) {
  return state.jobs.with([&](const auto& jobs) -> std::optional<Job> {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  });
}

void set_job_phase(AppState& state, std::string_view id, JobState new_state, std::string message) {
  with_running_job(state, id, [&](Job& job) {
    if (job.state != new_state) job.progress = 0.0f;
    job.state = new_state;
    job.message = std::move(message);
  });
}

void set_job_message(AppState& state, std::string_view id, std::string message) {
  with_job(state, id, [&](Job& job) { job.message = std::move(message); });
}

void set_job_progress(AppState& state, std::string_view id, float fraction) {
  // NaN fails both comparisons and is kept as it is.
  if (fraction < 0.0f) fraction = 0.0f;
  if (fraction > 1.0f) fraction = 1.0f;
  with_job(state, id, [&](Job& job) { job.progress = fraction; });
}

void set_job_code(AppState& state, std::string_view id, std::string_view code) {
  with_job(state, id, [&](Job& job) { job.code = std::string(code); });
}

void set_job_device_udid(AppState& state, std::string_view id, std::string udid) {
  with_running_job(state, id, [&](Job& job) { job.deviceUdid = std::move(udid); });
}

void set_job_expires_at(AppState& state, std::string_view id, UtcTime time) {
  with_running_job(state, id, [&](Job& job) { job.expiresAt = time; });
}

std::string fail_job_with(AppState& state, std::string_view id, std::string_view code,
                          std::string_view message) {
  set_job_code(state, id, code);
  return std::string(message);
}

std::string fail_job_free_app_id_limit(AppState& state, std::string_view id,
                                       std::string_view message) {
  return fail_job_with(state, id, problem_code::kFreeAppIdLimit, message);
}

Job job_view(Job job) {
  if (job.state == JobState::connecting) job.state = JobState::downloading;
  if (job.state == JobState::failed) job.reason = std::string(help_topic_for(job.message));
  return job;
}

json::Json job_json(const Job& job, ProgressForm form) {
  json::Json j = json::Json::object();
  j["id"] = job.id;
  j["state"] = job_state_word(job.state);
  j["message"] = job.message;
  j["progress"] = progress_json(job.progress, form);
  j["appName"] = job.appName;
  j["bundleId"] = json::or_null(job.bundleId);
  j["deviceUdid"] = json::or_null(job.deviceUdid);
  j["expiresAt"] = time_or_null(job.expiresAt);
  j["startedAt"] = format_time(job.startedAt);
  j["finishedAt"] = time_or_null(job.finishedAt);
  if (job.reason) j["reason"] = *job.reason;
  if (job.appId) j["appId"] = *job.appId;
  if (job.code) j["code"] = *job.code;
  return j;
}

json::Json serialize_job(const Job& job) {
  return job_json(job, ProgressForm::ShortestFloat);
}

void set_tolvo_app_status(AppState& state, std::string_view udid, bool installed) {
  const MonoTime now = state.clock.steady_now();
  state.tolvo_app.with([&](auto& map) {
    map.insert_or_assign(std::string(udid),
                         service::TolvoAppStatus{.noted = now, .installed = installed});
  });
}

std::optional<TolvoAppNote> tolvo_app_status(AppState& state, std::string_view udid) {
  const MonoTime now = state.clock.steady_now();
  return state.tolvo_app.with([&](const auto& map) -> std::optional<TolvoAppNote> {
    auto it = map.find(std::string(udid));
    if (it == map.end()) return std::nullopt;
    return TolvoAppNote{.installed = it->second.installed, .age = now - it->second.noted};
  });
}

}  // namespace zovazizor::state
