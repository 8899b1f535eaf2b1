/*
 * Puts the signed app on the phone and has it installed, in at most two rounds. Each round opens
 * the phone, uploads the app folder over AFC and, only when the whole upload succeeded, asks the
 * installation proxy to install it. The rounds share the InstallWork: work.phone is set before an
 * attempt, stays open after a good one and is reset after a bad one. Before the second round the
 * phone is found and paired again, since the connection may have changed.
 */
#include "install/copy_stage.hpp"

#include <cmath>
#include <limits>

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/afc.hpp"
#include "device/services.hpp"
#include "install/stage_util.hpp"
#include "signing/app_upload.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRetryMessage =
    "Your iPhone stopped answering for a moment, so Zovazedez is trying again";
constexpr auto kRetryPause = 3s;

auto copy_stage_log() {
  return log::module("install");
}

// trunc(x) / 100 with the edges of a float-to-integer cast that saturates.
float hundredths(double x) {
  // A negative or NaN double has no defined conversion to an unsigned integer, so both are turned
  // away before the cast.
  if (std::isnan(x) || x < 0) return 0.0f;
  // As a double this maximum rounds up to 2^64, so the x >= max test below catches every value the
  // cast could not hold.
  const double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t cut =
      x >= max ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
  return static_cast<float>(cut) / 100.0f;
}

// What one attempt came to.
struct Attempt {
  // Only Failed carries an error. TimedOut leaves it empty, so the kind has to be looked at before
  // the error is read.
  enum class Kind { Done, TimedOut, Failed } kind = Kind::Done;
  std::optional<ErrorChain> error;
};

// Steps 5 to 9 of an attempt: the file service, the upload, the install.
asio::awaitable<Status> copy_and_install(const device::DeviceProvider& phone,
                                         const fs::path& app_dir, StatePtr state,
                                         std::string job_id, asio::thread_pool* pool,
                                         std::shared_ptr<plist::ReadBudget> budget,
                                         std::uint64_t unpacked_bytes) {
  const std::string name = app_dir.filename().string();
  // The name becomes the last part of the upload path. An empty name or a dot would mean
  // PublicStaging itself, and two dots the folder above it.
  if (name.empty() || name == "." || name == "..")
    co_return fail_msg("the signed app folder has no name: " + app_dir.string());
  auto afc_connection = co_await device::connect_service(phone, "com.apple.afc");
  if (!afc_connection) co_return fail(std::move(afc_connection).error());
  device::AfcConnection afc{std::move(*afc_connection)};

  // A walk over the whole app is file work: off the job's strand, so the
  // heartbeat and the step's clock go on meanwhile.
  // The walks' listings are held on the build's budget, as its readings are.
  auto measure = [app_dir, budget] { return signing::directory_size(app_dir, budget.get()); };
  std::optional<Result<std::uint64_t>> size;
  if (pool)
    size = co_await run_blocking(*pool, std::move(measure));
  else
    size = measure();
  // A failed or zero measurement is no reason to stop: the total only falls back to 1.0, so that
  // it is never zero as the measure of progress.
  const double total = *size && **size > 0 ? static_cast<double>(**size) : 1.0;
  std::uint64_t copied = 0;
  auto on_upload = [state, job_id](double fraction) {
    state::set_job_progress(*state, job_id, scale_copy_progress(fraction));
  };
  // The phone is sent no more than the build unpacked to allows, whatever
  // signing made of it: the upload counts and stops there.
  auto uploaded = co_await signing::upload_app_dir(
      afc, app_dir, "PublicStaging/" + name, std::move(on_upload), copied, total, budget.get(),
      signing::most_upload_bytes(unpacked_bytes));
  if (!uploaded) co_return uploaded;

  auto installer = co_await device::connect_installation_proxy(phone);
  if (!installer) co_return fail(std::move(installer).error());
  auto on_install = [state, job_id](std::uint64_t percent) {
    state::set_job_progress(*state, job_id, scale_install_progress(percent));
  };
  // The installer is given the bare folder name, without the PublicStaging prefix the upload used.
  co_return co_await device::installation_proxy_install(*installer, name, std::move(on_install));
}

// Runs the upload and the install under one shared limit. The phone and the app folder go in by
// reference, so work.phone must be set beforehand and stay untouched until run_until returns.
asio::awaitable<Attempt> one_attempt(InstallWork& work) {
  state::AppState& st = *work.state;
  const auto limit = *state::install_step_limit(state::InstallStep::Copy);
  // Without the unpacked app's record, the build counts as empty: only the
  // floor may be sent.
  auto op = copy_and_install(
      *work.phone, work.signed_app_dir, work.state, work.job_id, work.services->blocking_pool,
      work.app ? work.app->plist_budget : nullptr, work.app ? work.app->unpacked_bytes : 0);
  // Stuck past the limit, the attempt cannot be dropped for the next one:
  // the install ends with the Copy sentence.
  auto result = co_await state::run_until(st.clock, st.clock.steady_now() + limit, std::move(op),
                                          st.stuck_steps.for_step(state::InstallStep::Copy));
  // The outer result is empty when time ran out; the inner one is the attempt's own status.
  if (!result) co_return Attempt{Attempt::Kind::TimedOut, std::nullopt};
  if (!*result) co_return Attempt{Attempt::Kind::Failed, std::move(result->error())};
  co_return Attempt{};
}

// Steps 2 and 3: the phone opened and its heartbeat started.
asio::awaitable<SentenceResult<void>> open_phone(InstallWork& work) {
  const InstallServices& svc = *work.services;
  if (!svc.open_phone_by_udid) co_return missing("open_phone_by_udid");
  auto opened = co_await svc.open_phone_by_udid(work.state, work.device);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  work.phone = std::move(*opened);
  // The heartbeat is optional and skipped when the service is not set, while a missing opener
  // above ends the stage.
  if (svc.start_wifi_heartbeat) co_await svc.start_wifi_heartbeat(work.phone);
  co_return SentenceResult<void>{};
}

}  // namespace

// The upload fills the first 70 hundredths of the bar: a fraction of 0.5 gives 35 and so 0.35.
float scale_copy_progress(double fraction) {
  return hundredths(fraction * 70.0);
}

// Starts at 0.70, where the upload's share ends, so the bar does not fall back: 50 percent gives
// 70 + 15 = 85 and so 0.85.
float scale_install_progress(std::uint64_t percent) {
  return hundredths(70.0 + 0.3 * static_cast<double>(percent));
}

asio::awaitable<SentenceResult<void>> run_copy_stage(InstallWork& work) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  // Any connection but "usb" counts as Wi-Fi. The flag picks the wording of the final error, so a
  // retry has to keep it current.
  work.over_wifi = work.device.connection != "usb";

  for (int attempt = 1;; ++attempt) {
    auto opened = co_await open_phone(work);
    if (!opened) co_return opened;
    // An opener may report success and still leave no phone; one_attempt would then dereference
    // null.
    if (!work.phone) co_return missing("open_phone_by_udid");
    Attempt outcome = co_await one_attempt(work);
    if (outcome.kind == Attempt::Kind::Done) co_return SentenceResult<void>{};

    const bool timed_out = outcome.kind == Attempt::Kind::TimedOut;
    // The time-out test comes first because a timed-out attempt has no error to dereference.
    const bool lost = !timed_out && state::is_connection_lost(*outcome.error);
    // Only a time-out or a lost connection in the first round earns a second; any other error, or
    // a second failure, ends the stage here.
    if (attempt >= 2 || !(timed_out || lost)) {
      work.phone.reset();
      if (timed_out) co_return std::unexpected(std::string(state::sentence::kCopyTookTooLong));
      if (refused_for_its_shape(*outcome.error)) {
        state::log_error(*outcome.error);
        co_return std::unexpected(std::string(state::sentence::kNotAnIphoneApp));
      }
      co_return std::unexpected(state::install_error_sentence(*outcome.error, work.over_wifi));
    }

    if (timed_out)
      copy_stage_log()->warn("the copy to the iPhone ran out of time; trying once more");
    else
      state::log_error(*outcome.error);
    work.phone.reset();
    state::set_job_message(st, work.job_id, std::string(kRetryMessage));
    // The next attempt uploads the app from its first byte again, so the progress goes back to
    // zero.
    state::set_job_progress(st, work.job_id, 0.0f);
    co_await st.clock.sleep_for(kRetryPause);

    if (!svc.find_target_iphone) co_return missing("find_target_iphone");
    const auto find_limit = *state::install_step_limit(state::InstallStep::FindPhone);
    auto found = co_await svc.find_target_iphone(svc, work.state, work.device.udid, find_limit);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!svc.pair_for_install) co_return missing("pair_for_install");
    auto paired = co_await svc.pair_for_install(work.state, work.job_id, *found);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
    if (found->connection == "usb") {
      work.over_wifi = false;
      state::set_job_message(st, work.job_id, std::string(kCopyingMessage));
    } else {
      if (!work.over_wifi)
        copy_stage_log()->info("the cable dropped; finishing the copy over the Wi-Fi");
      work.over_wifi = true;
      state::set_job_message(st, work.job_id, std::string(kCopyingWifiMessage));
    }
    work.device = std::move(*found);
    // The UDID is read from work.device because found has just been moved from.
    state::set_job_device_udid(st, work.job_id, work.device.udid);
  }
}

}  // namespace zovazizor::install
