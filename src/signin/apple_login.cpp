#include "signin/apple_login.hpp"

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "signin/password_login.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;
using K = LoginState::Kind;

namespace {

// Apple's answer bodies can name the person's numbers and account: they go
// into the report only with DEBUG_SENSITIVE set.
ErrorChain with_sensitive_body(ErrorChain error, std::string body) {
  error.attach_rendered([body = std::move(body)] {
    return debug_sensitive_enabled() ? body : std::string(kSensitiveHiddenText);
  });
  return error;
}

ErrorChain status_error(int status, const std::string& url) {
  return ErrorChain::of(HttpError{.kind = HttpError::Kind::Status,
                                  .status = status,
                                  .url = url,
                                  .message = fmt::format("HTTP status {}", status)});
}

Status add_headers(http::Headers& to, const http::Headers& from) {
  for (const auto& [name, value] : from) ZV_TRY(to.set(name, value));
  return {};
}

// A request with the base headers (JSON or property-list form) and the
// two-factor headers of fresh anisette data.
asio::awaitable<Result<http::Request>> two_factor_request(AppleAccount& account, std::string method,
                                                          std::string url, bool json) {
  auto data = co_await get_anisette_data(account.anisette, *account.grandslam);
  if (!data) co_return fail(std::move(data).error().context("Failed to get anisette data for 2FA"));
  http::Request request{.method = std::move(method), .url = std::move(url)};
  request.headers = ZV_CO_TRY(grandslam_base_headers(account.grandslam->client_info, json));
  const http::Headers extra = ZV_CO_TRY(two_factor_headers(account, **data));
  ZV_CO_TRY(add_headers(request.headers, extra));
  request.max_body_bytes = kSignInReplyLimit;
  co_return request;
}

std::string sms_body(std::uint32_t phone_id, const std::optional<std::string>& code) {
  // Compact, keys in ascending order.
  json::Json body = json::Json::object();
  body["mode"] = "sms";
  body["phoneNumber"] = json::Json{{"id", phone_id}};
  if (code) body["securityCode"] = json::Json{{"code", *code}};
  return body.dump();
}

asio::awaitable<Status> request_device_code(AppleAccount& account) {
  auto url = url_bag_endpoint(account.grandslam->url_bag, "trustedDeviceSecondaryAuth");
  if (!url) co_return fail(std::move(url).error());
  auto request = co_await two_factor_request(account, "GET", *url, false);
  if (!request) co_return fail(std::move(request).error());
  request->discard_body = true;
  auto response = co_await account.grandslam->client.send(std::move(*request));
  if (!response)
    co_return fail(std::move(response).error().context("Failed to request trusted device 2fa"));
  if (response->status >= 400 && response->status <= 599)
    co_return fail(
        status_error(response->status, *url).context("Trusted device 2FA request failed"));
  co_return Status{};
}

// NeedsLogin when Apple took the code; NeedsDevice2FAVerification (with the
// note set) when it said the code was wrong.
asio::awaitable<Result<LoginState>> submit_device_code(AppleAccount& account, std::string code) {
  auto url = url_bag_endpoint(account.grandslam->url_bag, "validateCode");
  if (!url) co_return fail(std::move(url).error());
  auto request = co_await two_factor_request(account, "GET", *url, false);
  if (!request) co_return fail(std::move(request).error());
  ZV_CO_TRY(request->headers.set("security-code", code));
  auto response = co_await account.grandslam->client.send(std::move(*request));
  if (!response) {
    const HttpError* e = response.error().find<HttpError>();
    if (e && e->kind == HttpError::Kind::Body)
      co_return fail(
          std::move(response).error().context("Failed to read trusted device 2FA response text"));
    co_return fail(std::move(response).error().context("Failed to submit trusted device 2fa code"));
  }
  if (response->status >= 400 && response->status <= 599)
    co_return fail(
        status_error(response->status, *url).context("Trusted device 2FA code submission failed"));
  auto parsed = plist::parse(std::string_view(response->body));
  if (!parsed || !parsed->dict()) {
    ErrorChain e = parsed ? ErrorChain::of(PlistError{"the answer is not a dictionary"})
                          : std::move(parsed).error();
    co_return fail(with_sensitive_body(
        std::move(e).context("Failed to parse trusted device response plist"), response->body));
  }
  auto checked = check_grandslam_status(std::move(*parsed->dict()));
  if (checked) {
    log::module("signin")->debug("Trusted device 2FA completed, need to login again");
    co_return LoginState::of(K::NeedsLogin);
  }
  if (const SideloadError* se = checked.error().find<SideloadError>()) {
    if (const auto* auth = se->get<SideloadError::AuthWithMessage>();
        auth && auth->code == -21669) {
      const std::string note = fmt::format("{} - {}", auth->code, auth->message);
      log::module("signin")->warn("{}", log::cut(note));
      account.two_factor_note = note;
      co_return LoginState::of(K::NeedsDevice2FAVerification);
    }
  }
  co_return fail(std::move(checked).error().context("Trusted device 2FA rejected"));
}

asio::awaitable<Result<LoginState>> request_sms_code(AppleAccount& account,
                                                     std::uint32_t phone_id) {
  auto log = log::module("signin");
  auto request = co_await two_factor_request(
      account, "PUT", account.endpoints.auth_url("/auth/verify/phone"), true);
  if (!request) co_return fail(std::move(request).error());
  request->body = sms_body(phone_id, std::nullopt);
  auto response = co_await account.grandslam->client.send(std::move(*request));
  if (!response) {
    const HttpError* e = response.error().find<HttpError>();
    if (e && e->kind == HttpError::Kind::Body)
      co_return fail(std::move(response).error().context("Failed to read SMS 2FA response text"));
    co_return fail(std::move(response).error().context("Failed to request SMS 2FA"));
  }
  if (response->status >= 200 && response->status <= 299) {
    log->info("SMS 2FA request sent");
    co_return LoginState::sms(K::NeedsSMS2FAVerification, phone_id);
  }
  auto service_error = read_service_error(response->body);
  if (!service_error) {
    if (response->status == 412) {
      auto parsed = json::parse_strict(response->body, kSignInJsonBudget);
      if (parsed) {
        auto challenge = read_sms_challenge(*parsed);
        if (challenge && challenge_already_active(*challenge, phone_id)) {
          log->info("SMS 2FA challenge already active, proceeding to verification");
          co_return LoginState::sms(K::NeedsSMS2FAVerification, phone_id);
        }
      }
    }
    co_return fail(
        with_sensitive_body(ErrorChain::message(fmt::format(
                                "SMS 2FA request failed with http status {}", response->status)),
                            response->body));
  }
  const std::string note = fmt::format("{} - {}", service_error->title, service_error->message);
  if (service_error->code == "-28248") {
    log->warn("{}", log::cut(note));
    account.two_factor_note = note;
    co_return LoginState::of(K::NeedsUnknown2FA);
  }
  if (service_error->code == "-22979" || service_error->code == "-22981") {
    log->warn("{}", log::cut(note));
    account.two_factor_note = note;
    co_return LoginState::sms(K::NeedsSMS2FAVerification, phone_id);
  }
  co_return fail_msg(fmt::format("SMS 2FA request failed (code {}): {} - {}", service_error->code,
                                 service_error->title, service_error->message));
}

asio::awaitable<Result<LoginState>> submit_sms_code(AppleAccount& account, std::uint32_t phone_id,
                                                    std::string code) {
  auto request = co_await two_factor_request(
      account, "POST", account.endpoints.auth_url("/auth/verify/phone/securitycode"), true);
  if (!request) co_return fail(std::move(request).error());
  request->body = sms_body(phone_id, code);
  auto response = co_await account.grandslam->client.send(std::move(*request));
  if (!response) {
    const HttpError* e = response.error().find<HttpError>();
    if (e && e->kind == HttpError::Kind::Body)
      co_return fail(
          std::move(response).error().context("Failed to read SMS 2FA error response text"));
    co_return fail(std::move(response).error().context("Failed to submit SMS 2FA code"));
  }
  if (response->status >= 200 && response->status <= 299) {
    log::module("signin")->debug("SMS 2FA completed, need to login again");
    co_return LoginState::of(K::NeedsLogin);
  }
  auto service_error = read_service_error(response->body);
  if (!service_error)
    co_return fail(with_sensitive_body(
        ErrorChain::message(
            fmt::format("SMS 2FA code submission failed with http status {}", response->status)),
        response->body));
  if (service_error->code == "-21669") {
    const std::string note = fmt::format("{} - {}", service_error->title, service_error->message);
    log::module("signin")->warn("{}", log::cut(note));
    account.two_factor_note = note;
    co_return LoginState::sms(K::NeedsSMS2FAVerification, phone_id);
  }
  co_return fail_msg(fmt::format("SMS 2FA code submission failed (code {}): {} - {}",
                                 service_error->code, service_error->title,
                                 service_error->message));
}

TwoFactorPrompt make_prompt(const AppleAccount& account) {
  TwoFactorPrompt p;
  if (account.trusted_numbers) p.phone_numbers = *account.trusted_numbers;
  p.note = account.two_factor_note;
  const LoginState& s = account.login_state;
  if (s.kind == K::NeedsSMS2FAVerification) {
    p.sms_phone_id = s.phone_id;
    p.sent_by_sms = true;
  }
  p.method_failed = s.kind == K::NeedsUnknown2FA;
  return p;
}

// One step of the loop: the next state, or the error that ends the login.
asio::awaitable<Result<LoginState>> step(AppleAccount& account, const std::string& password,
                                         const TwoFactorCallback& callback,
                                         asio::thread_pool* pool) {
  auto log = log::module("signin");
  const LoginState state = account.login_state;
  switch (state.kind) {
    case K::LoggedIn:
      co_return state;

    case K::NeedsDevice2FA: {
      co_await trusted_phone_numbers(account);
      log->debug("Trusted device 2FA required");
      auto sent = co_await request_device_code(account);
      if (!sent)
        co_return fail(std::move(sent).error().context("Failed to complete trusted device 2FA"));
      log->info("Trusted device 2FA request sent");
      co_return LoginState::of(K::NeedsDevice2FAVerification);
    }

    case K::NeedsSMS2FA: {
      co_await trusted_phone_numbers(account);
      log->info("SMS 2FA required");
      auto next = co_await request_sms_code(account, state.phone_id);
      if (!next) co_return fail(std::move(next).error().context("Failed to complete SMS 2FA"));
      co_return *next;
    }

    case K::NeedsDevice2FAVerification:
    case K::NeedsSMS2FAVerification:
    case K::NeedsUnknown2FA: {
      if (state.kind == K::NeedsUnknown2FA)
        log->info("The most recently attempted 2FA Method failed, please try a different method.");
      TwoFactorPrompt prompt = make_prompt(account);
      SignInAnswer answer = co_await callback(std::move(prompt));
      account.two_factor_note.reset();
      if (auto* code = std::get_if<CodeAnswer>(&answer)) {
        if (state.kind == K::NeedsUnknown2FA)
          co_return fail_msg("Cannot submit code without knowing which method to use");
        if (state.kind == K::NeedsDevice2FAVerification) {
          auto next = co_await submit_device_code(account, code->code);
          if (!next)
            co_return fail(std::move(next).error().context("Failed to verify trusted device 2FA"));
          co_return *next;
        }
        auto next = co_await submit_sms_code(account, state.phone_id, code->code);
        if (!next) co_return fail(std::move(next).error().context("Failed to verify SMS 2FA code"));
        co_return *next;
      }
      if (auto* sms = std::get_if<SendBySms>(&answer))
        co_return select_trusted_number(account, sms->phone_id);
      if (std::holds_alternative<SendToDevices>(answer))
        co_return LoginState::of(K::NeedsDevice2FA);
      if (state.kind == K::NeedsUnknown2FA) co_return fail_msg("No 2FA method selected, aborting");
      co_return fail_msg("No 2FA code provided, aborting");
    }

    case K::NeedsExtraStep: {
      log->info("Additional authentication step required: {}", log::cut(state.step));
      if (!account.spd) co_return fail_msg("SPD not available, cannot get pet");
      auto t = plist_get_dict(*account.spd, "t");
      if (t) {
        auto pet = plist_get_dict(**t, "com.apple.gs.idms.pet");
        if (pet && plist_get_string(**pet, "token")) co_return LoginState::of(K::LoggedIn);
      }
      co_return fail_msg(fmt::format("Additional authentication required: {}", state.step));
    }

    case K::NeedsLogin: {
      log->debug("Logging in again...");
      auto next = co_await login_with_password(account, password, pool);
      if (!next) co_return fail(std::move(next).error().context("Failed to login again"));
      co_return *next;
    }
  }
  co_return fail_msg("unknown login state");
}

}  // namespace

Result<LoginState> select_trusted_number(const AppleAccount& account, std::uint32_t phone_id) {
  const std::vector<TrustedNumber> numbers =
      account.trusted_numbers.value_or(std::vector<TrustedNumber>{});
  for (const auto& n : numbers) {
    if (n.id == phone_id) {
      // The whole number only with DEBUG_SENSITIVE set.
      log::module("signin")->debug("Selected trusted number: {}", debug_string(n));
      return LoginState::sms(K::NeedsSMS2FA, phone_id);
    }
  }
  return fail_msg("Selected trusted number ID not found in trusted numbers");
}

asio::awaitable<Status> login_apple_account(AppleAccount& account, std::string password,
                                            TwoFactorCallback two_factor_callback,
                                            asio::thread_pool* pool) {
  auto log = log::module("signin");
  log->info("Logging in to Apple ID: {}", redact_email(account.email));
  auto first = co_await login_with_password(account, password, pool);
  if (!first) co_return fail(std::move(first).error().context("Failed to log in to Apple ID"));
  account.login_state = *first;
  log->debug("Initial login successful");

  for (std::uint32_t passes = 1;; ++passes) {
    if (passes > kMaxLoginPasses)
      co_return fail_msg(
          fmt::format("Couldn't login after {} attempts, aborting (current state: {})",
                      kMaxLoginPasses, debug_string(account.login_state)));
    if (account.login_state.kind == K::LoggedIn) {
      log->info("Successfully logged in to Apple ID");
      co_return Status{};
    }
    auto next = co_await step(account, password, two_factor_callback, pool);
    if (!next) co_return fail(std::move(next).error());
    account.login_state = *next;
  }
}

}  // namespace zovazizor::signin
