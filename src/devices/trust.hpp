// Making a phone on the cable trust this computer, and keeping the pair
// record with the multiplexer so that later sessions need no question.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "devices/records.hpp"
#include "state/install_steps.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::devices {

// The whole attempt: starting and answering the Trust request.
inline constexpr std::chrono::seconds kTrustDeadline{180};
inline constexpr std::chrono::seconds kPairRecordCheckLimit{8};
inline constexpr std::chrono::seconds kLockdownConnectLimit{8};
// Before starting again after a list failure or a locked phone.
inline constexpr std::chrono::seconds kTrustRetryPause{2};
inline constexpr std::string_view kTrustHostName = "Tolvo Zovazedez";

// The install job's messages while the phone is asked.
inline constexpr std::string_view kTapTrustMessage =
    "Unlock your iPhone, tap Trust, and enter your passcode.";
inline constexpr std::string_view kUnlockToAskMessage =
    "Unlock your iPhone so it can ask whether to trust this computer.";

// Success, or the person's sentence.
using TrustOutcome = state::SentenceResult<void>;

// The window's "pair_device" command: the phone on the cable trusts this
// computer when it ends well.
asio::awaitable<TrustOutcome> pair_device(std::string udid, Clock& clock = default_clock());

// The install pipeline's Trust step: a phone not on the cable is judged by
// its record; one on the cable goes through the flow within the step's
// 200 s, with the job's message following it.
asio::awaitable<TrustOutcome> pair_for_install(state::AppState& state, std::string job_id,
                                               ConnectedDevice device);

// Asks the multiplexer to forget its pair record for the phone; failures are
// only logged.
asio::awaitable<void> delete_stale_pair_record(std::string udid, Clock& clock = default_clock());

}  // namespace zovazizor::devices
