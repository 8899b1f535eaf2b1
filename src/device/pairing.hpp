// Pairing: the phone's owner taps Trust and the phone accepts this computer's
// fresh certificates.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/lockdown.hpp"
#include "device/pairing_file.hpp"

namespace zovazizor::device {

// How long to wait before asking again while the phone shows its Trust question.
inline constexpr std::chrono::seconds kPairRetryInterval{1};

// Runs on a connection without a session. Resends the same Pair request while
// the phone answers that its Trust dialog is pending; the caller's time-out
// ends that loop. The pause between requests is waited on `clock`. Nothing
// is stored here.
asio::awaitable<Result<PairingFile>> lockdown_pair(LockdownConnection& lockdown,
                                                   std::string host_id, std::string system_buid,
                                                   std::optional<std::string> host_name,
                                                   Clock& clock = default_clock());

}  // namespace zovazizor::device
