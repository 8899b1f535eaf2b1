/*
 * Starts services on the phone through lockdown and exchanges property lists with them to look up
 * and install apps, trust a signer, list provisioning profiles and keep a heartbeat going; it also
 * dates crash reports by their file names. connect_service does the session, start and TLS steps
 * and returns a connection ready for use. The request functions borrow such a connection and take
 * the next message read as the answer, so only one of them may use a connection at a time. Errors
 * return to the caller from the first step that fails, except where a value is optional.
 */
#include "device/services.hpp"

#include <algorithm>
#include <chrono>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/tls.hpp"

namespace zovazizor::device {

// The provider is held by reference for the whole run, so here, unlike with the provider's own
// awaitables, it must outlive the coroutine.
asio::awaitable<Result<DeviceConnection>> connect_service(const DeviceProvider& provider,
                                                          std::string service) {
  auto lockdown = co_await lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return fail(std::move(pairing).error());
  // The session comes before StartService, which lockdown grants to a paired host inside a
  // session. The legacy flag it returns is kept for start_tls.
  auto legacy = co_await lockdown_start_session(*lockdown, *pairing);
  if (!legacy) co_return fail(std::move(legacy).error());
  std::optional<std::string> udid;
  // The UDID is optional: a failed read or a value that is not a string leaves it unset and the
  // service still starts.
  if (auto id = co_await lockdown_get_value(*lockdown, "UniqueDeviceID", std::nullopt);
      id && id->string()) {
    udid = *id->string();
  }
  auto port = co_await lockdown_start_service(*lockdown, std::move(service));
  if (!port) co_return fail(std::move(port).error());
  // The service listens on a port of its own, so this is a second connection. The lockdown one
  // stays open in this frame until the coroutine ends.
  auto connection = co_await provider.connect(port->port);
  if (!connection) co_return fail(std::move(connection).error());
  if (port->tls) {
    // This fetch can fail even though the first one worked, since a multiplexer provider reads the
    // record anew each time.
    auto again = co_await provider.pairing_file();
    if (!again) co_return fail(std::move(again).error());
    // start_tls changes the connection in place, so from here on the same object carries encrypted
    // traffic.
    if (auto tls = co_await start_tls(*connection, *again, *legacy); !tls) {
      co_return fail(std::move(tls).error());
    }
  }
  // Assigned only when lockdown gave one, so a UDID already set by the provider's connect is not
  // wiped.
  if (udid) connection->udid = std::move(udid);
  co_return std::move(*connection);
}

asio::awaitable<Result<DeviceConnection>> connect_installation_proxy(
    const DeviceProvider& provider) {
  co_return co_await connect_service(provider, "com.apple.mobile.installation_proxy");
}

asio::awaitable<Result<std::map<std::string, plist::Value>>> installation_proxy_lookup(
    DeviceConnection& connection, std::optional<std::string> application_type,
    std::optional<std::vector<std::string>> bundle_ids) {
  plist::Dict options{{"ApplicationType", plist::Value(application_type.value_or("Any"))}};
  // No list leaves BundleIDs out, so the lookup is not narrowed by bundle; an empty list is still
  // sent, as an empty array.
  if (bundle_ids) {
    plist::Array ids;
    for (auto& id : *bundle_ids) ids.emplace_back(std::move(id));
    options.set("BundleIDs", plist::Value(std::move(ids)));
  }
  plist::Dict request{{"Command", plist::Value("Lookup")},
                      {"ClientOptions", plist::Value(std::move(options))}};
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_plist(connection);
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Dict* result = reply->get_dict("LookupResult");
  if (!result) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing LookupResult dictionary in response"));
  }
  std::map<std::string, plist::Value> apps;
  // The result points into reply, which ends with this frame, so the entries are copied out.
  for (const auto& [k, v] : *result) apps.emplace(k, v);
  co_return apps;
}

// Sends only the command: the package must already lie under PublicStaging with this name. The
// progress callback runs inside the read loop, so the next message waits until it returns.
asio::awaitable<Status> installation_proxy_install(DeviceConnection& connection, std::string name,
                                                   std::function<void(std::uint64_t)> progress) {
  plist::Dict request{
      {"Command", plist::Value("Install")},
      {"ClientOptions", plist::Value(plist::Dict{{"PackageType", plist::Value("Developer")}})},
      {"PackagePath", plist::Value("PublicStaging/" + name)}};
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  // One request brings a series of messages. The error is checked first, so a failing message
  // reports no progress; the percentage comes before the status, so a last message with both 100
  // and "Complete" still reports the 100.
  for (;;) {
    auto reply = co_await read_plist(connection);
    if (!reply) co_return fail(std::move(reply).error());
    if (const auto* description = reply->get_string("ErrorDescription")) {
      co_return mobrix_fail(MobrixError::installation_proxy(
          {InstallationProxyError::Kind::OperationFailed, *description}));
    }
    if (const plist::Value* percent = reply->find("PercentComplete")) {
      // A percentage that is not an unsigned integer is skipped rather than treated as a failure,
      // and an empty callback is allowed.
      if (auto p = percent->uint64(); p && progress) progress(*p);
    }
    // Any other status, or none, means the install is still running and the loop reads on.
    if (const auto* status = reply->get_string("Status"); status && *status == "Complete") {
      co_return Status{};
    }
  }
}

asio::awaitable<Result<DeviceConnection>> connect_amfi(const DeviceProvider& provider) {
  co_return co_await connect_service(provider, "com.apple.amfi.lockdown");
}

namespace {

// Pairs a request with the next message by order alone, as nothing in them is matched; a reply
// left unread would be taken for the answer to the next request.
asio::awaitable<Result<plist::Dict>> exchange(DeviceConnection& connection, plist::Dict request) {
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return co_await read_plist(connection);
}

// Built outside the coroutines: g++ 12 cannot take string literals into a
// co_await expression's temporaries.
plist::Dict amfi_request(int action) {
  return plist::Dict{{"action", plist::Value(action)}};
}
plist::Dict amfi_trust_request(std::string uuid) {
  return plist::Dict{{"action", plist::Value(4)},
                     {"input_profile_uuid", plist::Value(std::move(uuid))}};
}
plist::Dict copy_all_request() {
  return plist::Dict{{"MessageType", plist::Value("CopyAll")},
                     {"ProfileType", plist::Value("Provisioning")}};
}

}  // namespace

asio::awaitable<Status> amfi_reveal_developer_mode(DeviceConnection& connection) {
  // Action 0 is the reveal request; amfi_trust_request uses 4 for trusting a signer.
  auto reply = co_await exchange(connection, amfi_request(0));
  if (!reply) co_return fail(std::move(reply).error());
  // The presence of the key decides here, whatever its value; amfi_trust_app_signer needs it to be
  // true.
  if (!reply->contains("success")) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing success key in reveal developer mode response"));
  }
  co_return Status{};
}

asio::awaitable<Result<bool>> amfi_trust_app_signer(DeviceConnection& connection,
                                                    std::string profile_uuid) {
  auto reply = co_await exchange(connection, amfi_trust_request(std::move(profile_uuid)));
  if (!reply) co_return fail(std::move(reply).error());
  // Comparing with an optional true puts a missing key and a false one into the same failure.
  if (reply->get_bool("success") != std::optional<bool>(true)) {
    co_return mobrix_fail(MobrixError::unexpected_response(
        "missing or false success key in trust app signer response"));
  }
  const auto status = reply->get_bool("status");
  if (!status) {
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing status boolean in trust app signer response"));
  }
  // A false status is a valid answer and returns as a successful Result holding false, so callers
  // must check both.
  co_return *status;
}

asio::awaitable<Result<plist::Array>> misagent_copy_all(DeviceConnection& connection) {
  auto reply = co_await exchange(connection, copy_all_request());
  if (!reply) co_return fail(std::move(reply).error());
  const plist::Array* payload = reply->get_array("Payload");
  if (!payload) {
    log::module("services")->warn("Did not get a payload of provisioning profiles as an array");
    co_return mobrix_fail(
        MobrixError::unexpected_response("missing Payload array in CopyAll response"));
  }
  // Every entry is checked before any is returned, so callers can rely on data() being set for
  // each. An empty array passes and means no profiles.
  for (const auto& entry : *payload) {
    if (!entry.data()) {
      log::module("services")->warn("Misagent CopyAll did not return data plists");
      co_return mobrix_fail(
          MobrixError::unexpected_response("CopyAll Payload array contains non-data entry"));
    }
  }
  co_return *payload;
}

namespace {

plist::Dict polo() {
  return plist::Dict{{"Command", plist::Value("Polo")}};
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> heartbeat_round(DeviceConnection& connection, Clock& clock,
                                                       Clock::Duration limit) {
  // Named beforehand to keep the string literal out of the co_await expression, as with the
  // request builders above.
  std::string what = "waiting for the phone's heartbeat";
  auto message = co_await with_timeout(clock, limit, read_plist(connection), std::move(what));
  if (!message) {
    // Only the expired limit becomes a heartbeat Timeout; a closed stream or other read failure
    // keeps its own error.
    if (message.error().find<TimeoutError>()) {
      co_return mobrix_fail(MobrixError::heartbeat(HeartbeatError::Timeout));
    }
    co_return fail(std::move(message).error());
  }
  std::uint64_t interval = 0;
  // Interval is looked at before Command, so a message with both counts as a beat. An integer that
  // does not fit an unsigned value, such as -1, is an error, while an Interval of another type
  // falls through to the Command check.
  if (const plist::Value* value = message->find("Interval"); value && value->integer()) {
    const auto seconds = value->uint64();
    if (!seconds) {
      co_return mobrix_fail(
          MobrixError::unexpected_response("heartbeat Interval is not a valid unsigned integer"));
    }
    interval = *seconds;
  } else if (const auto* command = message->get_string("Command");
             command && *command == "SleepyTime") {
    co_return mobrix_fail(MobrixError::heartbeat(HeartbeatError::SleepyTime));
  } else {
    co_return mobrix_fail(
        MobrixError::unexpected_response("heartbeat response missing both Interval and Command"));
  }
  // Polo goes out only after a valid beat, so SleepyTime and malformed messages get no answer. The
  // limit covers the read above, not this send.
  if (auto sent = co_await send_plist(connection, plist::Value(polo())); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return interval;
}

asio::awaitable<Status> heartbeat_loop(DeviceConnection& connection, Clock& clock,
                                       HeartbeatLimit limit) {
  std::optional<std::uint64_t> last;
  for (;;) {
    // The first call gets nullopt; if the phone then sends Interval 10, the next gets 10. The
    // limit function must not be empty, as calling an empty std::function throws. There is no
    // successful end: the loop runs until a round fails.
    auto interval = co_await heartbeat_round(connection, clock, limit(last));
    if (!interval) co_return fail(std::move(interval).error());
    last = *interval;
  }
}

namespace {

bool crash_name_digits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range. Comparing with '0' and
  // '9' refuses signs and spaces and does not depend on the locale.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int crash_name_number(std::string_view s) {
  // Expects digits already checked by crash_name_digits. The longest part is a four-digit year, so
  // n reaches 9999 at most and cannot overflow.
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

// For the executable "Foo", "Foo-2024-03-05-142530.ips" gives 5 March 2024, 14:25:30 UTC.
std::optional<UtcTime> crash_time_from_name(std::string_view executable,
                                            std::string_view file_name) {
  if (!file_name.starts_with(executable)) return std::nullopt;
  file_name.remove_prefix(executable.size());
  // The dash must follow the executable at once, so "Foo" does not claim
  // "FooBar-2024-03-05-142530". "Foo-Bar-2024-03-05-142530" passes this test but fails the next
  // one, as the dashes then stand in the wrong places.
  if (!file_name.starts_with('-')) return std::nullopt;
  file_name.remove_prefix(1);
  // "%Y-%m-%d-%H%M%S": exactly these 17 characters; what follows is ignored.
  const std::string_view t = file_name.substr(0, 17);
  // The size is tested first, since a shorter rest gives a shorter view and t[10] could lie past
  // its end.
  if (t.size() != 17 || t[4] != '-' || t[7] != '-' || t[10] != '-') return std::nullopt;
  const auto year = t.substr(0, 4), month = t.substr(5, 2), day = t.substr(8, 2),
             hour = t.substr(11, 2), minute = t.substr(13, 2), second = t.substr(15, 2);
  for (auto part : {year, month, day, hour, minute, second})
    if (!crash_name_digits(part)) return std::nullopt;
  // Takes any two-digit month and day; ok() then refuses dates such as month 13 or 30 February.
  const std::chrono::year_month_day ymd{std::chrono::year(crash_name_number(year)),
                                        std::chrono::month(unsigned(crash_name_number(month))),
                                        std::chrono::day(unsigned(crash_name_number(day)))};
  // Second 60 is let through for a leap second; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || crash_name_number(hour) > 23 || crash_name_number(minute) > 59 ||
      crash_name_number(second) > 60) {
    return std::nullopt;
  }
  // The phone names the time, which may lie outside the window of times read.
  return time_in_window(std::chrono::sys_days(ymd) + std::chrono::hours(crash_name_number(hour)) +
                        std::chrono::minutes(crash_name_number(minute)) +
                        std::chrono::seconds(crash_name_number(second)));
}

std::map<std::string, UtcTime> latest_crash_times(const AfcPacket& listing,
                                                  const std::vector<std::string>& executables) {
  // Views into executables, which outlives this call, so the names are copied only for the result.
  std::vector<std::string_view> wanted;
  for (const auto& e : executables) {
    // Only accepted names count towards the cap: 33 names with one repeated still all fit into 32
    // places.
    if (wanted.size() == kMaxCrashExecutables) break;
    // An empty executable would match any name that starts with a dash and a date.
    if (e.empty() || e.size() > kMaxCrashExecutableBytes) continue;
    if (std::find(wanted.begin(), wanted.end(), e) == wanted.end()) wanted.push_back(e);
  }
  // Runs parallel to wanted: latest[i] belongs to wanted[i] and stays empty until a report
  // matches.
  std::vector<std::optional<UtcTime>> latest(wanted.size());
  if (!wanted.empty()) {
    afc_each_dir_name(listing, [&](std::string_view name) {
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto t = crash_time_from_name(wanted[i], name);
        // Keeps the larger time whatever the listing's order: reports from 09:00 and 14:25 on one
        // day leave 14:25 either way.
        if (t && (!latest[i] || *t > *latest[i])) latest[i] = t;
      }
      // Returning true keeps the walk going, as a newer report may come later in the listing.
      return true;
    });
  }
  std::map<std::string, UtcTime> out;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (latest[i]) out.emplace(std::string(wanted[i]), *latest[i]);
  return out;
}

// The names are taken by value so that they live in this frame across the awaits, while the
// provider is borrowed and must outlive the run.
asio::awaitable<Result<std::map<std::string, UtcTime>>> read_latest_crash_times(
    const DeviceProvider& provider, std::vector<std::string> executables) {
  auto connection = co_await connect_service(provider, "com.apple.crashreportcopymobile");
  if (!connection) co_return fail(std::move(connection).error());
  // The AFC connection takes over the service connection and, as a local, ends with this
  // coroutine, so each call starts the service afresh.
  AfcConnection afc{std::move(*connection)};
  auto reply = co_await afc_read_dir(afc, "/");
  if (!reply) co_return fail(std::move(reply).error());
  co_return latest_crash_times(*reply, executables);
}

}  // namespace zovazizor::device
