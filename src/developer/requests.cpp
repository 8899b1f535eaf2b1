/*
 * Sends property-list requests to a developer service and sorts what comes back into an answer, a
 * refusal by the service or a failure on the way. send_developer_request is the core: it builds
 * the body, fetches fresh headers, posts, parses the reply and reads its resultCode. It keeps a
 * refusal beside the answer rather than in place of it, so a caller can still look for a usable
 * result. send_request turns that refusal into a plain error, while the detail functions choose
 * which error to report when a result can't be taken from the answer.
 */
#include "developer/requests.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::developer {

namespace asio = boost::asio;
using signin::SideloadError;

namespace {

constexpr std::string_view kNoMessage = "No error message given.";

// An absent platform is treated as Ios, while Any yields an empty segment, so leaving the argument
// out and passing Any give different addresses. Each non-empty segment carries its own trailing
// slash because the address format puts none between segment and action.
std::string_view segment(std::optional<ServicePlatform> platform) {
  switch (platform.value_or(ServicePlatform::Ios)) {
    case ServicePlatform::Any:
      return "";
    case ServicePlatform::Ios:
      return "ios/";
    case ServicePlatform::Tvos:
      return "tvos/";
    case ServicePlatform::Watchos:
      return "watchos/";
  }
  // Reached only by a value outside the four enumerators, for which the function must still return
  // something.
  return "ios/";
}

// Changes ASCII letters only and ignores the locale, so digits and hyphens in a UUID pass through
// as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The header error names the header, never its value (a token).
ErrorChain invalid_header(std::string_view name) {
  return ErrorChain::of(HttpError{HttpError::Kind::Other, std::nullopt, "",
                                  fmt::format("invalid value for header {}", name)});
}

}  // namespace

std::string developer_services_url(std::string_view base, std::string_view action,
                                   std::optional<ServicePlatform> platform) {
  return fmt::format("{}/services/{}/{}{}.action?clientId={}", base, kProtocolVersion,
                     segment(platform), action, kClientId);
}

plist::Dict developer_request_body(const std::optional<plist::Dict>& action_keys,
                                   std::string request_id) {
  plist::Dict body;
  body.set("clientId", std::string(kClientId));
  body.set("protocolVersion", std::string(kProtocolVersion));
  body.set("requestId", std::move(request_id));
  body.set("userLocale", plist::Array{plist::Value("en_US")});
  // An absent dictionary and an empty one give the same body. The action's keys have to come after
  // the standard four, since the later set is the one that decides a shared key's value.
  if (action_keys)
    for (const auto& [key, value] : *action_keys) body.set(key, value);
  return body;
}

// Both account values are checked before either is set, so a bad one gives an error naming its
// header and no partly filled map gets out. That check is also why the results of the two set
// calls can be dropped.
asio::awaitable<Result<http::Headers>> developer_request_headers(DeveloperSession& session) {
  auto data = co_await signin::get_anisette_data(session.anisette, *session.grandslam);
  if (!data) co_return fail(std::move(data).error());
  auto headers = signin::anisette_header_map(**data);
  if (!headers) co_return fail(std::move(headers).error());
  if (!http::valid_header_value(session.xcode_token.token))
    co_return fail(invalid_header("X-Apple-GS-Token"));
  if (!http::valid_header_value(session.adsid))
    co_return fail(invalid_header("X-Apple-I-Identity-Id"));
  (void)headers->set("X-Apple-GS-Token", session.xcode_token.token);
  (void)headers->set("X-Apple-I-Identity-Id", session.adsid);
  co_return std::move(*headers);
}

asio::awaitable<Result<DeveloperResponse>> send_developer_request(DeveloperSession& session,
                                                                  std::string url,
                                                                  std::optional<plist::Dict> body) {
  // Each call makes a new request id, so sending the same action twice gives two different ids.
  plist::Dict dict = developer_request_body(body, upper(uuid_v4().to_hyphenated()));

  auto request = signin::grandslam_post(*session.grandslam, std::move(url));
  if (!request) co_return fail(std::move(request).error());
  auto xml = plist::to_xml(plist::Value(std::move(dict)));
  if (!xml) co_return fail(std::move(xml).error());
  request->body = std::move(*xml);
  request->check_status = true;

  // Fetched after the body has been turned into XML, so a body that can't be written costs no
  // anisette fetch, and the headers are as recent as possible when the request leaves.
  auto headers = co_await developer_request_headers(session);
  if (!headers)
    co_return fail(std::move(headers).error().context("Failed to get anisette headers"));
  for (const auto& [name, value] : *headers) (void)request->headers.set(name, value);

  auto response = co_await session.grandslam->client.send(std::move(*request));
  if (!response) {
    // The kind of HttpError decides the wording: a refused status and a broken body each get their
    // own context, and other transport errors go up unchanged.
    const HttpError* e = response.error().find<HttpError>();
    if (e && e->kind == HttpError::Kind::Status)
      co_return fail(std::move(response).error().context("Developer request failed"));
    // The answer started but its body broke off.
    if (e && e->kind == HttpError::Kind::Body)
      co_return fail(
          std::move(response).error().context("Failed to read developer request response text"));
    co_return fail(std::move(response).error());
  }
  // The client refuses 400 and up; the rest of the range is the service's too.
  if (response->status >= 400 && response->status <= 599)
    co_return fail(
        ErrorChain::of(HttpError{HttpError::Kind::Status, response->status, response->url, ""})
            .context("Developer request failed"));
  if (!text::is_valid_utf8(response->body))
    co_return fail(ErrorChain::message("response body is not valid UTF-8")
                       .context("Failed to read developer request response text"));

  // Apple's answer: read like other outside property lists.
  auto parsed = plist::parse_xml(response->body, plist::RepeatedKeys::KeepLast);
  // A readable list whose root isn't a dictionary is turned into a failed parse here, so the check
  // below gives both cases the same context. It also guarantees that dict() can be dereferenced
  // further down.
  if (parsed && !parsed->dict())
    parsed = fail(PlistError{
        fmt::format("expected a dictionary, found {}", plist::kind_name(parsed->kind()))});
  if (!parsed)
    co_return fail(std::move(parsed).error().context("Failed to parse developer request plist"));

  DeveloperResponse out{std::move(*parsed->dict()), std::nullopt};
  // Points into out.answer, so out must stay where it is until the code has been read.
  const plist::Value* code_value = out.answer.find("resultCode");
  // An answer without the key counts as a success with a warning; only a code that is present can
  // make a refusal.
  if (!code_value) {
    log::module("developer")->warn("No resultCode in developer request response");
    co_return out;
  }
  // A code that is there but cannot be read may be any refusal: never taken
  // for a success.
  const std::optional<std::int64_t> code = code_value->int64();
  if (!code) {
    const plist::Integer* past = code_value->integer();
    // An integer that int64() could not give is reported by its number, any other value by the
    // name of its kind.
    const std::string found =
        past ? std::to_string(past->bits) : std::string(plist::kind_name(code_value->kind()));
    co_return fail(
        ErrorChain::of(PlistError{fmt::format(
                           "expected a signed 64-bit integer for resultCode, found {}", found)})
            .context("Failed to parse developer request plist"));
  }
  if (*code == 0) co_return out;

  const std::string* user_string = out.answer.get_string("userString");
  const std::string* result_string = out.answer.get_string("resultString");
  // Prefers userString, then resultString, then the fixed text. It is a copy, so the answer keeps
  // its own strings when the message is moved into the error below.
  std::string message = user_string     ? *user_string
                        : result_string ? *result_string
                                        : std::string(kNoMessage);
  // Only the log line is shortened; the error receives the whole message. Logging has to come
  // first because the message is moved away afterwards.
  log::module("developer")
      ->error("Developer request returned error code {}: {} ({})", *code, log::cut(message),
              log::cut(result_string ? std::string_view(*result_string) : kNoMessage));
  out.error = SideloadError::DeveloperError{*code, std::move(message)};
  co_return out;
}

asio::awaitable<Result<plist::Dict>> send_request(DeveloperSession& session, std::string url,
                                                  std::optional<plist::Dict> body) {
  auto response = co_await send_developer_request(session, std::move(url), std::move(body));
  if (!response) co_return fail(std::move(response).error());
  // The answer is dropped on a refusal. Callers that need the dictionary despite a nonzero code
  // have to use send_developer_request.
  if (response->error) co_return fail(SideloadError{*response->error});
  co_return std::move(response->answer);
}

namespace detail {

// A refusal explains why the result is missing, so it takes precedence and the extraction error is
// discarded. Only under a zero or absent resultCode does the extraction error reach the caller.
ErrorChain extraction_failure(const DeveloperResponse& response, ErrorChain extraction) {
  if (response.error) return ErrorChain::of(SideloadError{*response.error});
  return std::move(extraction).context("Failed to extract developer request result");
}

// Attaches the whole answer, since there is no value under the key to show.
ErrorChain missing_result(const DeveloperResponse& response, std::string_view key) {
  return extraction_failure(
      response, signin::attach_sensitive_plist(
                    ErrorChain::message(fmt::format("Plist missing dictionary for key '{}'", key)),
                    response.answer));
}

ErrorChain unreadable_result(const DeveloperResponse& response, std::string_view key,
                             const plist::Value& value, std::string_view message) {
  // Only a dictionary can be attached to the error, so a value of another kind, such as a list, is
  // represented by an empty one.
  const plist::Dict* dict = value.dict();
  return extraction_failure(
      response, signin::attach_sensitive_plist(
                    ErrorChain::message(fmt::format(
                        "Failed to deserialize plist struct for key '{}': {}", key, message)),
                    dict ? *dict : plist::Dict{}));
}

}  // namespace detail

}  // namespace zovazizor::developer
