// The one shared in-memory state of the program.
//
// A record of independent parts, each behind its own lock (or itself a signal
// or a once-created value). A blocking lock is held only to copy or change its
// part, never across a wait; the three async locks are the only ones held
// across waits. Built once at start by `load_state` and never replaced.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/locked.hpp"
#include "base/time_types.hpp"
#include "device/provider.hpp"
#include "devices/records.hpp"
#include "install/records.hpp"
#include "network/records.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/secret_store.hpp"
#include "service/records.hpp"
#include "signin/sign_in_answer.hpp"
#include "state/install_steps.hpp"
#include "state/installs.hpp"
#include "state/records.hpp"
#include "state/wireless.hpp"

namespace zovazizor::signin {
struct AppleSession;
struct AppleEndpoints;
}  // namespace zovazizor::signin
namespace zovazizor::network {
class MdnsDaemon;
}

namespace zovazizor::state {

class AppState;

// Per e-mail: whether the credential store holds its password (as last
// answered) and whether a read of it is under way, since when.
struct SavedPasswordCheck {
  std::optional<bool> known;
  bool asking = false;
  std::chrono::steady_clock::time_point asked_at{};
  std::uint64_t answers = 0;
};
struct SavedPasswordChecks {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, SavedPasswordCheck> by_email;
};

// The LAN server's slots.
struct LanStatus {
  Locked<std::optional<std::string>> problem;
  Locked<network::NonceCache> nonces;
  network::NonceSaves nonce_saves;
  Locked<std::optional<std::uint16_t>> port;
  std::atomic<bool> started{false};
};

// The check-up task's caches.
struct CheckupState {
  explicit CheckupState(asio::any_io_executor ex) : nudge(std::move(ex)) {}
  Signal nudge;
  Locked<std::optional<MonoTime>> active_until;
  // The computer as the last active pass saw it; none before.
  Locked<std::optional<devices::ComputerSnapshot>> computer;
  Locked<devices::ProbeTargets> probe_targets;
  Locked<std::unordered_map<std::string, devices::PhoneDetails>> details;
  Locked<devices::AppleAccountCheck> apple;
  Locked<std::unordered_map<std::string, MonoTime>> recent_installs;
  Locked<std::unordered_set<std::string>> seen_phones;
  Locked<std::optional<MonoTime>> last_background_read;
  std::atomic<bool> crash_reports_requested{false};
};

// A phone asked to show its Developer Mode switch during its stay on the
// cable, and whether it confirmed.
struct RevealAttempt {
  bool revealed = false;
  std::string name;
};

// A phone that left the cable after confirming the request: taken to be
// restarting with Developer Mode on.
struct RestartingPhone {
  MonoTime since{};
  std::string name;
};

// Both keyed by the exact udid. Lock order: `restarting_phones` first.
struct DevModeState {
  Locked<std::map<std::string, RestartingPhone>> restarting_phones;
  Locked<std::map<std::string, RevealAttempt>> reveal_attempts;
};

// How far the mDNS daemon's creation got.
enum class MdnsCreation : std::uint8_t { NotYet, Running, Failed };

// A one-shot sender that hands one answer to a sign-in waiting for a code;
// true when that sign-in was still waiting for it. Dropping the last copy
// without sending tells the waiting side that no answer will come.
using CodePromptSender = std::function<bool(signin::SignInAnswer)>;

// Work that lower layers hand upward, filled in at start-up (the state itself
// knows nothing of the subsystems above it). Every slot may be empty; the
// callers say what an empty slot means.
struct StateHooks {
  // Where the state's own blocking work runs (the Wi-Fi list's saves, with
  // their syncs, for a reader on an io thread). Empty: on the caller's thread.
  asio::thread_pool* blocking_pool = nullptr;

  // Starts the browse for phones on the Wi-Fi if it is not running.
  std::function<void()> browse_wifi_phones;

  // The device reader: the multiplexer's phones with every phone's values,
  // in the order it built them. Must honour per-operation cancellation (the
  // phone-list reader cancels it at its time bound). Empty: every read fails.
  std::function<asio::awaitable<Result<std::vector<devices::ConnectedDevice>>>(AppState&)>
      refresh_devices;
  // True until the multiplexer route is first decided; the phone list is
  // then empty without a read. Empty: never pending.
  std::function<bool()> mux_route_pending;
  // The install task of a job (id, the shared state, the request). It ends
  // the job itself. Empty: a new job fails at once.
  std::function<asio::awaitable<void>(std::string, std::shared_ptr<AppState>,
                                      install::InstallRequest)>
      run_install_job;

  // Producers the window's snapshot reads. Empty slots give the value a
  // producer gives before it has learned anything.
  std::function<devices::UsbReport()> detect_usb;
  std::function<network::ComputerStatus()> computer_status;
  std::function<std::optional<std::string>()> cached_wifi_name;
  // Reaches a paired phone over the Wi-Fi (udid, the state, whether the ARP
  // table may be consulted) and reads its record. Empty: no phone is reached
  // that way (the phone list adds no Wi-Fi phones).
  std::function<asio::awaitable<std::expected<devices::ConnectedDevice, network::WifiReachFailure>>(
      std::string, AppState&, bool)>
      reach_phone_on_wifi;
  // Turns on a phone's Wi-Fi connections through the given provider; true
  // when they are on afterwards. Empty: the phone list never tries.
  std::function<asio::awaitable<Result<bool>>(const device::DeviceProvider&)> enable_wifi_debugging;

  // Phones restarting after the Developer Mode switch (entries older than
  // 150 seconds dropped).
  std::function<std::vector<devices::RestartingDevice>(AppState&)> collect_restarting_devices;
  std::function<std::optional<Problem>(AppState&)> current_problem;

  // The web service's base address and a new client for it (each task
  // builds its own). Empty: the built-in ones.
  std::function<std::string()> api_base;
  std::function<std::optional<http::Client>()> http_client;
  // The check-up's calls to Apple with a stored session (the caller holds the
  // Apple session lock): the chosen team, the team list, the team's app IDs
  // and its development certificates. Empty: the Apple ID step is skipped,
  // as when nobody is signed in.
  std::function<asio::awaitable<Result<devices::AppleCheckupAnswers>>(
      std::shared_ptr<signin::AppleSession>)>
      apple_checkup_calls;
  // The Wi-Fi network's name as read now. Empty: the last name read.
  std::function<asio::awaitable<std::optional<std::string>>(AppState&)> read_wifi_name;

  // The computer's network facts the check-up reads. Empty: no answer from
  // the probe, no VPN, no local-network word, no subnets.
  std::function<asio::awaitable<bool>(const http::Client&, std::string url)> probe_url;
  std::function<bool()> vpn_active;
  std::function<std::optional<std::string>(AppState&)> read_reach_state;
  std::function<std::vector<std::string>()> hashed_subnets;
};

class AppState {
 public:
  AppState(std::filesystem::path data_dir, asio::any_io_executor executor,
           platform::KeyringLanePtr keyring, Clock& clock);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const asio::any_io_executor executor;
  // Every call to the credential store goes through this lane (shared with
  // the rest of the program over the same store).
  const platform::KeyringLanePtr keyring;
  Clock& clock;

  std::shared_ptr<Locked<std::unordered_map<std::string, network::WifiSighting>>> wifi_sightings;
  // True once the Wi-Fi browse started, or once its collector was stopped
  // (no browse starts after that).
  Locked<bool> wifi_browsing{false};
  // The browse's "wifi-iphones" thread; set under `wifi_browsing`'s lock.
  // Its work never blocks beyond its queue, which a stop request ends, so
  // the join (at stop_wifi_collector, else at the state's end) is short.
  std::jthread wifi_collector;
  // "ok" once a Wi-Fi reach got an answer or a refusal; never cleared.
  Locked<std::optional<std::string>> reach_state;

  AsyncMutex apple_session_lock;
  // Guarded by `apple_session_lock`.
  std::shared_ptr<signin::AppleSession> apple_session;
  // When an install last signed in with the password after a refusal that
  // a fresh sign-in might cure: such sign-ins are spaced hours apart, hours
  // a suspend counts in.
  Locked<std::optional<Clock::BootTime>> last_forced_sign_in;
  // Counts the sign-outs. Work that signs in reads it when it begins and
  // keeps nothing it got once it has changed: a sign-out is never undone by
  // work that began before it.
  std::atomic<std::uint64_t> sign_outs{0};
  // Counts the presses of "stop retrying": the sign-in keeper, which reads
  // it when it begins, sends the password no more once it has changed.
  std::atomic<std::uint64_t> sign_in_stops{0};
  // The password writes sign-ins have queued, per Apple ID: a write that was
  // not answered in time is removed after it only when no later one of the
  // same Apple ID was queued after it (whose answer then stands).
  Locked<std::unordered_map<std::string, std::uint64_t>> password_writes;
  // Where Apple's services and the anisette servers are; Apple's own when
  // null (tests and probes point it at simulated ones).
  Locked<std::shared_ptr<const signin::AppleEndpoints>> apple_endpoints;

  Locked<SignInStatus> sign_in;
  // What the credential store last said of each remembered Apple ID's
  // password, and the reads of it under way (see `has_saved_password`).
  // Shared with those reads, which may outlive the state.
  std::shared_ptr<SavedPasswordChecks> saved_passwords = std::make_shared<SavedPasswordChecks>();
  Locked<std::optional<CodePromptSender>> code_prompt;
  Locked<std::unordered_map<std::string, Job>> jobs;
  Locked<std::vector<InstallRecord>> installs;
  // The kept builds that running installs sign (see `hold_build`).
  // Lock order: `installs` first.
  Locked<std::vector<std::filesystem::path>> held_builds;
  // Counts the records forgotten; for each app on a phone forgotten (bundle
  // id, a newline, udid), the count its forgetting made. An install that
  // began before it keeps no record of that app (see `keep_install`).
  // Lock order: `installs` first.
  std::atomic<std::uint64_t> install_forgets{0};
  Locked<std::unordered_map<std::string, std::uint64_t>> forgotten_installs;
  AsyncMutex install_gate;
  // Where a step of the install holding the gate reports that it is stuck.
  StuckSteps stuck_steps;
  Locked<std::optional<std::string>> api_error;
  Locked<std::optional<std::pair<MonoTime, PhoneList>>> phone_cache;
  AsyncMutex phone_read;
  Signal changed;
  Locked<Wireless> wireless;

  // The mDNS daemon, created once on first use (or the failure to create it).
  std::once_flag mdns_once;
  std::shared_ptr<network::MdnsDaemon> mdns;
  std::optional<std::string> mdns_error;
  // Stored by the creator after `mdns` or `mdns_error` is written: the one
  // part of it other threads may read without the once flag.
  std::atomic<MdnsCreation> mdns_creation{MdnsCreation::NotYet};

  LanStatus lan;
  Locked<SupportInstall> support_install;
  Locked<service::UpdaterStatus> updater;
  Signal updater_wake;
  DevModeState devmode;
  Locked<std::unordered_set<std::string>> usb_handled;
  Locked<std::optional<OpenRequest>> opening;
  CheckupState checkup;
  Locked<service::Library> library;
  Locked<std::unordered_map<std::string, service::TolvoAppStatus>> tolvo_app;
  // When the phone-list refresh last failed to look for the Tolvo app, per udid.
  Locked<std::unordered_map<std::string, MonoTime>> tolvo_app_failed;
  Locked<ConnectStatus> connect;

  Locked<StateHooks> hooks;
};

// Builds the state from the data folder: the install records and the Wi-Fi
// pairings from their files (defaults when missing or unparsable), every
// other part at its start value. The credential store is not asked: the
// launcher secrets it holds are read by `settle_launcher_secrets`; the
// keyring's lane takes up the removals an earlier run left pending. Writes
// nothing and never fails.
std::shared_ptr<AppState> load_state(const std::filesystem::path& data_dir,
                                     asio::any_io_executor executor,
                                     platform::KeyringLanePtr keyring,
                                     Clock& clock = default_clock());
// The same over the lane the program shares for `secrets`.
std::shared_ptr<AppState> load_state(const std::filesystem::path& data_dir,
                                     asio::any_io_executor executor,
                                     const platform::SecretStorePtr& secrets,
                                     Clock& clock = default_clock());

// Writes the install records and the Wi-Fi pairings from memory to their
// files once more, as the program ends: a save that failed during the run
// gets its last chance. Files only: the store is not asked anything, and a
// launcher secret stays in the Wi-Fi list's file only when the file holds it
// already. A record still at its start value writes no new file.
void save_state_files(AppState& state);

// Stops the Wi-Fi browse's collector and waits for it, as the program ends
// (before the runtime and the state go); no collector starts after it.
void stop_wifi_collector(AppState& state);

// Why the loopback API could not start; absent clears it.
void set_api_error(AppState& state, std::optional<std::string> sentence);

}  // namespace zovazizor::state
