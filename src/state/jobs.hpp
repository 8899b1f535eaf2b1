// Install jobs: the in-memory record of each install or update run, started
// by every install source and moved through its phases by the pipeline.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/time_types.hpp"
#include "install/records.hpp"
#include "state/records.hpp"

namespace zovazizor::state {

class AppState;

// Finished jobs older than this are dropped by the next start_job.
inline constexpr std::chrono::seconds kFinishedJobLifetime{86400};
// The jobs kept, the new one included: a person installs or renews a few
// apps a day, but the loopback route starts one per request. Past it the
// next start_job drops the jobs that finished first; a running job stays.
inline constexpr std::size_t kJobsKept = 100;

std::string_view job_state_word(JobState s);

// Creates the job (connecting, "Starting"), clears the pending open request,
// drops jobs that finished a day or more ago and, past kJobsKept, those that
// finished first; starts the install task and returns the new id at once.
std::string start_job(const std::shared_ptr<AppState>& state, install::InstallRequest request);

// The jobs not yet finished past which the routes that start installs (the
// loopback API's POST "/install", the LAN's POST "/update", the window's
// installs and reinstalls) take no more, whichever route started them.
// Installs run one at a time, so every such job is an install waiting its
// turn: a person presses Install for a few apps one after another, and 50
// waiting is an hour or more of installs at a minute or two each. Only a
// page, program or phone posting in a loop gets this far, and each post
// would otherwise queue a whole install (download, signing with Apple,
// upload). Finished jobs never count, so once the queue drains installs are
// taken again.
inline constexpr std::size_t kUnfinishedJobsMost = 50;

// As start_job, but when `most_unfinished` jobs or more have not finished it
// changes nothing (not even the pending open request) and gives none.
std::optional<std::string> start_job_within(const std::shared_ptr<AppState>& state,
                                            install::InstallRequest request,
                                            std::size_t most_unfinished);

// Whether start_job_within would take a job now: fewer than `most_unfinished`
// have not finished. A route asks before work only its install would use
// (a build from the service); start_job_within still decides.
bool room_for_job(AppState& state, std::size_t most_unfinished);

// The accessors below do nothing for an unknown id.
void finish_job(AppState& state, std::string_view id, JobState new_state, std::string message);
std::optional<Job> job_by_id(AppState& state, std::string_view id);
void set_job_phase(AppState& state, std::string_view id, JobState new_state, std::string message);
void set_job_message(AppState& state, std::string_view id, std::string message);
// Clamped to 0..1; NaN is kept (and written as null).
void set_job_progress(AppState& state, std::string_view id, float fraction);
void set_job_code(AppState& state, std::string_view id, std::string_view code);
void set_job_device_udid(AppState& state, std::string_view id, std::string udid);
void set_job_expires_at(AppState& state, std::string_view id, UtcTime time);
// Sets the code and hands the message back, so a caller can fail with it in
// one expression.
std::string fail_job_with(AppState& state, std::string_view id, std::string_view code,
                          std::string_view message);
std::string fail_job_free_app_id_limit(AppState& state, std::string_view id,
                                       std::string_view message);

// The job as the two HTTP status routes report it: connecting shows as
// downloading; a failed job carries the help topic of its message as reason.
Job job_view(Job job);

// How a job's progress is written: the shortest text that reads back as the
// same 32-bit value (status routes), or that value widened to double
// precision (the window's snapshot).
enum class ProgressForm { ShortestFloat, WidenedDouble };

// The job's JSON object, keys in declaration order; bundleId, deviceUdid,
// expiresAt and finishedAt null when absent, reason, appId and code left out.
json::Json job_json(const Job& job, ProgressForm form);
// The status routes' form (shortest float progress).
json::Json serialize_job(const Job& job);

// Whether the phone-side app is on a phone, and how long ago that was noted.
struct TolvoAppNote {
  bool installed = false;
  Clock::Duration age{};
};
// A note this old or older is read again from the phone by the device list.
inline constexpr std::chrono::seconds kTolvoAppNoteFreshFor{300};
inline bool is_fresh(const TolvoAppNote& note) {
  return note.age < kTolvoAppNoteFreshFor;
}
void set_tolvo_app_status(AppState& state, std::string_view udid, bool installed);
std::optional<TolvoAppNote> tolvo_app_status(AppState& state, std::string_view udid);

}  // namespace zovazizor::state
