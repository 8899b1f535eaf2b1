/*
 * Maps the operations of the web service to requests and typed results. Most functions fill in an
 * Endpoint, await `call` and pass the body to a reader, or drop it when only success matters;
 * errors from `call` are handed on unchanged. Bodies built here are encoded first, and a failed
 * encoding is reported as Refused(400) without sending anything. The reachability check is the
 * exception: it sends its own request, because `call` would turn some answers into errors.
 */
#include "service/calls.hpp"

#include "base/json.hpp"

namespace zovazizor::service {

namespace {

using Limit = Endpoint::Limit;

// A compact one-key object; the values here are program-made or checked
// texts, so writing cannot fail on them unless they are not UTF-8.
std::optional<std::string> one_key_body(const char* key, std::string_view value) {
  json::Json j = json::Json::object();
  j[key] = std::string(value);
  auto text = json::dump_compact(j);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The reader runs only on a successful answer, and its own error is passed on as it is. It gets a
// view of a body that is gone once the caller's statement ends, so T must own its data.
template <class T>
ServiceResult<T> read_or_fail(ServiceResult<Answer>&& answer,
                              ServiceResult<T> (*read)(std::string_view)) {
  if (!answer) return std::unexpected(answer.error());
  return read(answer->body);
}

}  // namespace

asio::awaitable<ServiceResult<ConnectStart>> request_connect(const Api& api,
                                                             std::string_view zovazizor_id) {
  auto body = one_key_body("zovazizorId", zovazizor_id);
  if (!body) co_return std::unexpected(ServiceError::refused(400));
  // The endpoint is a named local because `call` keeps a reference to it while suspended; it lives
  // in this coroutine's frame until the reply is in.
  Endpoint e{.method = "POST", .path = "/api/zovazizor/connect", .reply_used = true};
  co_return read_or_fail(co_await call(api, e, {}, std::move(*body)), &read_connect_start);
}

// Makes a single attempt and has three outcomes: an empty optional for 202, a filled one for 200,
// and an error. Repeating the attempt is left to the caller.
asio::awaitable<ServiceResult<std::optional<Got>>> claim_connect_once(const Api& api,
                                                                      std::string_view secret) {
  auto body = one_key_body("secret", secret);
  if (!body) co_return std::unexpected(ServiceError::refused(400));
  // No announced-length limit on this reply: its body is read whole.
  Endpoint e{.method = "POST",
             .path = "/api/zovazizor/connect/claim",
             .reply_used = true,
             .length_limit = false};
  auto answer = co_await call(api, e, {}, std::move(*body));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 202) co_return std::nullopt;
  // `call` lets the whole 2xx range through, so a 204, say, arrives here and becomes Refused(204)
  // instead of being read as a claim.
  if (answer->status != 200)
    co_return std::unexpected(ServiceError::refused(static_cast<std::uint16_t>(answer->status)));
  auto got = read_got(answer->body);
  if (!got) co_return std::unexpected(got.error());
  co_return std::optional<Got>(std::move(*got));
}

asio::awaitable<ServiceResult<void>> revoke_device_token(const Api& api, std::string_view token) {
  Endpoint e{.method = "DELETE", .path = "/api/zovazizor/token", .token = true};
  auto answer = co_await call(api, e, token);
  if (!answer) co_return std::unexpected(answer.error());
  // The reply is not used, so any 2xx status counts as success.
  co_return ServiceResult<void>();
}

// Not a coroutine: it returns the other function's awaitable directly. The id is a literal, so the
// view of it remains valid however late the awaitable is started; the caller still has to keep
// `api` and the token alive.
asio::awaitable<ServiceResult<DeviceBuild>> request_tolvo_app_build(const Api& api,
                                                                    std::string_view token) {
  return request_app_build(api, token, "tolvo-app");
}

asio::awaitable<ServiceResult<DeviceBuild>> request_app_build(const Api& api,
                                                              std::string_view token,
                                                              std::string_view app_id) {
  // The one id with a path of its own is matched exactly. Any other is encoded to stay a single
  // segment: "a/b" gives "/api/zovazizor/apps/a%2Fb/device-build".
  std::string path = app_id == "tolvo-app"
                         ? std::string("/api/zovazizor/tolvo-app/device-build")
                         : "/api/zovazizor/apps/" + percent_encode(app_id) + "/device-build";
  Endpoint e{.method = "POST",
             .path = std::move(path),
             .token = true,
             .reply_used = true,
             .limit = Limit::DeviceBuild};
  // The request has no parameters, so its body is an empty JSON object. It may run for the
  // device-build limit, 15 minutes by default, where the ordinary limit is one minute.
  co_return read_or_fail(co_await call(api, e, token, "{}"), &read_device_build);
}

asio::awaitable<ServiceResult<void>> report_install(const Api& api, std::string_view token,
                                                    const InstallReport& report) {
  // Encoded before the endpoint is set up, so a report that cannot be written never reaches the
  // service.
  auto body = encode_install_report(report);
  if (!body) co_return std::unexpected(ServiceError::refused(400));
  Endpoint e{.method = "POST", .path = "/api/zovazizor/installs", .token = true};
  auto answer = co_await call(api, e, token, std::move(*body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return ServiceResult<void>();
}

asio::awaitable<ServiceResult<Updates>> fetch_updates(const Api& api, std::string_view token) {
  Endpoint e{.method = "GET", .path = "/api/zovazizor/updates", .token = true, .reply_used = true};
  co_return read_or_fail(co_await call(api, e, token), &read_updates);
}

asio::awaitable<ServiceResult<AccountApps>> fetch_account_apps(const Api& api,
                                                               std::string_view token) {
  Endpoint e{.method = "GET", .path = "/api/zovazizor/apps", .token = true, .reply_used = true};
  co_return read_or_fail(co_await call(api, e, token), &read_account_apps);
}

// The body is sent exactly as the caller wrote it; nothing here checks that it is JSON.
asio::awaitable<ServiceResult<void>> post_request_failed(const Api& api, std::string_view token,
                                                         std::string body) {
  Endpoint e{.method = "POST", .path = "/api/zovazizor/install-requests/failed", .token = true};
  auto answer = co_await call(api, e, token, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return ServiceResult<void>();
}

// Returns the reply as raw text for the caller to interpret. An empty string is still a success: a
// 2xx reply that was too long or broke off ends up as one, so callers must not expect JSON each
// time.
asio::awaitable<ServiceResult<std::string>> post_heartbeat(const Api& api, std::string_view token,
                                                           std::string body) {
  Endpoint e{.method = "POST",
             .path = "/api/zovazizor/heartbeat",
             .token = true,
             .reply_used = true,
             .too_long_is_unread = true,
             .limit = Limit::Heartbeat};
  auto answer = co_await call(api, e, token, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->body);
}

// Sends no token, and is false only when the client reports an error instead of a response, for
// instance when the health limit (6 seconds by default) runs out.
asio::awaitable<bool> service_reachable(const Api& api) {
  // Any answer counts, 429 and 5xx too, so the status is not classified.
  http::Request request;
  request.method = "HEAD";
  request.url = api.base() + "/api/health";
  request = with_user_agent(std::move(request));
  request.timeout = api.limits.health;
  request.discard_body = true;
  auto response = co_await api.client.send(std::move(request));
  co_return response.has_value();
}

}  // namespace zovazizor::service
