#include "service/library.hpp"

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "install/ipa_url.hpp"
#include "service/calls.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sentences.hpp"

namespace zovazizor::service {

namespace {

constexpr std::string_view kWaitingForPrevious = "Waiting for the previous install to finish";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The install of an app on a phone as same_id sees it: the record of the
// very spelling when the data folder holds several.
const PresentInstall* find_present(const std::vector<PresentInstall>& present,
                                   std::string_view bundle_id, std::string_view udid) {
  const PresentInstall* found = nullptr;
  for (const auto& p : present) {
    if (p.bundleId != bundle_id || !state::same_id(p.udid, udid)) continue;
    if (p.udid == udid) return &p;
    if (!found) found = &p;
  }
  return found;
}

// A key that names no build or no request time: it cannot tell one attempt
// from the next, so its success is remembered only for a while.
bool open_ended(std::string_view key) {
  return (key.starts_with("update:") && key.ends_with(":-")) ||
         (key.starts_with("request:") && key.ends_with(":"));
}

}  // namespace

std::vector<PresentInstall> present_installs(const std::vector<state::InstallRecord>& records) {
  std::vector<PresentInstall> out;
  for (const auto& r : records) {
    if (r.absentAt) continue;
    std::error_code ec;
    // A link is not followed: only a file the program kept counts.
    const bool regular = std::filesystem::symlink_status(r.ipaPath, ec).type() ==
                         std::filesystem::file_type::regular;
    out.push_back({r.bundleId, r.udid, r.appName, r.expiresAt, !ec && regular});
  }
  return out;
}

std::string request_key(const RemoteRequest& r) {
  return fmt::format("request:{}:{}:{}", r.appId, r.udid, r.requestedAt);
}

std::string phone_kind(std::string_view udid) {
  return text::ascii_lower(state::normalize_id(udid));
}

bool among_phones(const std::vector<std::string>& phones, std::string_view udid) {
  return std::any_of(phones.begin(), phones.end(),
                     [&](const std::string& p) { return state::same_id(p, udid); });
}

std::vector<RemoteRequest> fold_requests(std::vector<RemoteRequest> requests) {
  std::vector<RemoteRequest> out;
  // Kind (app and phone as same_id sees it) -> its place in `out`.
  std::map<std::pair<std::string, std::string>, std::size_t> place;
  for (auto& r : requests) {
    auto kind = std::pair(r.appId, phone_kind(r.udid));
    auto [it, first] = place.try_emplace(std::move(kind), out.size());
    if (first) {
      out.push_back(std::move(r));
      continue;
    }
    RemoteRequest& kept = out[it->second];
    const auto asked = parse_time(r.requestedAt);
    const auto kept_asked = parse_time(kept.requestedAt);
    if (asked && (!kept_asked || *asked > *kept_asked)) kept = std::move(r);
  }
  return out;
}

std::vector<RemoteInstall> fold_installs(std::vector<RemoteInstall> installs) {
  std::vector<RemoteInstall> out;
  std::map<std::pair<std::string, std::string>, std::size_t> place;
  for (auto& i : installs) {
    auto [it, first] = place.try_emplace(std::pair(i.appId, phone_kind(i.udid)), out.size());
    if (first) {
      out.push_back(std::move(i));
      continue;
    }
    RemoteInstall& kept = out[it->second];
    if (!kept.updateAvailable && i.updateAvailable) kept = std::move(i);
  }
  return out;
}

std::string update_key(const RemoteInstall& i, std::optional<std::string_view> udid) {
  return fmt::format("update:{}:{}:{}", i.appId, udid.value_or(i.udid),
                     i.latestBuildId.value_or("-"));
}

std::string refresh_key(std::string_view bundle_id, std::string_view udid) {
  return fmt::format("refresh:{}:{}", bundle_id, udid);
}

std::chrono::seconds refresh_cooldown(std::uint32_t failures,
                                      std::optional<std::chrono::seconds> left) {
  constexpr std::chrono::seconds kLongest{86400};
  const std::uint32_t doublings = failures > 1 ? std::min<std::uint32_t>(failures - 1, 6) : 0;
  std::chrono::seconds length = std::min(kCooldown * (1 << doublings), kLongest);
  if (left && *left > std::chrono::seconds(0)) length = std::min(length, *left / 2);
  return std::max(length, std::chrono::seconds(kCooldown));
}

bool cooling_down(const FailedAttempts& failed, const std::string& key, UtcTime now,
                  std::chrono::seconds length) {
  auto it = failed.find(key);
  // A time later than now (a clock set back) also cools, until the purge
  // brings it to now.
  return it != failed.end() && (it->second > now || now - it->second < length);
}

void clamp_to_now(std::map<std::string, UtcTime>& stamps, UtcTime now) {
  for (auto& [key, at] : stamps)
    if (at > now) at = now;
}

bool may_try_action(const FailedAttempts& failed, UtcTime now, const RemoteRequest& r) {
  return !cooling_down(failed, request_key(r), now);
}

void purge_cooldowns(FailedAttempts& failed, UtcTime now, const RefreshFailures* refresh_failures) {
  clamp_to_now(failed, now);
  std::erase_if(failed, [&](const auto& e) {
    std::chrono::seconds length = kCooldown;
    if (refresh_failures)
      if (auto n = refresh_failures->find(e.first); n != refresh_failures->end())
        length = refresh_cooldown(n->second);
    return now - e.second >= length;
  });
}

void purge_done(DoneActions& done, UtcTime now) {
  clamp_to_now(done, now);
  std::erase_if(done,
                [&](const auto& e) { return open_ended(e.first) && now - e.second >= kCooldown; });
}

void purge_holds(HeldRefreshes& held, UtcTime now) {
  std::erase_if(held, [&](const auto& e) { return e.second <= now; });
  for (auto& [key, until] : held)
    if (until - now > kShortRefreshHold) until = now + kShortRefreshHold;
}

bool already_done(const DoneActions& done, const std::string& key) {
  return done.contains(key);
}

bool refresh_due(const PlanContext& ctx, const PresentInstall& p) {
  if (!ctx.signed_in || !ctx.auto_update || p.expiresAt - ctx.now > kRefreshWithin || !p.ipa_exists)
    return false;
  static const FailedAttempts kNone;
  const std::string key = refresh_key(p.bundleId, p.udid);
  std::chrono::seconds cooldown = kCooldown;
  if (ctx.refresh_failures)
    if (auto n = ctx.refresh_failures->find(key); n != ctx.refresh_failures->end())
      cooldown = refresh_cooldown(
          n->second, std::chrono::duration_cast<std::chrono::seconds>(p.expiresAt - ctx.now));
  if (cooling_down(ctx.failed ? *ctx.failed : kNone, key, ctx.now, cooldown)) return false;
  if (!ctx.held) return true;
  auto held = ctx.held->find(key);
  return held == ctx.held->end() || ctx.now >= held->second;
}

std::vector<UpdateAction> plan_updates(const PlanContext& ctx) {
  std::vector<UpdateAction> out;
  if (!ctx.signed_in) return out;
  static const FailedAttempts kNone;
  static const DoneActions kNoneDone;
  const FailedAttempts& failed = ctx.failed ? *ctx.failed : kNone;
  const DoneActions& done = ctx.done ? *ctx.done : kNoneDone;
  auto skip = [&](const std::string& key) {
    return cooling_down(failed, key, ctx.now) || already_done(done, key);
  };

  for (const auto& r : ctx.requests) {
    std::string key = request_key(r);
    if (!among_phones(ctx.phones, r.udid) || skip(key)) continue;
    if (out.size() == ctx.max_requests) {
      if (ctx.requests_left_out) ++*ctx.requests_left_out;
      continue;
    }
    out.push_back({UpdateAction::Kind::Request, r.appId, r.appName, r.udid, r.bundleId, key});
  }
  if (!ctx.auto_update) return out;

  // App and phone (as same_id sees it) of the updates already weighed.
  std::set<std::pair<std::string, std::string>> weighed;
  for (const auto& i : ctx.remote_installs) {
    if (!i.updateAvailable) continue;
    bool requested = std::any_of(ctx.requests.begin(), ctx.requests.end(), [&](const auto& r) {
      return r.bundleId == i.bundleId && state::same_id(r.udid, i.udid);
    });
    if (requested) continue;
    // The reply may spell the phone otherwise than the record (its fold
    // keeps the first spelling listed): the update acts under the record's,
    // which the install, its report and the refresh's lookups all use.
    const PresentInstall* present = find_present(ctx.present, i.bundleId, i.udid);
    if (!present || !among_phones(ctx.phones, present->udid)) continue;
    // One app on one phone is one install, whatever app ids and builds the
    // service lists it under. Nothing in the reply says which build is the
    // newest, so its first offer stands for the others, and once done no
    // other installs the app again. One cooling after a failure (an app id
    // the service no longer builds) leaves the app to the next offer.
    std::string key = update_key(i, present->udid);
    if (cooling_down(failed, key, ctx.now)) continue;
    if (!weighed.emplace(i.bundleId, phone_kind(present->udid)).second || already_done(done, key))
      continue;
    std::string name = is_blank(i.appName) ? present->appName : i.appName;
    out.push_back({UpdateAction::Kind::Update, i.appId, name, present->udid, i.bundleId, key});
  }

  const std::size_t planned = out.size();
  for (const auto& p : ctx.present) {
    if (!refresh_due(ctx, p) || !among_phones(ctx.phones, p.udid)) continue;
    // A request or update of the app renews it too, so its refresh stands
    // by: it is carried out only when they all failed. Were it left out, a
    // reply offering the app under app ids the service no longer builds
    // would plan a failing install of it every pass, one offer cooling
    // after another, and the app would reach its end unrenewed.
    const bool standby = std::any_of(
        out.begin(), out.begin() + static_cast<std::ptrdiff_t>(planned),
        [&](const auto& a) { return a.bundle_id == p.bundleId && state::same_id(a.udid, p.udid); });
    out.push_back({UpdateAction::Kind::Refresh, std::nullopt, p.appName, p.udid, p.bundleId,
                   refresh_key(p.bundleId, p.udid), standby});
  }
  return out;
}

std::string encode_request_failure(std::string_view udid, std::string_view app_id,
                                   std::string_view message) {
  json::Json j = json::Json::object();
  j["appId"] = std::string(app_id);
  j["message"] = std::string(message);
  j["udid"] = std::string(udid);
  // Texts from the service and fixed sentences: replace what is not UTF-8
  // rather than send nothing.
  return json::dump_text(j);
}

asio::awaitable<void> report_request_failed(const Api& api, std::string_view token,
                                            std::string_view udid, std::string_view app_id,
                                            std::string_view message) {
  (void)co_await post_request_failed(api, token, encode_request_failure(udid, app_id, message));
}

asio::awaitable<std::optional<state::Job>> wait_for_job(state::AppState& state, std::string id,
                                                        JobWait limits) {
  const auto began = state.clock.steady_now();
  auto last_change = began;
  std::optional<std::tuple<state::JobState, std::string, float>> last_seen;
  for (;;) {
    co_await state.clock.sleep_for(limits.look_every);
    const auto now = state.clock.steady_now();
    auto job = state::job_by_id(state, id);
    if (job && (job->state == state::JobState::done || job->state == state::JobState::failed))
      co_return job;
    if (job) {
      auto seen = std::make_tuple(job->state, job->message, job->progress);
      if (!last_seen || seen != *last_seen || job->message == kWaitingForPrevious)
        last_change = now;
      last_seen = std::move(seen);
    }
    if (now - last_change >= limits.quiet || now - began >= limits.overall) co_return std::nullopt;
  }
}

asio::awaitable<std::expected<state::Job, std::string>> update_app(
    std::shared_ptr<state::AppState> state, const Api& api, std::string token, std::string app_id,
    std::string app_name, std::string udid, std::string bundle_id, JobWait limits,
    std::optional<std::size_t> most_unfinished) {
  using Out = std::expected<state::Job, std::string>;
  // Past the bound no build is asked for: the service would make one that
  // no install takes.
  if (most_unfinished && !state::room_for_job(*state, *most_unfinished))
    co_return Out(std::unexpect, std::string(state::sentence::kTooManyInstallsWaiting));
  auto build = co_await request_app_build(api, token, app_id);
  if (!build) {
    const auto& e = build.error();
    if (e.kind == ServiceError::Kind::Unavailable)
      co_return Out(std::unexpect,
                    "Tolvo's Mac can't build right now, so please try again in a few minutes.");
    if (e.kind == ServiceError::Kind::Refused && e.status == 422)
      co_return Out(std::unexpect,
                    "Your app didn't build for iPhone, so send a message in chat to fix it first.");
    co_return Out(std::unexpect,
                  "Tolvo couldn't make the iPhone version of this app, so try again in a minute.");
  }
  auto url = install::check_ipa_url(build->ipaUrl);
  if (!url) co_return Out(std::unexpect, url.error());

  install::InstallRequest request;
  request.ipa_url = std::string(url->buffer());
  request.app_name = app_name;
  request.source = install::DownloadSource{*url};
  request.bundle_id = bundle_id;
  request.udid = udid;
  request.app_id = app_id;
  std::string id;
  if (most_unfinished) {
    auto started = state::start_job_within(state, std::move(request), *most_unfinished);
    if (!started)
      co_return Out(std::unexpect, std::string(state::sentence::kTooManyInstallsWaiting));
    id = std::move(*started);
  } else {
    id = state::start_job(state, std::move(request));
  }
  auto job = co_await wait_for_job(*state, id, limits);
  if (!job)
    co_return Out(std::unexpect, "The install took too long, so unlock your iPhone and try again.");
  if (job->state == state::JobState::failed) co_return Out(std::unexpect, job->message);

  InstallReport report{.udid = udid,
                       .appId = app_id,
                       .bundleId = bundle_id,
                       .expiresAt = job->expiresAt,
                       .buildId = build->buildId};
  auto reported = co_await report_install(api, token, report);
  if (!reported)
    log::module("updater")->warn("could not tell Tolvo about the update: {}",
                                 to_string(reported.error()));
  co_return Out(std::move(*job));
}

asio::awaitable<void> install_from_library(std::shared_ptr<state::AppState> state,
                                           std::string token, std::string app_id,
                                           std::string app_name, std::string udid,
                                           std::string bundle_id) {
  auto api = make_api(*state);
  if (!api) co_return;
  // The window's route waits its turn within the bound every route keeps.
  auto outcome = co_await update_app(state, *api, token, app_id, app_name, udid, bundle_id, {},
                                     state::kUnfinishedJobsMost);
  state->library.with([&](Library& library) {
    // Only while "making" still names this app and phone: another install
    // from the window may have replaced it meanwhile.
    if (!library.making || library.making->appId != app_id || library.making->udid != udid) return;
    if (outcome) {
      library.making.reset();
    } else {
      library.making->failed = outcome.error();
    }
  });
  state->updater_wake.raise();
}

}  // namespace zovazizor::service
