// The phone-side Tolvo app learns its phone, its LAN secret and this
// computer's companion id from its own Info.plist, written before signing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devices/records.hpp"
#include "install/records.hpp"
#include "state/install_steps.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::install {

using state::SentenceResult;

// The bundle identifier that is stamped; its extensions and variants are not.
inline constexpr std::string_view kTolvoAppBundleId = "one.tolvo.ios";

// 32 bytes of the system's random source as 64 lowercase hex digits; none
// when the source fails.
std::optional<std::string> random_launcher_secret();

// The phone's launcher secret: the one its wireless record holds, else a new
// one from `make`. A new secret counts only once the credential store took
// it (the file never holds it, so one the store refused would be forgotten
// at the next start while the phone keeps it). None: no secret. The keyring
// is waited for in its lane.
asio::awaitable<std::optional<std::string>> prepare_launcher_secret(
    state::AppState& state, std::string udid, std::string name,
    std::function<std::optional<std::string>()> make = random_launcher_secret);

// Writes the three keys into the app's Info.plist (sibling and rename).
SentenceResult<void> stamp_tolvo_app_plist(const std::filesystem::path& app_dir,
                                           std::string_view udid, std::string_view secret,
                                           std::string_view companion_id);

// For exactly the Tolvo app: prepares the secret and the companion id and
// stamps the unpacked bundle; any other app is left alone. The files are
// written on the state's pool when it has one.
asio::awaitable<SentenceResult<void>> stamp_tolvo_app(
    state::AppState& state, UnpackedApp app, devices::ConnectedDevice phone,
    std::function<std::optional<std::string>()> make = random_launcher_secret);

}  // namespace zovazizor::install
