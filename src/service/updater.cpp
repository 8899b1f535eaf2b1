#include "service/updater.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"
#include "state/app_state.hpp"
#include "state/install_steps.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::service {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnreachable =
    "Tolvo can't be reached right now, so updates wait until it can.";
constexpr std::string_view kSignedOut =
    "Tolvo Zovazedez on your computer is signed out of your Apple ID, so open it and sign in.";
// What reaching a phone over the Wi-Fi says when it is not found there.
constexpr std::string_view kNotOnThisWifi = state::sentence::kNotOnThisWifi;
constexpr std::string_view kNotOnSameWifi =
    "Your iPhone wasn't on the same Wi-Fi as your computer, so try again when it is.";
constexpr std::string_view kNoRecord =
    "Zovazedez has no record of this app on your iPhone, so install it from Tolvo again.";
constexpr std::string_view kRenewalTooLong =
    "The renewal took too long, so unlock your iPhone and press Reinstall in Tolvo Zovazedez.";

auto updater_log() {
  return log::module("updater");
}

// The pool given, else the runtime's, which quit stops and joins before the
// runtime goes; never one of the updater's own, which would outlive the run.
asio::thread_pool* pool_of(const UpdaterSeams& seams, state::AppState& state) {
  if (seams.blocking) return seams.blocking;
  return state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
}

// The days a new signature lasts, rounded as the free-account messages
// count a profile's lifetime: whole hours, plus 12, divided by 24.
std::int64_t days_between(UtcTime from, UtcTime to) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(to - from).count();
  return std::max<std::int64_t>(0, (hours + 12) / 24);
}

struct PassContext {
  std::shared_ptr<state::AppState> state;
  const Api* api = nullptr;
  const Notify* notify = nullptr;
  UpdaterMemory* memory = nullptr;
  std::optional<std::string> token;
  std::vector<RemoteInstall> remote_installs;
  std::vector<PresentInstall> present;
  UtcTime now{};
  const UpdaterSeams* seams = nullptr;
  // Bundle id and phone of each request or update that installed in this
  // pass: the refreshes standing by behind them are not needed.
  std::vector<std::pair<std::string, std::string>> installed;
};

void notify(const PassContext& p, const std::string& text) {
  if (*p.notify) (*p.notify)(text);
}

// Once per failing stretch, as soon as the app has less than a day left:
// a refresh that backs off may not be tried again before it stops opening.
void notice_expiry(const PassContext& p, const std::string& key, std::string_view app_name,
                   UtcTime expires_at) {
  if (expires_at - p.now >= std::chrono::seconds(86400)) return;
  if (p.memory->expiry_notices.insert(key).second)
    notify(p,
           fmt::format(
               "{} stops opening in less than a day, so open Tolvo Zovazedez and press Reinstall",
               app_name));
}

void note_success(PassContext& p, const UpdateAction& a, const std::string& text) {
  p.state->updater.with([&](UpdaterStatus& s) {
    s.lastDone = text + ".";
    s.renewalProblem.reset();
  });
  // A refresh key names no build: it must stay plannable for the next expiry.
  if (a.kind != UpdateAction::Kind::Refresh) p.memory->done[a.key] = p.state->clock.system_now();
  notify(p, text);
}

asio::awaitable<void> carry_out_one(PassContext& p, const UpdateAction& a) {
  auto& state = *p.state;
  auto& memory = *p.memory;
  if (a.standby && std::any_of(p.installed.begin(), p.installed.end(), [&](const auto& done) {
        return done.first == a.bundle_id && state::same_id(done.second, a.udid);
      }))
    co_return;
  if (a.kind != UpdateAction::Kind::Refresh) {
    auto outcome = co_await update_app(p.state, *p.api, p.token.value_or(""), *a.app_id, a.app_name,
                                       a.udid, a.bundle_id, p.seams->job_wait);
    if (outcome) {
      const std::string text = a.kind == UpdateAction::Kind::Update
                                   ? fmt::format("Updated {} on your iPhone", a.app_name)
                                   : fmt::format("Put {} on your iPhone", a.app_name);
      const std::string suffix = ":" + a.bundle_id + ":" + a.udid;
      std::erase_if(memory.expiry_notices,
                    [&](const std::string& k) { return k.ends_with(suffix); });
      memory.refresh_failures.erase(refresh_key(a.bundle_id, a.udid));
      p.installed.emplace_back(a.bundle_id, a.udid);
      note_success(p, a, text);
      co_return;
    }
    const std::string& reason = outcome.error();
    updater_log()->warn("install of {} by itself failed: {}", log::cut(a.bundle_id),
                        log::cut(reason));
    memory.failed_attempts[a.key] = state.clock.system_now();
    if (a.kind == UpdateAction::Kind::Request) {
      co_await report_request_failed(*p.api, p.token.value_or(""), a.udid, *a.app_id, reason);
    } else {
      state.updater.with([&](UpdaterStatus& s) {
        s.renewalProblem = renewal_problem_sentence(a.app_name, reason);
      });
    }
    co_return;
  }

  // A refresh: the kept .ipa, signed and installed again.
  std::optional<std::string> reason;
  auto record = state::find_install(state, a.bundle_id, a.udid);
  if (!record) {
    reason = std::string(kNoRecord);
  } else {
    const RemoteInstall* remote = nullptr;
    for (const auto& r : p.remote_installs)
      if (r.bundleId == a.bundle_id && state::same_id(r.udid, a.udid)) {
        remote = &r;
        break;
      }
    install::InstallRequest request;
    request.ipa_url = record->ipaUrl;
    request.app_name = record->appName;
    request.source = install::LocalSource{record->ipaPath};
    request.bundle_id = record->bundleId;
    request.udid = record->udid;
    if (remote) request.app_id = remote->appId;
    const std::string id = state::start_job(p.state, std::move(request));
    auto job = co_await wait_for_job(state, id, p.seams->job_wait);
    if (!job) {
      reason = std::string(kRenewalTooLong);
    } else if (job->state == state::JobState::failed) {
      reason = job->message;
    } else {
      if (remote && p.token) {
        InstallReport report{.udid = a.udid,
                             .appId = remote->appId,
                             .bundleId = a.bundle_id,
                             .expiresAt = job->expiresAt,
                             .buildId = remote->buildId};
        (void)co_await report_install(*p.api, *p.token, report);
      }
      // A paid account's apps last a year, not a week: name the days the
      // new signature gives.
      std::int64_t days = 7;
      if (job->expiresAt)
        days = days_between(job->finishedAt.value_or(state.clock.system_now()), *job->expiresAt);
      const std::string text =
          days == 7
              ? fmt::format("Renewed {} on your iPhone for another 7 days", a.app_name)
              : fmt::format("Renewed {} on your iPhone for another {} days", a.app_name, days);
      memory.expiry_notices.erase(a.key);
      memory.refresh_failures.erase(a.key);
      // A new signature that still ends within the refresh window would be
      // planned again on the next pass, and on every pass after it.
      const UtcTime done_at = state.clock.system_now();
      if (job->expiresAt && *job->expiresAt - done_at <= kRefreshWithin) {
        memory.held_refreshes[a.key] = done_at + kShortRefreshHold;
        updater_log()->warn(
            "{} was renewed but still stops opening at {}; it is not renewed again for {} hours",
            log::cut(a.bundle_id), format_time(*job->expiresAt), kShortRefreshHold.count());
      }
      note_success(p, a, text);
      co_return;
    }
  }
  updater_log()->warn("automatic refresh of {} failed: {}", log::cut(a.bundle_id),
                      log::cut(*reason));
  memory.failed_attempts[a.key] = state.clock.system_now();
  std::uint32_t& in_a_row = memory.refresh_failures[a.key];
  if (in_a_row < std::numeric_limits<std::uint32_t>::max()) ++in_a_row;
  state.updater.with(
      [&](UpdaterStatus& s) { s.renewalProblem = renewal_problem_sentence(a.app_name, *reason); });
  for (const auto& present : p.present) {
    if (present.bundleId != a.bundle_id || present.udid != a.udid) continue;
    memory.failing_expiry.try_emplace(a.key, present.expiresAt);
    notice_expiry(p, a.key, a.app_name, present.expiresAt);
    break;
  }
}

std::size_t text_bytes(const AccountApp& a) {
  return a.id.size() + a.name.size() + a.bundleId.size() + (a.updatedAt ? a.updatedAt->size() : 0);
}
std::size_t text_bytes(const RemoteInstall& i) {
  return i.udid.size() + i.appId.size() + i.appName.size() + i.bundleId.size() +
         (i.buildId ? i.buildId->size() : 0) + (i.latestBuildId ? i.latestBuildId->size() : 0);
}
std::size_t text_bytes(const RemoteRequest& r) {
  return r.udid.size() + r.appId.size() + r.appName.size() + r.bundleId.size() +
         r.requestedAt.size();
}

// Cuts a list of the service's to its first `most` entries whose texts fit
// kListTextKept together: an entry that would pass that bound is left out,
// not the entries after it, so one entry of huge texts cannot hide every
// later app. The cut is logged when the list's length differs from the last
// one logged for it, so that a list that stays too long does not add a line
// every pass.
template <class T>
void keep_first(std::map<std::string, std::size_t>& cut_lists, std::vector<T>& list,
                std::size_t most, std::string_view what) {
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < list.size() && kept < most; ++n) {
    const std::size_t size = text_bytes(list[n]);
    if (size > kListTextKept - bytes) continue;
    bytes += size;
    if (kept != n) list[kept] = std::move(list[n]);
    ++kept;
  }
  auto& logged = cut_lists[std::string(what)];
  if (kept == list.size()) {
    logged = 0;
    return;
  }
  if (logged != list.size())
    updater_log()->warn("Tolvo listed {} {}; only {} of them are kept", list.size(), what, kept);
  logged = list.size();
  list.resize(kept);
}

bool has_key(const std::vector<RemoteRequest>& requests, const std::string& key) {
  return std::any_of(requests.begin(), requests.end(),
                     [&](const RemoteRequest& r) { return request_key(r) == key; });
}

}  // namespace

void prepare_reply(Updates& updates, AccountApps* apps,
                   std::map<std::string, std::size_t>& cut_lists) {
  if (apps) keep_first(cut_lists, apps->apps, kAppsKept, "apps");
  // Folded before they are cut: repeats of one entry take no place of
  // another's.
  updates.installs = fold_installs(std::move(updates.installs));
  keep_first(cut_lists, updates.installs, kInstallsKept, "installs");
  updates.requests = fold_requests(std::move(updates.requests));
  keep_first(cut_lists, updates.requests, kRequestsKept, "update requests");
}

std::chrono::seconds wait_length(std::optional<std::uint64_t> poll_seconds,
                                 std::uint32_t failed_passes) {
  const std::uint64_t base = poll_seconds ? std::clamp<std::uint64_t>(*poll_seconds, 30, 3600) : 60;
  if (failed_passes == 0) return std::chrono::seconds(base);
  const std::uint32_t k = std::min<std::uint32_t>(failed_passes, 10);
  const std::uint64_t backed = std::min<std::uint64_t>(base << k, 900);
  return std::chrono::seconds(std::max(base, backed));
}

std::string renewal_problem_sentence(std::string_view app_name, std::string_view reason) {
  std::string_view name = text::trim(app_name);
  return fmt::format("Zovazedez couldn't renew {}. {}", name.empty() ? "your app" : name, reason);
}

void mark_unlinked(state::AppState& state) {
  state.updater.with([](UpdaterStatus& s) {
    s.problem = fmt::format(
        "Zovazedez isn't linked to your Tolvo account anymore, so open your app on {} to link it "
        "again.",
        state::kTolvoSiteHost);
  });
}

asio::awaitable<bool> check_for_updates(std::shared_ptr<state::AppState> shared, const Api& api,
                                        const Notify& notifier, UpdaterMemory& memory,
                                        const UpdaterSeams& seams) {
  auto& state = *shared;
  PassContext p{
      .state = shared, .api = &api, .notify = &notifier, .memory = &memory, .seams = &seams};
  p.now = state.clock.system_now();
  purge_cooldowns(memory.failed_attempts, p.now, &memory.refresh_failures);
  purge_done(memory.done, p.now);
  purge_holds(memory.held_refreshes, p.now);
  clamp_to_now(memory.waiting_since, p.now);
  // The files on the disk may wait: they may not hold an io thread.
  asio::thread_pool* pool = pool_of(seams, *shared);
  auto read_settings = [shared] { return state::load_settings(shared->data_dir); };
  const state::Settings settings = co_await run_blocking_or_inline(pool, std::move(read_settings));
  const bool auto_update = settings.auto_update();
  // In the keyring's lane, waited for as long as it takes: nothing of the
  // runtime's is held meanwhile.
  p.token = co_await load_device_token(*shared->keyring);
  bool result = true;

  std::vector<RemoteRequest> requests;
  if (p.token) {
    auto updates = co_await fetch_updates(api, *p.token);
    if (updates) {
      memory.poll_seconds = updates->pollSeconds;
      state.updater.with([&](UpdaterStatus& s) {
        s.lastCheckedAt = p.now;
        s.problem.reset();
      });
      auto apps = co_await fetch_account_apps(api, *p.token);
      prepare_reply(*updates, apps ? &*apps : nullptr, memory.cut_lists);
      auto& installs = updates->installs;
      state.library.with([&](Library& library) {
        if (apps) {
          std::vector<LibraryApp> list;
          for (const auto& a : apps->apps)
            list.push_back({a.id, a.name, a.bundleId, a.built, a.updatedAt});
          library.apps = std::move(list);
        }
        library.updates.clear();
        for (const auto& i : installs)
          library.updates.push_back({i.appId, i.appName, i.udid, i.bundleId, i.updateAvailable});
      });
      p.remote_installs = std::move(installs);
      requests = std::move(updates->requests);
    } else if (updates.error().kind == ServiceError::Kind::Unlinked) {
      // A link saved while this request was on its way holds a token the
      // service has not refused: it stays, and a new pass asks with it.
      switch (co_await forget_refused_link(*shared->keyring, shared->data_dir, *p.token, pool)) {
        case RefusedLink::Forgotten:
          updater_log()->info("Tolvo says this Zovazedez is no longer linked; forgetting the link");
          mark_unlinked(state);
          break;
        case RefusedLink::NewerKept:
          updater_log()->info("Tolvo refused an earlier link; asking again with the new one");
          state.updater_wake.raise();
          break;
        case RefusedLink::Unread:
          updater_log()->warn(
              "Tolvo refused the link, but the keyring could not be read; the link stays until "
              "the next pass");
          break;
      }
      p.token.reset();
    } else {
      updater_log()->warn("could not ask Tolvo for updates: {}", to_string(updates.error()));
      state.updater.with([](UpdaterStatus& s) { s.problem = std::string(kUnreachable); });
      result = false;
    }
  }

  auto look_at_files = [records = state.installs.get()] { return present_installs(records); };
  p.present = co_await run_blocking_or_inline(pool, std::move(look_at_files));
  for (const auto& i : p.present) {
    const std::string key = refresh_key(i.bundleId, i.udid);
    auto failing = memory.failing_expiry.find(key);
    if (failing == memory.failing_expiry.end() || failing->second == i.expiresAt) continue;
    memory.refresh_failures.erase(key);
    memory.expiry_notices.erase(key);
  }
  std::erase_if(memory.refresh_failures, [&](const auto& e) {
    return std::none_of(p.present.begin(), p.present.end(), [&](const PresentInstall& i) {
      return refresh_key(i.bundleId, i.udid) == e.first;
    });
  });
  std::erase_if(memory.failing_expiry, [&](const auto& e) {
    return !memory.refresh_failures.contains(e.first) && !memory.expiry_notices.contains(e.first);
  });
  // A refresh cooling after failures is not tried in this pass, but its
  // app's last day still comes now.
  for (const auto& i : p.present) {
    const std::string key = refresh_key(i.bundleId, i.udid);
    if (memory.refresh_failures.contains(key)) notice_expiry(p, key, i.appName, i.expiresAt);
  }
  auto apple_id_of = [shared] { return state::active_apple_id(*shared).has_value(); };
  const bool signed_in = co_await run_blocking_or_inline(pool, std::move(apple_id_of));

  // Requests acted on in this pass, against kRequestsPerPass; any left for
  // later bring the next pass at once.
  std::size_t acted = 0;
  std::size_t left_out = 0;
  auto next_pass_if_left = [&] {
    if (left_out > 0) state.updater_wake.raise();
  };

  if (!signed_in) {
    if (p.token) {
      for (const auto& r : requests) {
        // Done in this run: the service may still list it.
        if (!may_try_action(memory.failed_attempts, p.now, r) ||
            already_done(memory.done, request_key(r)))
          continue;
        if (acted == kRequestsPerPass) {
          ++left_out;
          continue;
        }
        ++acted;
        co_await report_request_failed(api, *p.token, r.udid, r.appId, kSignedOut);
        memory.failed_attempts[request_key(r)] = p.now;
      }
    }
    next_pass_if_left();
    state.updater.with([](UpdaterStatus& s) { s.waiting.clear(); });
    co_return result;
  }

  PlanContext ctx{.present = p.present,
                  .remote_installs = p.remote_installs,
                  .requests = requests,
                  .failed = &memory.failed_attempts,
                  .done = &memory.done,
                  .held = &memory.held_refreshes,
                  .refresh_failures = &memory.refresh_failures,
                  .now = p.now,
                  .auto_update = auto_update,
                  .signed_in = true};
  for (const auto& i : p.present) ctx.phones.push_back(i.udid);
  for (const auto& r : requests) ctx.phones.push_back(r.udid);
  // Every request, not only as many as a pass acts on: one whose phone is
  // away takes no slot, so the phones of those after it are looked for too.
  auto first = plan_updates(ctx);
  if (first.empty()) {
    memory.waiting_since.clear();
    state.updater.with([](UpdaterStatus& s) { s.waiting.clear(); });
    co_return result;
  }

  const state::PhoneList phones = co_await state::read_phones(state);
  std::vector<std::string> usable;
  for (const auto& d : phones.devices)
    if (d.trusted) usable.push_back(d.udid);
  // The phones to look for, one search each under the first of its
  // spellings in byte order: the bound counts phones, not the work waiting
  // for them. They take turns first come, first served, so that every phone
  // needed is looked for within a bounded number of passes; a phone with an
  // app due for its refresh takes its turn as if it came kRenewalHeadStart
  // passes earlier, as a refresh is planned only for a phone reached and
  // the phones of requests are any the reply names. The rest are looked for
  // in a later pass; their work waits without bringing one at once, which
  // would only look again.
  std::vector<std::string> needed;
  for (const auto& a : first)
    if (!among_phones(usable, a.udid)) needed.push_back(a.udid);
  std::sort(needed.begin(), needed.end());
  std::set<std::string> kinds;
  std::erase_if(needed,
                [&](const std::string& udid) { return !kinds.insert(phone_kind(udid)).second; });
  std::set<std::string> renewing;
  for (const auto& i : p.present)
    if (refresh_due(ctx, i)) renewing.insert(phone_kind(i.udid));
  ++memory.passes;
  std::erase_if(memory.search_turns, [&](const auto& e) { return !kinds.contains(e.first); });
  for (const auto& kind : kinds) memory.search_turns.try_emplace(kind, SearchTurn{memory.passes});
  auto turn = [&](const std::string& udid) {
    const std::string kind = phone_kind(udid);
    const SearchTurn& t = memory.search_turns.at(kind);
    const std::uint64_t ahead = renewing.contains(kind) ? kRenewalHeadStart : 0;
    // Signed: a head start may reach before the first pass.
    return std::pair(static_cast<std::int64_t>(t.pass) - static_cast<std::int64_t>(ahead),
                     t.looked);
  };
  std::stable_sort(needed.begin(), needed.end(),
                   [&](const auto& a, const auto& b) { return turn(a) < turn(b); });
  // Phone kind -> why it was not reached; and the phones not looked for.
  std::map<std::string, std::string> unreachable;
  std::set<std::string> unsought;
  if (needed.size() > kPhonesSoughtPerPass) {
    for (auto it = needed.begin() + kPhonesSoughtPerPass; it != needed.end(); ++it)
      unsought.insert(phone_kind(*it));
    needed.resize(kPhonesSoughtPerPass);
  }
  for (const auto& udid : needed) {
    memory.search_turns[phone_kind(udid)] = {memory.passes, true};
    std::optional<std::string> failure = std::string(kNotOnThisWifi);
    if (seams.reach_phone_over_wifi) {
      // The sweep may meet many addresses that answer; the search gets the
      // install's FindPhone time, so a busy LAN cannot hold the pass.
      using namespace asio::experimental::awaitable_operators;
      const auto limit = *state::install_step_limit(state::InstallStep::FindPhone);
      auto reached =
          co_await (seams.reach_phone_over_wifi(shared, udid) || state.clock.sleep_for(limit));
      failure = reached.index() == 0 ? std::get<0>(std::move(reached))
                                     : std::string(state::sentence::kFindPhoneTookTooLong);
    }
    if (!failure) {
      usable.push_back(udid);
    } else {
      state.updater.with([&](UpdaterStatus& s) { s.problem = *failure; });
      unreachable[phone_kind(udid)] = *failure;
    }
  }
  ctx.phones = usable;

  std::vector<WaitingUpdate> waiting;
  if (p.token) {
    auto wifi = state::wifi_devices(state);
    for (const auto& r : requests) {
      if (!may_try_action(memory.failed_attempts, p.now, r)) continue;
      const std::string key = request_key(r);
      auto away = unreachable.find(phone_kind(r.udid));
      // Not looked for in this pass: it waits, and is told as failed only
      // by a pass that looked.
      const bool unsought_phone = unsought.contains(phone_kind(r.udid));
      if ((away == unreachable.end() && !unsought_phone) || already_done(memory.done, key)) {
        memory.waiting_since.erase(key);
        continue;
      }
      const UtcTime since0 = memory.waiting_since.try_emplace(key, p.now).first->second;
      // A time not read (not a time, or outside the window of times read)
      // or later than the first sight counts from the first sight, so that
      // the wait never outlasts its 30 minutes.
      const UtcTime since = std::min(parse_time(r.requestedAt).value_or(since0), since0);
      if (unsought_phone || p.now - since < kCooldown) {
        std::string device;
        for (const auto& [udid, name] : wifi)
          if (state::same_id(udid, r.udid)) {
            device = name;
            break;
          }
        waiting.push_back({r.appName, device, state::cached_wifi_name(state), since0});
        continue;
      }
      if (acted == kRequestsPerPass) {
        ++left_out;
        continue;
      }
      ++acted;
      const std::string message =
          away->second == kNotOnThisWifi ? std::string(kNotOnSameWifi) : away->second;
      co_await report_request_failed(api, *p.token, r.udid, r.appId, message);
      memory.failed_attempts[key] = p.now;
      memory.waiting_since.erase(key);
    }
  }
  std::erase_if(memory.waiting_since, [&](const auto& e) { return !has_key(requests, e.first); });
  state.updater.with([&](UpdaterStatus& s) { s.waiting = std::move(waiting); });

  ctx.max_requests = kRequestsPerPass - acted;
  ctx.requests_left_out = &left_out;
  auto actions = plan_updates(ctx);
  next_pass_if_left();
  // Refreshes first: an app that stops opening soon must not wait behind
  // requests, each of which may hold the pass for minutes. A refresh
  // standing by comes after the installs it stands behind.
  std::stable_partition(actions.begin(), actions.end(), [](const UpdateAction& a) {
    return a.kind == UpdateAction::Kind::Refresh && !a.standby;
  });
  for (const auto& a : actions) co_await carry_out_one(p, a);
  co_return result;
}

asio::awaitable<void> run_updater(std::shared_ptr<state::AppState> state, Notify notify,
                                  UpdaterSeams seams) {
  using namespace asio::experimental::awaitable_operators;
  auto api = make_api(*state);
  if (!api) co_return;
  UpdaterMemory memory;
  // The first wait ignores wakes; one raised meanwhile stays stored.
  co_await state->clock.sleep_for(seams.first_wait);
  for (;;) {
    const bool ok = co_await check_for_updates(state, *api, notify, memory, seams);
    if (ok) {
      memory.failed_passes = 0;
    } else if (memory.failed_passes < std::numeric_limits<std::uint32_t>::max()) {
      ++memory.failed_passes;
    }
    const auto wait = wait_length(memory.poll_seconds, memory.failed_passes);
    // A stored wake ends the wait at once; the timer winning cancels the
    // wake's wait, which then consumes nothing.
    if (state->updater_wake.try_consume()) continue;
    co_await (state->clock.sleep_for(wait) || state->updater_wake.wait());
  }
}

}  // namespace zovazizor::service
