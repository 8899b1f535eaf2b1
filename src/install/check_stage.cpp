/*
 * Confirms that a copied app really is on the phone and, once it is, records the install. The
 * phone's app list is asked through check_presence, and judge_presence turns the answer into a
 * refusal or a pass. A refusal fails the job. A pass first updates the phone's details, the job's
 * expiry and the install record, and then runs the extra steps: trusting the signer, switching on
 * Wi-Fi connections and starting the LAN server. Those steps cannot fail the install. The stage
 * needs the unpacked app and an open phone connection, and lets go of the connection on both
 * paths.
 */
#include "install/check_stage.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "device/services.hpp"
#include "install/pipeline.hpp"
#include "install/stage_util.hpp"
#include "signing/codesign/provisioning_profile.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLookupPause = 2s;
constexpr auto kAmfiLimit = 8s;
constexpr auto kWifiSwitchLimit = 15s;

auto check_stage_log() {
  return log::module("install");
}

// Reads and decodes the file anew at each call. A missing, unreadable or undecodable profile gives
// an empty result without a log line.
std::optional<signing::DecodedProfile> embedded_profile(const fs::path& app_dir) {
  auto bytes = read_file(app_dir / "embedded.mobileprovision");
  if (!bytes) return std::nullopt;
  auto decoded = signing::decode_provisioning_profile(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Up to two lookups, the second 2 seconds after the first.
asio::awaitable<AppPresence> check_presence(PhoneConnection phone, std::string bundle_id,
                                            Clock& clock) {
  auto installer = co_await device::connect_installation_proxy(*phone);
  if (!installer) {
    check_stage_log()->warn("could not open the iPhone's app list: {}",
                            log::cut(installer.error().one_line()));
    co_return AppPresence{};
  }
  // The second lookup replaces the first one's answer: Missing followed by a failed lookup ends as
  // the default answer, not as Missing. Finding the app in either round returns at once.
  AppPresence answer;
  for (int lookup = 0; lookup < 2; ++lookup) {
    if (lookup > 0) co_await clock.sleep_for(kLookupPause);
    std::vector<std::string> ids{bundle_id};
    auto listed =
        co_await device::installation_proxy_lookup(*installer, std::nullopt, std::move(ids));
    if (!listed) {
      check_stage_log()->warn("could not look the app up on the iPhone: {}",
                              log::cut(listed.error().one_line()));
      answer = AppPresence{};
      continue;
    }
    auto it = listed->find(bundle_id);
    if (it == listed->end()) {
      answer = AppPresence{AppPresence::Kind::Missing, std::nullopt};
      continue;
    }
    // The version stays empty when the entry is no dictionary or has no CFBundleVersion.
    // judge_presence then refuses it if the build has a version to compare.
    AppPresence on{AppPresence::Kind::OnPhone, std::nullopt};
    if (const plist::Dict* info = it->second.dict())
      if (const std::string* v = info->get_string("CFBundleVersion")) on.version = *v;
    co_return on;
  }
  co_return answer;
}

// Step 5: best effort, within 8 seconds; only log lines come of it.
asio::awaitable<void> trust_signer(PhoneConnection phone, std::string uuid, Clock& clock) {
  // The phone and the id are parameters, not captures: a coroutine's frame owns its parameters,
  // while captures live in the lambda object.
  auto ask = [](PhoneConnection p, std::string id) -> asio::awaitable<Result<bool>> {
    auto amfi = co_await device::connect_amfi(*p);
    if (!amfi) co_return fail(std::move(amfi).error());
    co_return co_await device::amfi_trust_app_signer(*amfi, std::move(id));
  };
  // The answer has two layers: the outer one is empty when the time ran out, and the inner one
  // holds either the service's error or the phone's status.
  auto asked = co_await state::run_until(clock, clock.steady_now() + kAmfiLimit,
                                         ask(std::move(phone), std::move(uuid)));
  if (!asked) {
    check_stage_log()->info(
        "the iPhone did not trust the app's signer by itself (AMFI action 4): {}",
        "Operation Timeout");
  } else if (!*asked) {
    check_stage_log()->info(
        "the iPhone did not trust the app's signer by itself (AMFI action 4): {}",
        asked->error().one_line());
  } else {
    check_stage_log()->info("asked the iPhone to trust the app's signer (AMFI action 4): status {}",
                            **asked);
  }
}

}  // namespace

// Wording for the log: version 42 gives OnPhone(Some("42")), and an app without a readable version
// gives OnPhone(None).
std::string presence_text(const AppPresence& presence) {
  switch (presence.kind) {
    case AppPresence::Kind::OnPhone:
      return presence.version ? "OnPhone(Some(\"" + *presence.version + "\"))" : "OnPhone(None)";
    case AppPresence::Kind::Missing:
      return "Missing";
    case AppPresence::Kind::Unchecked:
      break;
  }
  return "Unchecked";
}

// An empty result means the install is accepted; otherwise it is the sentence for the person.
std::optional<std::string> judge_presence(const AppPresence& presence,
                                          const std::optional<std::string>& expected_version) {
  switch (presence.kind) {
    case AppPresence::Kind::OnPhone:
      // Versions are compared as text for equality, not order: with 12 expected, both 11 and 13
      // are refused. A build without a version passes as soon as the app is listed.
      if (!expected_version || presence.version == expected_version) return std::nullopt;
      return std::string(state::sentence::kOlderVersionStill);
    case AppPresence::Kind::Missing:
      return std::string(state::sentence::kAppNotKept);
    case AppPresence::Kind::Unchecked:
      break;
  }
  return std::string(state::sentence::kInstallUnchecked);
}

// Empty when there is no usable profile, or when ExpirationDate is missing or not a date.
std::optional<UtcTime> read_profile_expiry(const fs::path& app_dir) {
  auto profile = embedded_profile(app_dir);
  if (!profile) return std::nullopt;
  const plist::Value* expires = profile->plist.find("ExpirationDate");
  if (!expires || !expires->date()) return std::nullopt;
  return expires->date()->time();
}

std::optional<std::string> read_profile_uuid(const fs::path& app_dir) {
  auto profile = embedded_profile(app_dir);
  if (!profile) return std::nullopt;
  const std::string* uuid = profile->plist.get_string("UUID");
  if (!uuid) return std::nullopt;
  return *uuid;
}

asio::awaitable<SentenceResult<void>> run_check_stage(InstallWork& work) {
  const InstallServices& svc = *work.services;
  state::AppState& st = *work.state;
  const InstallRequest& request = *work.request;
  // Both are dereferenced below, so a stage run out of order ends here with a general sentence.
  if (!work.app || !work.phone) {
    check_stage_log()->error("the install cannot be checked: no app or no open phone");
    co_return std::unexpected(std::string(state::sentence::kSomethingWentWrong));
  }
  const UnpackedApp& app = *work.app;
  // The phone lists the app under the identifier it was signed with, which may differ from the
  // build's own. The build's is used only when no signed one was set.
  const std::string expected_id =
      !work.signed_bundle_id.empty() ? work.signed_bundle_id : app.bundle_id;
  const std::optional<std::string> expected_version = app.version;

  auto check = check_presence(work.phone, expected_id, st.clock);
  auto checked = co_await state::with_check_timeout(st.clock, std::move(check));
  // A check that timed out gives the same default answer as a connection that could not be opened,
  // so judge_presence handles both alike.
  const AppPresence presence = checked.value_or(AppPresence{});
  if (auto refused = judge_presence(presence, expected_version)) {
    check_stage_log()->warn(
        "the copy finished but the iPhone's app list says {} (expected build {})",
        presence_text(presence),
        expected_version ? "Some(\"" + *expected_version + "\")" : std::string("None"));
    // Released before the job is marked as failed, so this work no longer holds the connection by
    // then.
    work.phone.reset();
    co_return std::unexpected(
        state::fail_job_with(st, work.job_id, state::problem_code::kNotOnPhone, *refused));
  }

  // The phone's details now hold the app as installed, in every part a view
  // or the check-up reads: a flag left from before the reinstall would show
  // the app as removed, and mark its new record absent.
  auto details = state::phone_details_for(st, work.device.udid).value_or(devices::PhoneDetails{});
  // Older entries go first, so a reinstall leaves one entry for the identifier, with the version
  // the phone has just reported.
  std::erase_if(details.ownApps,
                [&](const devices::InstalledApp& a) { return a.bundleId == expected_id; });
  devices::InstalledApp installed;
  installed.bundleId = expected_id;
  installed.version = presence.version;
  details.ownApps.push_back(std::move(installed));
  details.onPhone[expected_id] = true;
  details.seenApps.insert(expected_id);
  state::store_phone_details(st, work.device.udid, std::move(details));
  state::hold_phone_details(st, work.device.udid);

  // Recorded the moment the phone holds the app: the steps below may wait
  // for many seconds, and a quit (or a kill) meanwhile must not leave an app
  // on the phone that no record keeps signed.
  const UtcTime expires = work.expires_at.value_or(st.clock.system_now() + std::chrono::days(7));
  // When no expiry was set earlier, seven days from now is used. The job and the install record
  // get the same value.
  state::set_job_expires_at(st, work.job_id, expires);

  // A view into the request's name, copied only if something is left after trimming. A name of
  // blanks alone falls back to the build's own.
  const std::string_view requested_name = text::trim(request.app_name);
  keep_build(
      work,
      state::InstallRecord{
          .bundleId = app.bundle_id,
          .signedBundleId = work.signed_bundle_id.empty() ? app.bundle_id : work.signed_bundle_id,
          .appName = requested_name.empty() ? app.app_name : std::string(requested_name),
          .udid = work.device.udid,
          .deviceName = work.device.name,
          .installedAt = st.clock.system_now(),
          .expiresAt = expires,
          .ipaUrl = request.ipa_url,
          .ipaPath = work.ipa_path,
          .absentAt = std::nullopt});

  // Runs only when the setting allows it. Without a UUID in the signed app's profile the step is
  // skipped silently, and trust_signer returns nothing that could turn the install into a failure.
  if (state::load_settings(st.data_dir).amfi_trust_signer()) {
    if (auto uuid = read_profile_uuid(work.signed_app_dir))
      co_await trust_signer(work.phone, *uuid, st.clock);
  }

  // Skipped for an install that already came over Wi-Fi.
  if (!work.over_wifi) {
    // Stands as the answer when no switch function was supplied, so that case takes the same
    // warning path as a failed call.
    Result<bool> switched = fail_msg("no Wi-Fi switch in this build");
    if (svc.enable_wifi_debugging)
      switched = co_await svc.enable_wifi_debugging(work.phone, kWifiSwitchLimit);
    if (!switched) {
      check_stage_log()->warn("could not turn on Wi-Fi connections: {}",
                              log::cut(switched.error().one_line()));
    } else if (!*switched) {
      check_stage_log()->info("the iPhone kept Wi-Fi connections off");
    }
    // The Wi-Fi list's save syncs the file: off the job's strand.
    auto note = [&st, udid = work.device.udid, name = work.device.name,
                 enabled = switched && *switched] {
      // True only when the call succeeded and the phone answered yes. In the other cases the phone
      // is still noted, but not as enabled.
      if (enabled)
        state::enable_wifi_device(st, udid, name);
      else
        state::note_wifi_device(st, udid, name);
    };
    // Awaited before going on, so the state the closure refers to is still there while it runs.
    co_await blocking(svc, std::move(note));
  }

  // Compared with the build's own identifier, because the signed one may differ from it.
  if (app.bundle_id == "one.tolvo.ios" && svc.start_lan_server) svc.start_lan_server(work.state);

  // Kept until here because the signer request and the Wi-Fi switch both need the open connection.
  work.phone.reset();
  co_return SentenceResult<void>{};
}

}  // namespace zovazizor::install
