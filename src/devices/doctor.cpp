/*
 * Runs the periodic check-up and picks the one problem to report. A pass refreshes connectivity,
 * reads or refreshes the trusted phones and then asks Apple; the connectivity and Apple steps run
 * only while the check-up is active. Results go into the shared state through its store functions,
 * whose answers are or-ed into the pass's result, and the endless loop turns that into the change
 * signal. The install gate and the Apple session lock are tried, not waited for, so a pass leaves
 * out work another task is holding up. current_problem does no reading of its own and works from
 * what is already stored.
 */
#include "devices/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "devices/computer.hpp"
#include "devices/mux_supervisor.hpp"
#include "devices/phone.hpp"
#include "devices/session.hpp"
#include "install/app_id_usage.hpp"
#include "signin/account_tier.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "state/app_state.hpp"
#include "state/installs.hpp"
#include "state/phones.hpp"
#include "state/problem_codes.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {

// Each status is a separate copy, so the parts may come from slightly different moments. The
// install records and phone details are fetched only when the earlier checks found nothing.
std::optional<state::Problem> current_problem(state::AppState& state) {
  const auto updater = state::clone_updater_status(state);
  const auto sign_in = state::sign_in_status(state);

  if (updater.problem)
    return state::Problem{*updater.problem, std::string(state::problem_code_for(*updater.problem)),
                          std::nullopt};
  if (updater.renewalProblem) {
    // "Zovazedez couldn't renew {}. {}": the failure's own sentence follows
    // the first ". " and carries the code.
    const std::string& r = *updater.renewalProblem;
    // With "Zovazedez couldn't renew Notes. No connection." the cut lands after "Notes", and the
    // code is looked up for "No connection." alone. Without a ". " the code is "unknown" and the
    // full text is still shown.
    const auto cut = r.find(". ");
    std::string code =
        cut == std::string::npos
            ? std::string("unknown")
            : std::string(state::problem_code_for(std::string_view(r).substr(cut + 2)));
    return state::Problem{r, std::move(code), std::nullopt};
  }
  if (sign_in.state == state::sign_in_word::kFailed && sign_in.message) {
    const auto topic = state::help_topic_for(*sign_in.message);
    // The general code stands unless the sentence's help topic is one of the three below. A topic
    // has a single value, so at most one of them replaces it.
    std::string code = "appleSignInFailed";
    if (topic == state::help_topic::kAppleTerms) code = "appleTerms";
    if (topic == state::help_topic::kNoInternet) code = "computerOffline";
    if (topic == state::help_topic::kApple) code = "appleDown";
    return state::Problem{*sign_in.message, std::move(code), std::nullopt};
  }
  if (auto mux = mux_supervisor_state().sentence())
    return state::Problem{*mux, "windowsDriver", std::nullopt};

  const auto records = state.installs.get();
  const auto details = state.checkup.details.get();
  for (const auto& [udid, phone] : details) {
    // The return inside this loop means that only the first missing app found is reported, even
    // when several phones or apps are affected.
    for (const auto& id : state::device_install_set(records, udid, phone)) {
      // The name comes from the first record that matches both the phone and the signed bundle id.
      // The name stays empty when no record matches, and an empty or blank one becomes "Your app"
      // below.
      std::string name;
      for (const auto& r : records) {
        if (state::same_id(r.udid, udid) && r.signedBundleId == id) {
          name = r.appName;
          break;
        }
      }
      std::string label(text::trim(name));
      if (label.empty()) label = "Your app";
      return state::Problem{fmt::format(fmt::runtime(state::sentence::kAppRemoved), label),
                            "appRemoved", std::string("iphone")};
    }
  }
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPassWait = 3s;
constexpr auto kSharedListAge = 10s;
// Age at which a phone's last full read is due again while the check-up is active. Outside that
// time the two background periods below apply.
constexpr auto kActiveReadAge = 60s;
constexpr auto kBackground = 300s;
constexpr auto kBackgroundAfterInstall = 60s;
// Counted for each phone on its own: three phones that do not answer can hold one pass for about
// 135 s.
constexpr auto kPhoneLimit = 45s;
constexpr auto kAppleEvery = 600s;
constexpr auto kAppleLimit = 40s;

auto doctor_log() {
  return log::module("checkup");
}

// Full runs read_phone_details, Light runs light_refresh, and None skips the phone for this pass.
enum class Work { None, Full, Light };

// A phone's details from a full read or a light refresh, or why not.
using Outcome = std::expected<PhoneDetails, std::string>;

// Starts from the stored record and renews only the own-app lookup, so everything else from the
// last full read is kept. Either error return leaves the stored record untouched, because storing
// is the caller's job. The phone is taken by value so that the coroutine owns it across its
// suspensions.
asio::awaitable<Outcome> light_refresh(state::AppState& state, ConnectedDevice phone) {
  auto provider = co_await open_phone_by_udid(phone, state.clock);
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  co_await start_wifi_heartbeat(*provider, state.clock);
  PhoneDetails rec = state::phone_details_for(state, phone.udid).value_or(PhoneDetails{});
  auto lookup = co_await find_own_apps(state, phone.udid, rec.profiles, *provider);
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  record_own_app_lookup(rec, *lookup, state.clock.steady_now());
  co_return rec;
}

// Stores a phone's new record, keeps the install records' absentAt marks
// in step with it and says when the set of missing own apps changed.
bool store_outcome(state::AppState& state, const std::string& udid, PhoneDetails record) {
  bool changed = false;
  // Must be worked out before the store below replaces the old details, or there would be nothing
  // to compare the new set with.
  const auto before = state::device_install_set(
      state.installs.get(), udid, state::phone_details_for(state, udid).value_or(PhoneDetails{}));
  changed |= state::store_phone_details(state, udid, std::move(record));
  // Read back from the state because `record` has been moved away; the marks and the comparison
  // then follow what was really stored.
  const PhoneDetails stored = state::phone_details_for(state, udid).value_or(PhoneDetails{});
  const auto after = state::device_install_set(state.installs.get(), udid, stored);

  const UtcTime now = state.clock.system_now();
  state.installs.with([&](std::vector<state::InstallRecord>& records) {
    bool marked = false;
    for (auto& r : records) {
      if (!state::same_id(r.udid, udid)) continue;
      // An app the stored lookup says nothing about keeps its mark as it is, since silence proves
      // neither presence nor absence.
      const auto on = stored.onPhone.find(r.signedBundleId);
      if (on == stored.onPhone.end()) continue;
      // Only a transition writes. An app seen again loses its mark, one newly missing gets the
      // current time, and one missing for several passes keeps the time of its first absence.
      // Without a transition the list is not saved.
      if (on->second && r.absentAt) {
        r.absentAt.reset();
        marked = true;
      } else if (!on->second && !r.absentAt) {
        r.absentAt = now;
        marked = true;
      }
    }
    // Under the list's lock, as every writer of the list saves it; a failed
    // save keeps the marks in memory for the next one.
    if (marked) {
      if (auto saved = state::save_installs(state.data_dir, records); !saved)
        doctor_log()->warn("could not save the install list: {}", saved.error().full_text());
    }
  });
  // A different set counts as a change even when store_phone_details reported none. The log line
  // shows the whole new set, so it is empty once the last missing app is back.
  if (after != before) {
    std::vector<std::string> quoted;
    for (const auto& id : after) quoted.push_back("\"" + id + "\"");
    doctor_log()->info("Tolvo apps no longer on the iPhone: [{}]", fmt::join(quoted, ", "));
    changed = true;
  }
  return changed;
}

// Whether the team has a development certificate this program made that is
// still usable; none when it cannot matter yet (nothing was ever installed).
std::optional<bool> certificate_usable(
    const std::vector<developer::DevelopmentCertificate>& certificates, bool has_installs,
    UtcTime now) {
  for (const auto& c : certificates) {
    if (c.machine_name != signin::kMachineName) continue;
    // Compared in lower case, so "Revoked" is caught too. A certificate without a status is not
    // treated as revoked.
    if (c.status && text::to_lower(*c.status).find("revoked") != std::string::npos) continue;
    // Apple leaves the date out of some answers; such a certificate counts.
    if (c.expiration_date && *c.expiration_date <= now) continue;
    return true;
  }
  // With something installed, the lack of a usable certificate is a real "no"; with nothing
  // installed the answer stays open.
  if (has_installs) return false;
  return std::nullopt;
}

// The Apple ID step of an active pass: at most every 10 minutes, and only
// when the session is free and somebody is signed in. Never signs in.
asio::awaitable<bool> check_apple_id(state::AppState& state) {
  Clock& clock = state.clock;
  const auto earlier = state::apple_check(state);
  // At 599 s since the last check this returns, at 600 s it goes on. With no earlier check there
  // is no time to compare and the step runs at once.
  if (earlier.checked_at && clock.steady_now() - *earlier.checked_at < kAppleEvery) co_return false;
  const auto calls =
      state.hooks.with([](const state::StateHooks& h) { return h.apple_checkup_calls; });
  if (!calls) co_return false;
  // Held until this coroutine ends, so the session stays reserved during the whole wait for
  // Apple's answers.
  auto held = state.apple_session_lock.try_lock();
  if (!held) co_return false;
  const std::shared_ptr<signin::AppleSession> session = state.apple_session;
  if (!session) co_return false;
  // A sign-out after the session's sign-in began (made while the details are
  // asked for, or before with the session not yet dropped) clears the
  // details: none of this check is kept after it.
  const std::uint64_t sign_outs = session->sign_outs_before;

  const bool has_installs = !state.installs.get().empty();
  std::optional<std::int64_t> own_days;
  state.checkup.details.with([&](const auto& details) {
    for (const auto& [udid, phone] : details) {
      for (const auto& profile : phone.profiles) {
        // Takes the first profile that yields a number of days. The return below leaves the lambda
        // and with it both loops; when no profile yields one, `own_days` stays empty.
        own_days = own_profile_days(profile);
        if (own_days) return;
      }
    }
  });

  using namespace asio::experimental::awaitable_operators;
  auto asking = calls(session);
  // The first of the two to finish cancels the other: index 0 is Apple's answer, index 1 the 40 s
  // limit. An answer can itself be an error, which is why both the index and the value are tested.
  auto outcome = co_await (std::move(asking) || clock.sleep_for(kAppleLimit));
  // Taken after the wait, so the 10 minutes until the next check count from the end of this one,
  // not from its start.
  const MonoTime now = clock.steady_now();
  if (outcome.index() == 0 && std::get<0>(outcome)) {
    const auto& answers = *std::get<0>(outcome);
    const UtcTime utc_now = clock.system_now();
    const auto first_tier = signin::account_tier_from_teams(answers.teams, answers.team.team_id);
    devices::AppleAccountCheck check;
    check.app_ids = install::app_id_usage(answers.app_ids, utc_now);
    check.checked_at = now;
    // The tier judged from the teams is only a first opinion; the app id quota and the days of an
    // installed profile go into the final one.
    check.tier = signin::resolve_account_tier(first_tier, answers.app_ids.max_quantity, own_days);
    check.certificate_ok = certificate_usable(answers.certificates, has_installs, utc_now);
    co_return state::store_apple_check(state, std::move(check), sign_outs);
  }
  if (outcome.index() == 1)
    doctor_log()->info("reading the Apple ID's details ran out of time");
  else
    state::log_error(std::get<0>(outcome).error());
  // The earlier answers stay; only the time moves, so the next try waits
  // its 10 minutes.
  auto kept = state::apple_check(state);
  kept.checked_at = now;
  state::store_apple_check(state, std::move(kept), sign_outs);
  // Only the time of the check moved, which is no change to report.
  co_return false;
}

}  // namespace

void request_crash_reports(state::AppState& state) {
  // The flag is set before the nudge, so the pass that the nudge wakes already finds the request.
  state.checkup.crash_reports_requested.store(true);
  state.checkup.nudge.raise();
}

asio::awaitable<bool> doctor_pass(state::AppState& state, std::vector<std::string>* worked) {
  auto& checkup = state.checkup;
  Clock& clock = state.clock;
  // Takes and clears the request in one step. A request made while this pass runs sets the flag
  // again and is served by a later pass.
  const bool read_crashes = checkup.crash_reports_requested.exchange(false);
  bool changed = false;
  const MonoTime now = clock.steady_now();
  const auto until = checkup.active_until.get();
  // Decided once for the whole pass: if the active time runs out during a slow phone read, the
  // Apple step at the end still runs.
  const bool active = until && *until > now;

  if (active) {
    const bool computer_changed = co_await refresh_connectivity(state);
    changed |= computer_changed;
  }

  // `hold_phone_details` notes when the install was; the extra attention
  // lasts until that time plus its 600 seconds.
  const bool attention = checkup.recent_installs.with([&](const auto& m) {
    return std::any_of(m.begin(), m.end(), [&](const auto& e) {
      return e.second + state::kInstallHoldsDetailsFor > now;
    });
  });
  const auto interval = attention ? kBackgroundAfterInstall : kBackground;

  std::optional<state::PhoneList> list = state::cached_phones(state, kSharedListAge);
  // Without a recent shared list, the pass itself lists the phones only in the background. An
  // active pass does its phone work only when a cached list is there.
  if (!list && !active) {
    const bool recent = checkup.last_background_read.with([&](std::optional<MonoTime>& last) {
      if (last && now - *last < interval) return true;
      // Marked under the same lock as the test and before the read, so a read that brings nothing
      // also waits the full interval before the next try.
      last = now;
      return false;
    });
    if (!recent) {
      auto fresh = co_await state::read_phones(state);
      list = std::move(fresh);
    }
  }

  if (list) {
    std::vector<ConnectedDevice> trusted;
    for (const auto& d : list->devices)
      if (d.trusted) trusted.push_back(d);
    std::unordered_set<std::string> newly_seen;
    checkup.seen_phones.with([&](std::unordered_set<std::string>& seen) {
      for (const auto& d : trusted)
        if (!seen.contains(d.udid)) newly_seen.insert(d.udid);
      // The set is replaced, not extended, so a phone that was missing from one list counts as
      // newly seen when it returns.
      seen.clear();
      for (const auto& d : trusted) seen.insert(d.udid);
    });

    for (const auto& phone : trusted) {
      const auto stored = state::phone_details_for(state, phone.udid);
      const PhoneDetails prev = stored.value_or(PhoneDetails{});
      const MonoTime at = clock.steady_now();
      // A pending crash report request makes each trusted phone due, whatever the age of its
      // details.
      bool due = read_crashes;
      Clock::Duration period = kActiveReadAge;
      if (active) {
        // In an active pass a phone that was never fully read is due at once. In the background
        // `due` stays as set above, and the age of the app lookup decides instead.
        due = due || !prev.readAt || at - *prev.readAt >= kActiveReadAge;
      } else {
        // Also the place where old install notes are dropped. With the 600 s hold, an install
        // noted at 1000 s still counts at 1599 s and is erased at 1600 s.
        const bool held = checkup.recent_installs.with([&](auto& m) {
          std::erase_if(
              m, [&](const auto& e) { return !(e.second + state::kInstallHoldsDetailsFor > at); });
          return m.contains(phone.udid);
        });
        period = held ? kBackgroundAfterInstall : kBackground;
      }
      const auto records = state.installs.get();
      // Own apps are known either from an install record for this phone or from the profiles in
      // its stored details, so a phone can qualify without a record.
      const bool has_apps =
          std::any_of(records.begin(), records.end(),
                      [&](const auto& r) { return state::same_id(r.udid, phone.udid); }) ||
          (stored && !state::device_install_bundle_ids(records, phone.udid, prev.profiles).empty());

      Work work = Work::None;
      if (!has_apps) {
        // With no own apps there is no lookup to keep fresh, so in the background such a phone is
        // read only for crash reports.
        work = due ? Work::Full : Work::None;
      } else if (!prev.appsCheckedAt || newly_seen.contains(phone.udid)) {
        // A phone that has just appeared, or whose apps were never looked up, gets at least the
        // light refresh without waiting for its period.
        work = due ? Work::Full : Work::Light;
      } else {
        // The `||` binds tighter than the `?`, so either condition leads to a full read. In the
        // background without a recent install, a lookup 299 s old gives None and one 300 s old
        // gives Full.
        work = due || at - *prev.appsCheckedAt >= period ? Work::Full : Work::None;
      }
      if (work == Work::None) continue;

      // An install owns the phones while it runs: the rest of this pass's
      // phone work waits for another pass.
      auto gate = state.install_gate.try_lock();
      if (!gate) break;

      // Noted before the work starts, so a phone whose read fails or times out is listed too.
      if (worked) worked->push_back(phone.udid);
      auto job = work == Work::Full ? read_phone_details(state, phone, read_crashes)
                                    : light_refresh(state, phone);
      using namespace asio::experimental::awaitable_operators;
      // Neither job runs before this await, so the 45 s cover opening the phone as well. A timeout
      // or an error is only logged: the stored details stay and the loop goes on to the next
      // phone.
      auto outcome = co_await (std::move(job) || clock.sleep_for(kPhoneLimit));
      if (outcome.index() == 1) {
        doctor_log()->info("reading the iPhone's details ran out of time");
      } else if (auto& got = std::get<0>(outcome); !got) {
        doctor_log()->info("could not read the iPhone's details: {}", log::cut(got.error()));
      } else {
        changed |= store_outcome(state, phone.udid, std::move(*got));
      }
    }
  }
  if (active) {
    // Comes after the phones, so the profile days it looks up can come from details stored in this
    // same pass.
    const bool apple_changed = co_await check_apple_id(state);
    changed |= apple_changed;
  }
  co_return changed;
}

// Holds its own share of the state, which therefore outlives each suspension of this endless loop.
asio::awaitable<void> run_doctor(std::shared_ptr<state::AppState> state) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The wait comes before the pass, so the first pass runs 3 s after the start unless a nudge
    // comes earlier. The 3 s count from the end of the previous pass, and passes of this loop
    // never overlap.
    auto woke = co_await (state->clock.sleep_for(kPassWait) || state->checkup.nudge.wait());
    (void)woke;
    const bool changed = co_await doctor_pass(*state);
    if (changed) state->changed.raise();
  }
}

}  // namespace zovazizor::devices
