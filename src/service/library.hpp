// What the update loop plans and installs: the planned actions and their
// keys, the cooldown of failed attempts, installing one app's current build
// (and the window's install from the app library), the bounded wait for a
// job, and the report of a request that could not be served.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time_types.hpp"
#include "service/api_client.hpp"
#include "service/replies.hpp"
#include "state/installs.hpp"
#include "state/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service {

// A failed action key is not tried again for this long.
inline constexpr std::chrono::seconds kCooldown{1800};
// Installed apps expiring within this are refreshed.
inline constexpr std::chrono::seconds kRefreshWithin{172800};
// A refresh that succeeded but left the app expiring within kRefreshWithin
// (a short profile, a certificate near its end) is not planned again for
// this long: planning it every pass would re-sign and reinstall it each time.
inline constexpr std::chrono::hours kShortRefreshHold{6};

// What is kept of the web service's lists (each cut to its first entries,
// with a log line): a person's account holds tens of apps, not hundreds, and
// has them on a handful of phones; a request names one app for one phone,
// and a person asks for a few at a time. Far past those, a list is a
// fault, and every window snapshot and every pass would carry it whole.
inline constexpr std::size_t kAppsKept = 200;
inline constexpr std::size_t kInstallsKept = 500;
inline constexpr std::size_t kRequestsKept = 100;
// And the text each kept list may hold: a real entry has about a hundred
// bytes of it, so this holds a full real list whole, while a few entries of
// huge texts cannot make the window's snapshot (rebuilt every 1.5 seconds)
// carry the reply's megabyte.
inline constexpr std::size_t kListTextKept = 128 * 1024;
// Requests acted on in one pass, installed or reported failed: each may hold
// the pass for minutes (a build, an install, a report that stalls to its
// limit); the rest wait for the next pass, which then comes at once.
inline constexpr std::size_t kRequestsPerPass = 5;
// Phones looked for on the Wi-Fi in one pass, those looked for longest ago
// first: each search may take the install's 90 seconds to find a phone, and
// a person has a handful of phones, so five hold a pass at most 7.5
// minutes. Requests waiting for a phone that is away take no request slot.
inline constexpr std::size_t kPhonesSoughtPerPass = 5;

struct UpdateAction {
  enum class Kind { Request, Update, Refresh };
  Kind kind = Kind::Refresh;
  std::optional<std::string> app_id;  // none for a Refresh
  std::string app_name;
  std::string udid;
  std::string bundle_id;
  std::string key;
  // A refresh planned beside a request or update of its app on its phone:
  // carried out only when none of those installed the app in this pass.
  bool standby = false;
  friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

// An install record that is not marked absent, as planning needs it.
struct PresentInstall {
  std::string bundleId;
  std::string udid;
  std::string appName;
  UtcTime expiresAt{};
  bool ipa_exists = false;  // the kept .ipa is a regular file
};
// Looks at the files: call off the io threads.
std::vector<PresentInstall> present_installs(const std::vector<state::InstallRecord>& records);

std::string request_key(const RemoteRequest& r);
// A phone id as same_id compares it: two ids of one phone give one text.
std::string phone_kind(std::string_view udid);
// Whether `phones` holds `udid` as same_id sees it.
bool among_phones(const std::vector<std::string>& phones, std::string_view udid);
// One request per app and phone (phone ids compared as same_id does): the
// newest ask (the latest requestedAt that reads as a time, else the first
// listed) stands at the place of the first of its kind. Its install serves
// them all, and a failure report names only the app and the phone.
std::vector<RemoteRequest> fold_requests(std::vector<RemoteRequest> requests);
// One install per app and phone (phone ids compared as same_id does), at the
// place of the first of its kind: the first that offers an update, else the
// first listed. The window shows one row per app and phone, and the reply's
// cut must count apps and phones, not repeats that would hide the others.
std::vector<RemoteInstall> fold_installs(std::vector<RemoteInstall> installs);
// The key of an update on the phone `udid` (the offer's own, by default).
std::string update_key(const RemoteInstall& i, std::optional<std::string_view> udid = std::nullopt);
std::string refresh_key(std::string_view bundle_id, std::string_view udid);

// Action key -> when its last attempt failed.
using FailedAttempts = std::map<std::string, UtcTime>;
// Refresh key -> how many of its attempts failed in a row.
using RefreshFailures = std::map<std::string, std::uint32_t>;
// A refresh that keeps failing is not tried every 1800 seconds for ever
// (each try may sign in to Apple): after n failures in a row it cools for
// 1800 s x 2^(n-1), at most a day; while the app still opens, at most half
// the time it has `left`, never under 1800 s, so tries grow closer again
// near its end.
std::chrono::seconds refresh_cooldown(std::uint32_t failures,
                                      std::optional<std::chrono::seconds> left = std::nullopt);
// Keys of actions that succeeded in this run, with when: the service may go
// on offering a build whose install report it refused, and without this
// memory every pass would install it again.
using DoneActions = std::map<std::string, UtcTime>;

// Refresh key -> until when it is held after a refresh that stayed short.
using HeldRefreshes = std::map<std::string, UtcTime>;

bool cooling_down(const FailedAttempts& failed, const std::string& key, UtcTime now,
                  std::chrono::seconds length = kCooldown);
bool may_try_action(const FailedAttempts& failed, UtcTime now, const RemoteRequest& r);
// A time later than `now` (the clock was set back) becomes `now`, so that a
// cooldown or a wait lasts at most its own length from here. The purges do
// this first.
void clamp_to_now(std::map<std::string, UtcTime>& stamps, UtcTime now);
// Drops every entry as old as its cooldown or older: 1800 seconds, or for a
// refresh that failed in a row its longest backoff.
void purge_cooldowns(FailedAttempts& failed, UtcTime now,
                     const RefreshFailures* refresh_failures = nullptr);
// Drops done keys that carry no build or time after 1800 seconds; the others
// stay for the run.
void purge_done(DoneActions& done, UtcTime now);
// Drops the holds that ended; one that ends further than kShortRefreshHold
// from now (the clock was set back) ends that far from now.
void purge_holds(HeldRefreshes& held, UtcTime now);
// A done key that is still remembered.
bool already_done(const DoneActions& done, const std::string& key);

struct PlanContext {
  std::vector<std::string> phones;
  std::vector<PresentInstall> present;
  std::vector<RemoteInstall> remote_installs;
  std::vector<RemoteRequest> requests;
  const FailedAttempts* failed = nullptr;
  const DoneActions* done = nullptr;
  const HeldRefreshes* held = nullptr;
  const RefreshFailures* refresh_failures = nullptr;
  UtcTime now{};
  bool auto_update = true;
  bool signed_in = false;
  // The most requests planned; those left out by it are counted here.
  std::size_t max_requests = std::numeric_limits<std::size_t>::max();
  std::size_t* requests_left_out = nullptr;
};

// The refresh of this installed app would be planned on its phone, were no
// request or update of it planned: it stops opening within kRefreshWithin,
// its build is kept, and it is neither cooling after a failure nor held.
bool refresh_due(const PlanContext& ctx, const PresentInstall& p);

// Requests, then updates, then refreshes, each in its list's order. Phones
// are matched as same_id does, and an update acts under the spelling of
// the app's install record (the one of the very spelling when the data
// folder holds several). An update of an app that a request names waits
// for the request, planned or not. One app on one phone is updated at most
// once: the first offer of it listed that is not cooling after a failure
// stands, and while it is done no other offer is planned. A due refresh of
// an app with a request or update planned stands by behind them.
std::vector<UpdateAction> plan_updates(const PlanContext& ctx);

// {"appId":..,"message":..,"udid":..}, compact.
std::string encode_request_failure(std::string_view udid, std::string_view app_id,
                                   std::string_view message);
// Tells the service a request could not be served; the outcome is ignored.
boost::asio::awaitable<void> report_request_failed(const Api& api, std::string_view token,
                                                   std::string_view udid, std::string_view app_id,
                                                   std::string_view message);

// How long a job may go without any change of its state, message or
// progress before the wait gives up, and the most a wait ever takes.
struct JobWait {
  std::chrono::seconds quiet{1200};
  std::chrono::seconds overall{4 * 3600};
  std::chrono::seconds look_every{2};
};
// The job once it is done or failed; none when it went `quiet` without any
// change of its state, message or progress (time spent queued behind
// another install does not count), or after `overall`. The pipeline's own
// steps add up to far more than a fixed 1200 seconds, so a fixed limit
// would report installs failed that then land.
boost::asio::awaitable<std::optional<state::Job>> wait_for_job(state::AppState& state,
                                                               std::string id, JobWait limits = {});

// Installs the current build of one app of the account and reports it: the
// job when it is done, else the reason sentence. With `most_unfinished`, the
// job is not started (the sentence of installs waiting) while that many
// have not finished.
boost::asio::awaitable<std::expected<state::Job, std::string>> update_app(
    std::shared_ptr<state::AppState> state, const Api& api, std::string token, std::string app_id,
    std::string app_name, std::string udid, std::string bundle_id, JobWait limits = {},
    std::optional<std::size_t> most_unfinished = std::nullopt);

// The window's install from the app library: update_app, then "making" of
// the library cleared (success) or its "failed" set, while it still names
// this app and phone; then the updater is woken.
boost::asio::awaitable<void> install_from_library(std::shared_ptr<state::AppState> state,
                                                  std::string token, std::string app_id,
                                                  std::string app_name, std::string udid,
                                                  std::string bundle_id);

}  // namespace zovazizor::service
