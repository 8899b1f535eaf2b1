#include "state/app_state.hpp"

#include "base/log.hpp"
#include "state/installs.hpp"
#include "state/json_files.hpp"
#include "state/wireless.hpp"

namespace zovazizor::state {

AppState::AppState(std::filesystem::path dir, asio::any_io_executor ex,
                   platform::KeyringLanePtr lane, Clock& clk)
    : data_dir(std::move(dir)),
      executor(ex),
      keyring(std::move(lane)),
      clock(clk),
      wifi_sightings(
          std::make_shared<Locked<std::unordered_map<std::string, network::WifiSighting>>>()),
      changed(ex),
      updater_wake(ex),
      checkup(ex) {}

std::shared_ptr<AppState> load_state(const std::filesystem::path& data_dir,
                                     asio::any_io_executor executor,
                                     const platform::SecretStorePtr& secrets, Clock& clock) {
  return load_state(data_dir, std::move(executor), platform::keyring_lane_for(secrets), clock);
}

std::shared_ptr<AppState> load_state(const std::filesystem::path& data_dir,
                                     asio::any_io_executor executor,
                                     platform::KeyringLanePtr keyring, Clock& clock) {
  auto installs =
      load_record<std::vector<InstallRecord>>(data_dir, kInstallsFile, installs_from_json);
  auto wireless = load_record<Wireless>(data_dir, kWirelessFile, wireless_from_json);

  // Launcher secrets live in the credential store, which may sit behind an
  // unlock prompt for as long as nobody answers it: nothing is asked here.
  // `settle_launcher_secrets` reads them later, off the caller's thread. One
  // still in the file (from an older version) stays in memory until then.
  if (wireless) {
    for (auto& d : wireless->devices)
      if (!d.launcherSecret) d.secretUnread = true;
  }

  auto state = std::make_shared<AppState>(data_dir, std::move(executor), std::move(keyring), clock);
  state->keyring->keep_pending_in(data_dir / platform::kPendingRemovalsFile);
  state->installs.set(installs.value_or(std::vector<InstallRecord>{}));
  state->wireless.set(wireless.value_or(Wireless{}));
  return state;
}

void stop_wifi_collector(AppState& state) {
  std::jthread collector;
  state.wifi_browsing.with([&](bool& started) {
    started = true;
    collector = std::move(state.wifi_collector);
  });
  // Joined outside the lock: the thread never takes it, but a browse start
  // waiting on it need not wait for the join.
  if (collector.joinable()) {
    collector.request_stop();
    collector.join();
  }
}

void save_state_files(AppState& state) {
  namespace fs = std::filesystem;
  std::error_code ec;
  state.installs.with([&](const std::vector<InstallRecord>& list) {
    if (list.empty() && !fs::exists(state.data_dir / kInstallsFile, ec)) return;
    if (auto saved = save_installs(state.data_dir, list); !saved)
      log::module("state")->warn("could not save the install list: {}", saved.error().one_line());
  });
  // The list's own save, in its file turn: a save still running when quit
  // came cannot land after this one.
  const bool nothing = state.wireless.with([](const Wireless& w) { return w == Wireless{}; });
  if (!nothing || fs::exists(state.data_dir / kWirelessFile, ec)) save_wireless(state);
}

void set_api_error(AppState& state, std::optional<std::string> sentence) {
  state.api_error.set(std::move(sentence));
}

}  // namespace zovazizor::state
