// The records of one Apple ID login: the account of a sign-in attempt, the
// states of the login, Apple's descriptions of trusted numbers and SMS
// challenges, what a two-factor prompt shows, and the pieces every
// two-factor request shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/plist.hpp"
#include "signin/anisette_source.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/grandslam.hpp"
#include "signin/sign_in_answer.hpp"

namespace zovazizor::signin {

// One phone number the Apple ID trusts for codes.
struct TrustedNumber {
  std::string number_with_dial_code;
  std::string last_two_digits;
  std::string push_mode;
  std::uint32_t id = 0;
  friend bool operator==(const TrustedNumber&, const TrustedNumber&) = default;
};
// The debug form for log lines: the whole number only with DEBUG_SENSITIVE
// set, else its last two digits.
std::string debug_string(const TrustedNumber& n);
std::string debug_string(const std::vector<TrustedNumber>& list);

struct SmsSecurityCode {
  std::uint8_t length = 0;
  bool too_many_codes_sent = false;
  bool too_many_codes_validated = false;
  bool security_code_locked = false;
  bool security_code_cooldown = false;
};

// What an HTTP 412 answer to the SMS request may carry.
struct SmsChallengeResponse {
  std::string mode;
  std::string type;
  std::string authentication_type;
  std::vector<TrustedNumber> trusted_phone_numbers;
  TrustedNumber trusted_phone_number;
  SmsSecurityCode security_code;
};

// The first entry of Apple's "serviceErrors".
struct AuthServiceError {
  std::string code;
  std::string title;
  std::string message;
};

// Strict readers: every key required, a repeated key refused, unknown keys
// ignored; an array of the values in field order is accepted as well.
Result<TrustedNumber> read_trusted_number(const json::Json& j);
Result<std::vector<TrustedNumber>> read_trusted_numbers(const json::Json& j);
Result<SmsSecurityCode> read_sms_security_code(const json::Json& j);
Result<SmsChallengeResponse> read_sms_challenge(const json::Json& j);

// The states of a login.
struct LoginState {
  enum class Kind {
    LoggedIn,
    NeedsDevice2FA,
    NeedsDevice2FAVerification,
    NeedsSMS2FA,
    NeedsSMS2FAVerification,
    NeedsUnknown2FA,
    NeedsExtraStep,
    NeedsLogin,
  };
  Kind kind = Kind::NeedsLogin;
  std::uint32_t phone_id = 0;  // NeedsSMS2FA, NeedsSMS2FAVerification
  std::string step;            // NeedsExtraStep

  static LoginState of(Kind k) { return LoginState{k, 0, {}}; }
  static LoginState sms(Kind k, std::uint32_t id) { return LoginState{k, id, {}}; }
  static LoginState extra_step(std::string text) {
    return LoginState{Kind::NeedsExtraStep, 0, std::move(text)};
  }
  friend bool operator==(const LoginState&, const LoginState&) = default;
};
// "LoggedIn", "NeedsSMS2FA(2)", "NeedsExtraStep(\"text\")".
std::string debug_string(const LoginState& s);

// What the login hands to the two-factor callback before it waits for an answer.
struct TwoFactorPrompt {
  std::vector<TrustedNumber> phone_numbers;
  std::optional<std::string> note;
  std::optional<std::uint32_t> sms_phone_id;
  bool method_failed = false;
  bool sent_by_sms = false;
};

using TwoFactorCallback = std::function<boost::asio::awaitable<SignInAnswer>(TwoFactorPrompt)>;

// The account of one sign-in attempt; each step holds it exclusively.
struct AppleAccount {
  std::string email;
  std::optional<plist::Dict> spd;
  std::optional<std::vector<TrustedNumber>> trusted_numbers;
  std::optional<std::string> two_factor_note;
  LoginState login_state = LoginState::of(LoginState::Kind::NeedsLogin);
  std::optional<std::uint32_t> retries_on_429 = 10;
  AnisetteSource anisette;
  std::shared_ptr<const GrandSlam> grandslam;
  // Where the two-factor pages are (the authentication service's base address).
  AppleEndpoints endpoints;
};

// The anisette headers plus "X-Apple-Identity-Token" (base64 of
// adsid ":" GsIdmsToken from the spd) and "X-Apple-I-MD-RINFO".
Result<http::Headers> two_factor_headers(const AppleAccount& account, const AnisetteData& data);

// Fills `trusted_numbers` from GET base + "/auth" when it is absent; failures
// are logged and leave it absent, so a later call asks again.
boost::asio::awaitable<void> trusted_phone_numbers(AppleAccount& account);

// The first service error of an answer body; none when it carries none.
std::optional<AuthServiceError> read_service_error(std::string_view body);

// The 412 rule of the SMS request: the challenge for this number is still
// running and usable.
bool challenge_already_active(const SmsChallengeResponse& challenge, std::uint32_t phone_id);

}  // namespace zovazizor::signin
