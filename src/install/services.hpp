// The calls the install pipeline makes outside its own spine: the phone
// connection's, the signing layer's and the pipeline's own stages. Each is
// one member, filled where the program is put together; the pipeline never
// names the subsystem behind a call, so each can be filled (or scripted in a
// test) without touching it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/url.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
#include "base/time_types.hpp"
#include "developer/records.hpp"
#include "devices/records.hpp"
#include "install/records.hpp"
#include "signin/account_tier.hpp"
#include "state/install_steps.hpp"

namespace zovazizor::device {
class DeviceProvider;
}
namespace zovazizor::signing {
struct Sideloader;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::install {

using state::SentenceResult;
using StatePtr = std::shared_ptr<state::AppState>;
// An opened phone: how to reach it, with its pairing file.
using PhoneConnection = std::shared_ptr<device::DeviceProvider>;

// How one download attempt ended.
struct DownloadOutcome {
  enum class Kind : std::uint8_t { Downloaded, RetryableFailure, FinalFailure };
  Kind kind = Kind::Downloaded;
  std::string sentence;  // empty for Downloaded

  static DownloadOutcome downloaded() { return {}; }
  static DownloadOutcome retryable(std::string s) { return {Kind::RetryableFailure, std::move(s)}; }
  static DownloadOutcome final_failure(std::string s) { return {Kind::FinalFailure, std::move(s)}; }
};

// What the install carries from stage to stage. It lives in the install's
// own frame; the stages read and fill it in place.
struct InstallServices;

struct InstallWork {
  const InstallServices* services = nullptr;
  StatePtr state;
  std::string job_id;
  std::filesystem::path work_dir;  // "work/<job id>" in the data folder
  const InstallRequest* request = nullptr;
  devices::ConnectedDevice device;  // replaced when a copy retry finds the phone again
  std::filesystem::path ipa_path;
  std::uint64_t ipa_size = 0;
  // The state's `install_forgets` when the install began.
  std::uint64_t forgets_before = 0;
  // The phone facts read before signing; none when unknown.
  std::optional<std::uint64_t> free_storage_mb;
  std::optional<std::vector<devices::PhoneProfile>> phone_profiles;
  // Filled by the signing stage.
  std::optional<UnpackedApp> app;
  std::string signed_bundle_id;
  std::optional<UtcTime> expires_at;
  std::filesystem::path signed_app_dir;
  // Filled by the copy stage: the phone it copied to, open for the check.
  bool over_wifi = false;
  PhoneConnection phone;
};

using StageRun = std::function<asio::awaitable<SentenceResult<void>>(InstallWork&)>;

// One signing attempt's hold on the Apple session: the session's lock and
// the signer of the signed-in account, both valid until the hold is dropped.
struct AppleSessionHold {
  std::shared_ptr<void> lock;
  std::shared_ptr<signing::Sideloader> sideloader;  // none: signed in without a session
  std::string email;
  // For work that is stuck and abandoned while it holds the session: lets
  // the session's next user in at once, with a session of its own (a copy),
  // while `sideloader` stays alive for the work still using it. Called at
  // most once, on the holder's executor; empty when there is nothing to
  // let go.
  std::function<void()> hand_over;
};

// What the signing stage's progress reporter is given: 0.1 to 0.5.
using SignProgress = std::function<asio::awaitable<void>(float)>;

struct InstallServices {
  // Blocking file work of a job (reading and unpacking the build, removing
  // the work folder). Must outlive every job.
  asio::thread_pool* blocking_pool = nullptr;

  // ---- The phone connection ----
  // A fresh read of the phone list. Empty: the shared state's own reader.
  std::function<asio::awaitable<Result<std::vector<devices::ConnectedDevice>>>(state::AppState&)>
      refresh_devices;
  // One paired phone reached over the Wi-Fi (udid), or the sentence why not.
  std::function<asio::awaitable<SentenceResult<devices::ConnectedDevice>>(StatePtr, std::string)>
      reach_phone_over_wifi;
  // The phone must trust this computer (job id, phone); runs the Trust step
  // itself and sets the job's message to its prompts.
  std::function<asio::awaitable<SentenceResult<void>>(StatePtr, std::string,
                                                      devices::ConnectedDevice)>
      pair_for_install;
  std::function<asio::awaitable<SentenceResult<PhoneConnection>>(StatePtr,
                                                                 devices::ConnectedDevice)>
      open_phone_by_udid;
  // Keeps a phone on the Wi-Fi answering while it is worked on; never fails.
  std::function<asio::awaitable<void>(PhoneConnection)> start_wifi_heartbeat;
  // Free space in whole megabytes (none when the phone gives no number),
  // within the time limit.
  std::function<asio::awaitable<Result<std::optional<std::uint64_t>>>(PhoneConnection,
                                                                      Clock::Duration)>
      read_free_storage;
  std::function<asio::awaitable<Result<std::vector<devices::PhoneProfile>>>(PhoneConnection,
                                                                            Clock::Duration)>
      list_phone_profiles;

  // The phone's Wi-Fi connections switched on within the limit: true when
  // the phone took the switch, false when it kept them off.
  std::function<asio::awaitable<Result<bool>>(PhoneConnection, Clock::Duration)>
      enable_wifi_debugging;
  // ---- The Apple session and developer services ----
  // Holds the Apple session for the caller (a fresh sign-in when `refresh`),
  // or the sentence why not.
  std::function<asio::awaitable<SentenceResult<AppleSessionHold>>(StatePtr, bool refresh)>
      ensure_apple_session;
  // The password saved for the e-mail; none on any error.
  std::function<asio::awaitable<std::optional<std::string>>(std::string email)> load_saved_password;
  std::function<asio::awaitable<Result<developer::DeveloperTeam>>(signing::Sideloader&)> get_team;
  // One developer-services action (such as "listTeams"); the answer.
  std::function<asio::awaitable<Result<plist::Dict>>(signing::Sideloader&, std::string action)>
      send_request;
  // The tier the teams answer gives for the team; none when unknown.
  std::function<std::optional<signin::AccountTier>(const plist::Dict& answer,
                                                   const std::string& team_id)>
      account_tier_from_teams;
  // The tier from every sign (teams list, app-ID maximum, a profile's
  // lifetime in days); none when unknown.
  std::function<std::optional<signin::AccountTier>(
      std::optional<signin::AccountTier> from_teams, bool usage_known,
      std::optional<std::uint64_t> max_app_ids, bool profile_found,
      std::optional<std::int64_t> profile_days)>
      resolve_account_tier;
  std::function<asio::awaitable<Result<developer::ListAppIdsResponse>>(signing::Sideloader&,
                                                                       developer::DeveloperTeam)>
      list_app_ids;
  std::function<asio::awaitable<Status>(signing::Sideloader&, developer::DeveloperTeam,
                                        std::string udid, std::string name)>
      ensure_device_registered;
  // Turns on the capabilities the app lists (app folder, bundle id, name);
  // never fails. The app's files are read and written on the pool given,
  // on the build's budget for its lists (see UnpackedApp).
  std::function<asio::awaitable<void>(signing::Sideloader&, developer::DeveloperTeam,
                                      std::filesystem::path, std::string, std::string,
                                      asio::thread_pool*, std::shared_ptr<plist::ReadBudget>)>
      sync_capabilities;
  // Reads or makes the account's signing key on the pool, ahead of the
  // certificate step of sign_app; never fails (that step reports it).
  std::function<asio::awaitable<void>(signing::Sideloader&, asio::thread_pool*)>
      prepare_signing_key;
  // Registers the app with the team and signs the unpacked folder in place
  // (phone udid, progress); the signed folder.
  // The file work goes to the pool given (the services' blocking pool); the
  // build's lists are read and written on the build's budget.
  std::function<asio::awaitable<Result<std::filesystem::path>>(
      StatePtr, signing::Sideloader&, developer::DeveloperTeam, std::filesystem::path app_dir,
      std::string udid, SignProgress progress, asio::thread_pool* pool,
      std::shared_ptr<plist::ReadBudget> plist_budget)>
      sign_app;

  // ---- The LAN link ----
  // Starts the phone-side app's update server unless it runs; never fails.
  std::function<void(StatePtr)> start_lan_server;

  // ---- The pipeline's own stages ----
  // The target phone (the request's udid, or the one phone found) within
  // the FindPhone limit, through these services' phone calls.
  std::function<asio::awaitable<SentenceResult<devices::ConnectedDevice>>(
      const InstallServices&, StatePtr, std::optional<std::string>, Clock::Duration)>
      find_target_iphone;
  // One download attempt (these services, job id, checked address,
  // destination).
  std::function<asio::awaitable<DownloadOutcome>(const InstallServices&, StatePtr, std::string,
                                                 boost::urls::url, std::filesystem::path)>
      download_ipa;
  // The download's user agent (the program's), and extra trusted roots
  // (PEM) for the download client only; none by default.
  std::string download_user_agent;
  std::string download_ca_pem;
  // The app's minimum iOS version; blocking, never fails, and ended
  // part-way (none) once the stop is asked (the Sign step cut short).
  std::function<std::optional<std::string>(const std::filesystem::path& ipa, std::stop_token)>
      read_ipa_info;
  // Unpacks the build into the work folder (ipa, work folder, requested
  // identifier); blocking, and ended part-way once the stop is asked (the
  // Sign step cut short).
  std::function<SentenceResult<UnpackedApp>(const std::filesystem::path&,
                                            const std::filesystem::path&,
                                            const std::optional<std::string>&, std::stop_token)>
      unpack_ipa;
  // Unpacks and signs: fills app, signed_bundle_id, expires_at and
  // signed_app_dir.
  StageRun run_signing_stage;
  // Copies the signed app to the phone and installs it; fills over_wifi.
  StageRun run_copy_stage;
  // Checks the app is on the phone and records the install; fills the
  // job's expiry.
  StageRun run_check_stage;
};

}  // namespace zovazizor::install
