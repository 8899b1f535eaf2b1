#include "signin/grandslam.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

Result<http::Request> build(const GrandSlam& grandslam, std::string method, std::string url) {
  http::Request r{.method = std::move(method), .url = std::move(url)};
  r.headers = ZV_TRY(grandslam_base_headers(grandslam.client_info));
  return r;
}

// Apple's raw answer can hold account data; it is shown only when
// DEBUG_SENSITIVE is set, like the property-list attachments.
ErrorChain attach_sensitive_text(ErrorChain error, std::string text) {
  error.attach_rendered([text = std::move(text)] {
    return debug_sensitive_enabled() ? text : std::string(kSensitiveHiddenText);
  });
  return error;
}

}  // namespace

Result<http::Headers> grandslam_base_headers(const AnisetteClientInfo& info, bool json) {
  std::string content_type = json ? "application/json" : "text/x-xml-plist";
  http::Headers h;
  ZV_TRY(h.set("Content-Type", content_type));
  ZV_TRY(h.set("Accept", content_type));
  ZV_TRY(h.set("X-Mme-Client-Info", info.client_info));
  ZV_TRY(h.set("User-Agent", info.user_agent));
  ZV_TRY(h.set("X-Xcode-Version", std::string(kXcodeVersion)));
  ZV_TRY(h.set("X-Apple-App-Info", std::string(kAppleAppInfo)));
  ZV_TRY(h.set("Connection", "close"));
  return h;
}

Result<http::Request> grandslam_get(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "GET", std::move(url));
}

Result<http::Request> grandslam_post(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "POST", std::move(url));
}

Result<http::Request> grandslam_patch(const GrandSlam& grandslam, std::string url) {
  return build(grandslam, "PATCH", std::move(url));
}

asio::awaitable<Result<plist::Dict>> send_grandslam_request(
    const GrandSlam& grandslam, std::string url, plist::Dict body,
    std::optional<http::Headers> extra_headers, std::optional<std::uint32_t> retries_on_429) {
  // The body is the same for every attempt.
  auto written = plist::to_xml(plist::Value(std::move(body)));
  if (!written) co_return fail(std::move(written).error());
  const std::string xml = std::move(*written);
  std::optional<std::uint32_t> retries_left = retries_on_429;
  for (;;) {
    auto request = grandslam_post(grandslam, url);
    if (!request) co_return fail(std::move(request).error());
    if (extra_headers)
      for (const auto& [name, value] : *extra_headers)
        if (auto ok = request->headers.set(name, value); !ok) co_return fail(std::move(ok).error());
    request->body = xml;

    auto response = co_await grandslam.client.send(std::move(*request));
    // An answer whose body broke off still has its status, which is decided
    // on first; only then is the body's failure a read failure.
    std::optional<ErrorChain> body_failure;
    int status = 0;
    if (response) {
      status = response->status;
    } else {
      const HttpError* e = response.error().find<HttpError>();
      if (!e || e->kind != HttpError::Kind::Body)
        co_return fail(std::move(response).error().context("Failed to send grandslam request"));
      status = e->status.value_or(0);
      body_failure = std::move(response).error();
    }

    if (retries_left && status == 429) {
      if (*retries_left == 0) co_return fail_msg("Received 429 Too Many Requests, no retries left");
      log::module("grandslam")
          ->warn("Received 429 Too Many Requests, retrying request ({} retries left)",
                 *retries_left);
      --*retries_left;
      continue;
    }
    if (status >= 400 && status <= 599) {
      co_return fail(ErrorChain::of(HttpError{HttpError::Kind::Status, status, url, ""})
                         .context("Received error response from grandslam"));
    }
    if (body_failure)
      co_return fail(std::move(*body_failure).context("Failed to read grandslam response as text"));

    co_return read_grandslam_answer(response->body);
  }
}

Result<plist::Dict> read_grandslam_answer(std::string_view body) {
  auto parsed = plist::parse(body, plist::RepeatedKeys::KeepLast);
  if (!parsed) {
    return fail(attach_sensitive_text(
        std::move(parsed).error().context("Failed to parse grandslam response plist"),
        std::string(body)));
  }
  const plist::Dict* root = parsed->dict();
  const plist::Dict* inner = root ? root->get_dict("Response") : nullptr;
  if (!inner) {
    ErrorChain e = ErrorChain::message("grandslam response missing 'Response'");
    return fail(root ? attach_sensitive_plist(std::move(e), *root)
                     : attach_sensitive_text(std::move(e), std::string(body)));
  }
  return *inner;
}

Result<plist::Dict> check_grandslam_status(plist::Dict answer) {
  const plist::Dict* status = answer.get_dict("Status");
  const plist::Dict& fields = status ? *status : answer;
  auto ec = fields.get_int("ec");
  if (!ec || *ec == 0) return answer;
  const std::string* em = fields.get_string("em");
  return fail(SideloadError::auth(*ec, em ? *em : "Unknown error"));
}

Result<std::string> url_bag_endpoint(const plist::Dict& url_bag, std::string_view key) {
  auto value = plist_get_string(url_bag, key);
  if (!value) return fail(std::move(value).error().context("Unable to find key in URL bag"));
  return std::move(*value);
}

}  // namespace zovazizor::signin
