/*
 * Gets a phone on the cable to accept this computer and has the resulting pair record stored by
 * the multiplexer. Both entry points end in one loop: it tries the stored record first, deletes
 * one the phone refuses, sends a Trust request over a fresh lockdown connection, then saves the
 * record that comes back. Each step opens its own multiplexer connection, and a single deadline
 * spans all passes of the loop. Progress goes out two ways: the per-phone trust prompt, and the
 * install job's message when there is a job. Failures reach the caller as ready sentences.
 */
#include "devices/trust.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/pairing.hpp"
#include "device/usbmux.hpp"
#include "devices/devices.hpp"
#include "devices/devmode.hpp"
#include "devices/mux.hpp"
#include "state/app_state.hpp"
#include "state/install_steps.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"

namespace zovazizor::devices {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Kind = device::MobrixError::Kind;
namespace sentence = state::sentence;

auto trust_log() {
  return log::module("devices");
}

// Copies the view into an owned string, so the error stays valid after the coroutine that returned
// it is gone.
std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// Where the flow reports progress: the install job, when there is one.
struct JobMessages {
  // Not owned. While null, set() does nothing, which lets pair_device run the same flow without a
  // job.
  state::AppState* state = nullptr;
  std::string job_id;
  void set(std::string_view message) const {
    if (state) state::set_job_message(*state, job_id, std::string(message));
  }
};

// Wraps the status in a Result so that with_timeout can report a timeout as an error. The provider
// is taken by value and so lives in this coroutine until the read ends.
asio::awaitable<Result<DevModeRead>> check_record(device::UsbmuxdProvider provider) {
  co_return co_await read_developer_mode_status(provider);
}

asio::awaitable<Result<std::string>> read_buid(Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) co_return fail(std::move(connection).error());
  co_return co_await device::mux_read_buid(*connection);
}

// The value is always true; only the error side tells the caller anything.
asio::awaitable<Result<bool>> save_record(Clock& clock, std::string udid, device::Bytes bytes) {
  auto connection = co_await connect_mux(clock);
  if (!connection) co_return fail(std::move(connection).error());
  auto saved =
      co_await device::mux_save_pair_record(*connection, std::move(udid), std::move(bytes));
  if (!saved) co_return fail(std::move(saved).error());
  co_return true;
}

// Owns the connection, so it stays open until the reply is read, whatever the caller does with its
// own variable.
asio::awaitable<Result<bool>> delete_on(device::MuxConnection connection, std::string udid) {
  plist::Dict request;
  request.set("MessageType", plist::Value("DeletePairRecord"));
  request.set("PairRecordID", plist::Value(std::move(udid)));
  if (auto sent = co_await device::mux_send_plist(connection, std::move(request)); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await device::mux_read_plist(connection);
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Value* number = reply->find("Number");
  // Success is exactly an integer Number of 0. A missing Number, another kind of value or a number
  // outside int64 leaves no match and fails, as does a Number of 2.
  const auto value = number ? number->int64() : std::nullopt;
  if (!number || number->kind() != plist::Value::Kind::Integer || value != 0) {
    co_return device::mobrix_fail(
        device::MobrixError::unexpected_response("DeletePairRecord did not return success"));
  }
  co_return true;
}

// None for a null error, which is how a successful pairing clears the prompt, and for errors that
// say nothing about the Trust question.
std::optional<TrustPrompt> prompt_after(const device::MobrixError* m) {
  if (!m) return std::nullopt;
  switch (m->kind) {
    case Kind::PairingDialogResponsePending:
      return TrustPrompt::Asking;
    case Kind::UserDeniedPairing:
      return TrustPrompt::Denied;
    case Kind::PasswordProtected:
      return TrustPrompt::LockedBeforeTrust;
    default:
      return std::nullopt;
  }
}

// The Trust request, limited to the deadline. None: the deadline passed first.
asio::awaitable<std::optional<Result<device::PairingFile>>> pair_until(
    device::LockdownConnection& lockdown, std::string host_id, std::string buid, Clock& clock,
    MonoTime deadline) {
  // The first branch to finish cancels the other; index 1 means the sleep won. An error from the
  // phone still comes back as a Result, distinct from none.
  auto r = co_await (device::lockdown_pair(lockdown, std::move(host_id), std::move(buid),
                                           std::string(kTrustHostName), clock) ||
                     clock.sleep_until(deadline));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

asio::awaitable<TrustOutcome> trust_flow(std::string udid, Clock& clock, JobMessages job) {
  // Taken once, before the loop, so retries and deletions use up the same time instead of starting
  // it again.
  const MonoTime deadline = clock.steady_now() + kTrustDeadline;
  int refusals = 0;
  // Every pass either ends the call or waits at least 2 s, and the deadline
  // ends the passes; the count only guards against a clock that stands still.
  for (int pass = 0; pass < 1000; ++pass) {
    // 2-3. An existing record the phone still accepts needs no question.
    if (co_await read_pair_record(udid, clock)) {
      auto found = co_await find_usb_phone(udid, clock);
      if (!found) co_return refuse(found.error());
      auto read =
          co_await with_timeout(clock, kPairRecordCheckLimit, check_record(std::move(*found)));
      if (!read) co_return refuse(sentence::kPhoneTooSlow);
      // Only whether the phone accepted the record matters here: Developer Mode on, off or unknown
      // all count as trusted.
      switch (*read) {
        case DevModeRead::Off:
        case DevModeRead::On:
        case DevModeRead::Unknown:
          co_return TrustOutcome{};
        case DevModeRead::Unreadable:
          co_return refuse(sentence::kCouldNotTalkToPhone);
        case DevModeRead::PairRecordRefused:
          // Refused again after two deletions: asking once more would not help.
          if (refusals >= 2) co_return refuse(sentence::kPhoneForgotComputer);
          // The first refusal makes this 1 and the second 2, each followed by a deletion; a third
          // finds 2 and ends the call above.
          ++refusals;
          trust_log()->info(
              "the iPhone refused this computer's pair record; deleting it and asking for Trust "
              "again");
          // Reports no failure, so the flow goes on either way. The break then leads to the Trust
          // request in this same pass, without another look at the record.
          co_await delete_stale_pair_record(udid, clock);
          job.set(sentence::kPhoneForgotComputer);
          break;
      }
    }

    // 4.
    if (clock.steady_now() >= deadline) co_return refuse(sentence::kTrustTookTooLong);

    // 5. A phone whose record was just deleted may be gone from the list for a moment.
    auto found = co_await find_usb_phone(udid, clock);
    if (!found) {
      if (refusals == 0) co_return refuse(found.error());
      co_await clock.sleep_for(kTrustRetryPause);
      continue;
    }

    // 6.
    auto buid = co_await with_timeout(clock, kMuxLimit, read_buid(clock));
    if (!buid) co_return refuse(mux_unreachable_sentence());

    // 7.
    auto lockdown =
        co_await with_timeout(clock, kLockdownConnectLimit, device::lockdown_connect(*found));
    if (!lockdown) co_return refuse(sentence::kCouldNotTalkToPhone);
    // After a refusal the job keeps the sentence explaining why Trust is asked again, instead of
    // the plain request to tap.
    job.set(refusals > 0 ? sentence::kPhoneForgotComputer : kTapTrustMessage);

    // 8-10.
    set_trust_prompt(udid, TrustPrompt::Asking, clock);
    std::string host_id = uuid_v4().to_hyphenated();
    // The lambda takes unsigned char because std::toupper is undefined for negative values.
    std::transform(host_id.begin(), host_id.end(), host_id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto paired =
        co_await pair_until(*lockdown, std::move(host_id), std::move(*buid), clock, deadline);

    // 11. The prompt keeps "asking": the question may still be on screen.
    if (!paired) co_return refuse(sentence::kTrustTookTooLong);

    // 12.
    const device::MobrixError* error = *paired ? nullptr : device::find_mobrix(paired->error());
    // Must follow every answer, success included: otherwise the "asking" set before the request
    // would remain.
    set_trust_prompt(udid, prompt_after(error), clock);

    if (!*paired) {
      // 13.
      if (error && error->kind == Kind::PasswordProtected && clock.steady_now() < deadline) {
        // A locked phone gets another pass, with a new lockdown connection and host id. Once the
        // deadline has passed, this error is handled like the others below.
        job.set(kUnlockToAskMessage);
        co_await clock.sleep_for(kTrustRetryPause);
        continue;
      }
      // 14.
      if (error) {
        // Errors with a sentence of their own end here; the rest are logged and get the general
        // one.
        if (auto s = state::device_error_sentence(*error)) co_return refuse(*s);
      }
      trust_log()->warn("pairing failed: {}", device_error_text(paired->error()));
      co_return refuse(sentence::kTrustNotAgreed);
    }

    // 15-16.
    device::PairingFile record = std::move(**paired);
    // Set before the record is turned into bytes, so that the saved form carries the phone's id.
    record.udid = udid;
    auto bytes = device::pairing_file_to_bytes(std::move(record));
    if (!bytes) co_return refuse(sentence::kTrustNotSaved);
    auto saved =
        co_await with_timeout(clock, kMuxLimit, save_record(clock, udid, std::move(*bytes)));
    if (!saved) {
      // The multiplexer may have kept the record though its answer did not
      // come in time: what it holds now decides the answer.
      if (co_await read_pair_record(udid, clock)) co_return TrustOutcome{};
      co_return refuse(sentence::kTrustNotSaved);
    }
    co_return TrustOutcome{};
  }
  co_return refuse(sentence::kTrustTookTooLong);
}

}  // namespace

// Failures are only logged, as there is no result to return. A record that survives is met again
// on a later pass, where the refusal count limits the repeats.
asio::awaitable<void> delete_stale_pair_record(std::string udid, Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) {
    trust_log()->warn("could not reach usbmuxd to delete the stale pair record: {}",
                      device_error_text(connection.error()));
    co_return;
  }
  auto deleted =
      co_await with_timeout(clock, kMuxLimit, delete_on(std::move(*connection), std::move(udid)));
  if (!deleted) {
    trust_log()->warn("could not delete the stale pair record: {}",
                      device_error_text(deleted.error()));
  }
}

asio::awaitable<TrustOutcome> pair_device(std::string udid, Clock& clock) {
  JobMessages none;
  co_return co_await trust_flow(std::move(udid), clock, std::move(none));
}

asio::awaitable<TrustOutcome> pair_for_install(state::AppState& state, std::string job_id,
                                               ConnectedDevice device) {
  if (device.connection != "usb") {
    // A phone reached over the network is never asked: its record decides.
    if (device.trustLost) co_return refuse(sentence::kPhoneForgotComputer);
    // Checked after trustLost, so a phone with both flags set is refused.
    if (device.trusted) co_return TrustOutcome{};
    co_return refuse(sentence::kPlugInOnce);
  }
  const auto limit = state::install_step_limit(state::InstallStep::Trust).value_or(200s);
  // Named first: an aggregate temporary inside co_await is destroyed twice by g++ 12.
  JobMessages job{&state, std::move(job_id)};
  // Nothing runs until run_install_step awaits this, so the flow's own deadline starts then, not
  // here. The flow keeps a reference to the clock and a pointer to the state, so both must outlive
  // it.
  auto flow = trust_flow(device.udid, state.clock, std::move(job));
  co_return co_await state::run_install_step<void>(
      state.clock, state::InstallStep::Trust, limit, std::move(flow),
      state.stuck_steps.for_step(state::InstallStep::Trust));
}

}  // namespace zovazizor::devices
