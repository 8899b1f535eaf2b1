// Choosing the phone an install goes to.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "install/services.hpp"

namespace zovazizor::install {

// The phone the request names (compared byte for byte), else the one phone
// there is; a phone reached only over the Wi-Fi when the list has none.
// Runs as the FindPhone step under `limit`.
asio::awaitable<SentenceResult<devices::ConnectedDevice>> find_target_iphone(
    const InstallServices& services, StatePtr state, std::optional<std::string> udid,
    Clock::Duration limit);

// A fresh read of the phone list: the services' reader, else the shared
// state's own.
asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> refresh_devices(
    const InstallServices& services, state::AppState& state);

}  // namespace zovazizor::install
