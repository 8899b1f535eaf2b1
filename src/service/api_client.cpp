/*
 * Carries out one web-service call from a table-like Endpoint description and reduces its outcome
 * to an Answer or a ServiceError. make_api supplies the client and the source of the base address;
 * call then builds the request from them, sends it and lets classify_status judge the status,
 * whether it came with a reply or with a client error. The address and environment helpers feed
 * the default base.
 */
#include "service/api_client.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/unicode_text.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::service {

std::string to_string(const ServiceError& e) {
  switch (e.kind) {
    case ServiceError::Kind::Unlinked:
      return "Unlinked";
    case ServiceError::Kind::Unavailable:
      return "Unavailable";
    case ServiceError::Kind::Refused:
      return fmt::format("Refused({})", e.status);
  }
  return "Unavailable";
}

// The success range is tested first and whatever no class claims falls through to Refused: 503 is
// Unavailable, 404 becomes Refused(404) and an unfollowed 302 becomes Refused(302).
std::optional<ServiceError> classify_status(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return ServiceError::unlinked();
  if (status == 429 || (status >= 500 && status <= 599)) return ServiceError::unavailable();
  return ServiceError::refused(static_cast<std::uint16_t>(status));
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string tolvo_site() {
  return "https://" + std::string(state::kTolvoSiteHost);
}

std::string built_in_api_base() {
  return "https://api." + std::string(state::kTolvoSiteHost);
}

std::string api_base(const EnvReader& env) {
  auto value = env("TOLVO_ZOVAZIZOR_API");
  if (!value || !text::is_valid_utf8(*value)) return built_in_api_base();
  // Both the trimmed view and the parsed URL point into `value`, which therefore has to stay alive
  // and unchanged until the return copies the text.
  std::string_view trimmed = text::trim(*value);
  auto url = boost::urls::parse_absolute_uri(trimmed);
  if (!url || url->scheme() != "https" || !url->has_authority() || url->host().empty())
    return built_in_api_base();
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string user_agent() {
  return "TolvoZovazizor/" + std::string(state::kVersion);
}

http::Request with_user_agent(http::Request request) {
  (void)request.headers.set("user-agent", user_agent());
  return request;
}

std::optional<http::Client> http_client(asio::any_io_executor executor, std::string extra_ca_pem,
                                        CallLimits limits) {
  auto client = http::Client::create(std::move(executor), {.extra_ca_pem = std::move(extra_ca_pem),
                                                           .connect_timeout = limits.connect,
                                                           .request_timeout = limits.request,
                                                           .follow_redirects = false});
  if (!client) return std::nullopt;
  return std::move(*client);
}

std::optional<Api> make_api(state::AppState& state) {
  // The hooks are copied out and run only after `with` has returned. The Api keeps its own copy of
  // the base hook, so replacing the hook in the state later does not affect an Api already made.
  auto [base_hook, client_hook] = state.hooks.with(
      [](const state::StateHooks& h) { return std::pair(h.api_base, h.http_client); });
  auto client = client_hook ? client_hook() : http_client(state.executor);
  if (!client) return std::nullopt;
  Api api{.client = std::move(*client)};
  // With no hook, Api's default member stays, which reads the environment through api_base.
  if (base_hook) api.base = std::move(base_hook);
  return api;
}

namespace {

std::chrono::milliseconds limit_of(const CallLimits& limits, Endpoint::Limit which) {
  switch (which) {
    case Endpoint::Limit::DeviceBuild:
      return limits.device_build;
    case Endpoint::Limit::Heartbeat:
      return limits.heartbeat;
    case Endpoint::Limit::Health:
      return limits.health;
    case Endpoint::Limit::Request:
      break;
  }
  return limits.request;
}

}  // namespace

// `api`, `endpoint` and the characters behind `token` are only referred to, so they must outlive
// the awaited call; `body` is owned by the coroutine.
asio::awaitable<ServiceResult<Answer>> call(const Api& api, const Endpoint& endpoint,
                                            std::string_view token, std::string body) {
  http::Request request;
  request.method = std::string(endpoint.method);
  request.url = api.base() + endpoint.path;
  request = with_user_agent(std::move(request));
  if (endpoint.token) {
    // A token that cannot be set as a header value ends the call before anything is sent, and the
    // error does not carry it.
    if (!request.headers.set("authorization", "Zovazedez " + std::string(token)))
      co_return std::unexpected(ServiceError::unavailable());
  }
  if (endpoint.method == "POST") {
    (void)request.headers.set("content-type", "application/json");
    request.body = std::move(body);
  }
  request.timeout = limit_of(api.limits, endpoint.limit);
  if (endpoint.reply_used) {
    // Refused unread when announced; a chunked or close-ended reply is cut
    // off at the same bound, or the client's far larger default would hold.
    if (endpoint.length_limit) request.max_announced_length = kReplyLengthLimit;
    request.max_body_bytes = kReplyLengthLimit;
  } else {
    request.discard_body = true;
  }

  auto response = co_await api.client.send(std::move(request));
  if (!response) {
    // A used reply refused by its announced length still has its status:
    // a non-2xx answer is classified by the status like any other.
    if (const auto* e = response.error().find<HttpError>(); e && e->status) {
      // The status is judged before the length: an oversized 404 reply is Refused(404), while an
      // oversized 200 reply goes on to the next check and is an empty Answer or Unavailable,
      // depending on the endpoint.
      if (auto failed = classify_status(*e->status)) co_return std::unexpected(*failed);
      if (endpoint.too_long_is_unread && e->kind == HttpError::Kind::Body)
        co_return Answer{*e->status, {}};
    }
    co_return std::unexpected(ServiceError::unavailable());
  }
  if (auto failed = classify_status(response->status)) co_return std::unexpected(*failed);
  co_return Answer{response->status, std::move(response->body)};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte has to be unsigned: a negative char would match no range and be formatted with a
  // minus sign. "a/b" becomes "a%2Fb", and a two-byte UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace zovazizor::service
