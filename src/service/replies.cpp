/*
 * Turns the web service's JSON reply bodies into typed records, and an install report into JSON
 * text for sending. A body goes through read_reply, which parses it, insists on an object at the
 * top and hands that to a small reader built from the field helpers; lists go on to one reader per
 * element. The first failure ends the reading and travels up as a JsonError naming its cause,
 * until read_reply swaps it for Unavailable. No state is kept between calls.
 */
#include "service/replies.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/time.hpp"

namespace zovazizor::service {

namespace {

using json::Json;

// The result carries only the error, so it converts to a Result of whatever type the calling
// reader returns.
std::unexpected<ErrorChain> bad(std::string text) {
  return fail(JsonError{std::move(text)});
}

// Null means the key is absent; a key whose value is JSON null gives a real pointer, and the
// callers rely on that difference. The pointer reaches into `obj` and lives no longer than it.
const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<const Json*> object_of(const Json& value, std::string_view what) {
  if (!value.is_object()) return bad(fmt::format("{} is not an object", what));
  return &value;
}

// Only the kind is checked: an empty string passes, while null is refused as not a string.
Result<std::string> required_text(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return bad(fmt::format("\"{}\" is missing", key));
  if (!v->is_string()) return bad(fmt::format("\"{}\" is not a string", key));
  return v->get<std::string>();
}

// Missing or null: none.
Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return bad(fmt::format("\"{}\" is not a string", key));
  return v->get<std::string>();
}

// Missing: empty; null is an error.
Result<std::string> text_or_empty(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return bad(fmt::format("\"{}\" is not a string", key));
  return v->get<std::string>();
}

// Missing: the default; null is an error.
Result<bool> flag_or(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return bad(fmt::format("\"{}\" is not true or false", key));
  return v->get<bool>();
}

// A missing key and a null both end as none, but a value of the wrong kind is an error that
// carries the key as context.
Result<std::optional<std::uint64_t>> reply_field(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  return with_context(read_reply_field(*v), key);
}

Result<std::optional<UtcTime>> time_field(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  return with_context(read_time_field(*v), key);
}

// Missing: empty; null or anything but a list is an error.
template <class T>
Result<std::vector<T>> list_of(const Json& obj, std::string_view key,
                               Result<T> (*read_one)(const Json&)) {
  const Json* v = find(obj, key);
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return bad(fmt::format("\"{}\" is not a list", key));
  out.reserve(v->size());
  for (const auto& element : *v) {
    // One bad element fails the whole list, and the elements read before it are dropped with
    // `out`.
    T one = ZV_TRY_CTX(read_one(element), std::string(key));
    out.push_back(std::move(one));
  }
  return out;
}

// Parses the reply and reads it; any failure is Unavailable and its cause is
// dropped.
template <class T, class F>
ServiceResult<T> read_reply(std::string_view body, F read) {
  auto parsed = json::parse_strict(body, kReplyReadBudget);
  if (!parsed) return std::unexpected(ServiceError::unavailable());
  // `obj` points into `parsed`, which must stay alive until `read` has copied its texts out.
  auto obj = object_of(*parsed, "the reply");
  if (!obj) return std::unexpected(ServiceError::unavailable());
  Result<T> record = read(**obj);
  if (!record) return std::unexpected(ServiceError::unavailable());
  return std::move(*record);
}

}  // namespace

Result<std::optional<std::uint64_t>> read_reply_field(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // The test is on the kind of number, not its value: 60 is taken, while 60.0 and 6e1 are refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return bad("not a whole number from 0 to 18446744073709551615");
}

Result<std::optional<UtcTime>> read_time_field(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return bad("a time is not a string");
  auto t = parse_time(value.get<std::string>());
  if (!t) return bad("not an RFC 3339 date-time from 1970 to 2200");
  return *t;
}

Json write_time_field(const std::optional<UtcTime>& time) {
  // nullptr becomes a JSON null, so the caller's key is still written.
  if (!time) return nullptr;
  return format_time(*time);
}

ServiceResult<ConnectStart> read_connect_start(std::string_view body) {
  return read_reply<ConnectStart>(body, [](const Json& o) -> Result<ConnectStart> {
    ConnectStart r;
    r.code = ZV_TRY(required_text(o, "code"));
    r.secret = ZV_TRY(required_text(o, "secret"));
    r.pollMs = ZV_TRY(reply_field(o, "pollMs"));
    return r;
  });
}

ServiceResult<Got> read_got(std::string_view body) {
  return read_reply<Got>(body, [](const Json& o) -> Result<Got> {
    Got r;
    r.token = ZV_TRY(required_text(o, "token"));
    r.account = ZV_TRY(required_text(o, "account"));
    return r;
  });
}

ServiceResult<DeviceBuild> read_device_build(std::string_view body) {
  return read_reply<DeviceBuild>(body, [](const Json& o) -> Result<DeviceBuild> {
    DeviceBuild r;
    r.ipaUrl = ZV_TRY(required_text(o, "ipaUrl"));
    r.buildId = ZV_TRY(optional_text(o, "buildId"));
    r.bundleId = ZV_TRY(optional_text(o, "bundleId"));
    return r;
  });
}

Result<RemoteInstall> read_remote_install(const Json& value) {
  // The reference reaches into `value`, not into the temporary Result, so it holds for the whole
  // function.
  const Json& o = *ZV_TRY(object_of(value, "an install"));
  RemoteInstall r;
  r.udid = ZV_TRY(required_text(o, "udid"));
  r.appId = ZV_TRY(required_text(o, "appId"));
  r.appName = ZV_TRY(text_or_empty(o, "appName"));
  r.bundleId = ZV_TRY(required_text(o, "bundleId"));
  r.buildId = ZV_TRY(optional_text(o, "buildId"));
  r.latestBuildId = ZV_TRY(optional_text(o, "latestBuildId"));
  // A time that cannot be read, or one outside 1970 to 2200, fails this install and with it the
  // whole updates reply.
  r.expiresAt = ZV_TRY(time_field(o, "expiresAt"));
  r.updateAvailable = ZV_TRY(flag_or(o, "updateAvailable", false));
  return r;
}

Result<RemoteRequest> read_remote_request(const Json& value) {
  const Json& o = *ZV_TRY(object_of(value, "a request"));
  RemoteRequest r;
  r.udid = ZV_TRY(required_text(o, "udid"));
  r.appId = ZV_TRY(required_text(o, "appId"));
  r.appName = ZV_TRY(text_or_empty(o, "appName"));
  r.bundleId = ZV_TRY(required_text(o, "bundleId"));
  // Kept as text so that a malformed time does not fail the reply; check_for_updates parses it
  // later and falls back to when it first saw the request.
  r.requestedAt = ZV_TRY(text_or_empty(o, "requestedAt"));
  return r;
}

Result<AccountApp> read_account_app(const Json& value) {
  const Json& o = *ZV_TRY(object_of(value, "an app"));
  AccountApp r;
  r.id = ZV_TRY(required_text(o, "id"));
  r.name = ZV_TRY(required_text(o, "name"));
  r.bundleId = ZV_TRY(required_text(o, "bundleId"));
  // An app listed without the key counts as built.
  r.built = ZV_TRY(flag_or(o, "built", true));
  r.updatedAt = ZV_TRY(optional_text(o, "updatedAt"));
  return r;
}

ServiceResult<Updates> read_updates(std::string_view body) {
  return read_reply<Updates>(body, [](const Json& o) -> Result<Updates> {
    Updates r;
    // Stored as sent; wait_length bounds it later, so 5 becomes 30 seconds and none becomes 60.
    r.pollSeconds = ZV_TRY(reply_field(o, "pollSeconds"));
    // With both lists missing, `{}` is a valid reply that asks for nothing.
    r.installs = ZV_TRY(list_of<RemoteInstall>(o, "installs", &read_remote_install));
    r.requests = ZV_TRY(list_of<RemoteRequest>(o, "requests", &read_remote_request));
    return r;
  });
}

ServiceResult<AccountApps> read_account_apps(std::string_view body) {
  return read_reply<AccountApps>(body, [](const Json& o) -> Result<AccountApps> {
    AccountApps r;
    // A reply without "apps" gives an empty list, which check_for_updates stores over the earlier
    // one; a failed reply leaves the earlier list standing.
    r.apps = ZV_TRY(list_of<AccountApp>(o, "apps", &read_account_app));
    return r;
  });
}

Result<std::string> encode_install_report(const InstallReport& report) {
  Json j = Json::object();
  j["udid"] = report.udid;
  j["appId"] = report.appId;
  j["bundleId"] = report.bundleId;
  j["expiresAt"] = write_time_field(report.expiresAt);
  // The test is for presence, not content: a build id that is set but empty is still written.
  if (report.buildId) j["buildId"] = *report.buildId;
  return json::dump_compact(j);
}

}  // namespace zovazizor::service
