/*
 * Turns Apple's JSON answers about trusted numbers, SMS challenges and service errors into checked
 * records, and prepares what later two-factor steps send. The record readers share small helpers
 * that take an object or an array in field order, and the first bad field ends the read with an
 * error. Fetching the trusted numbers goes through the same readers and keeps the list in the
 * account, where its presence stops another fetch. The two-factor headers are built from the
 * account's spd, so the password login has to fill that first.
 */
#include "signin/login_records.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

// Returns the bare unexpected value, so the same call serves functions with different Result
// types.
std::unexpected<ErrorChain> shape(std::string message) {
  return fail(JsonError{std::move(message)});
}

// The value of field `index` named `key`: from an object by key (required),
// or from an array in field order.
Result<const json::Json*> field(const json::Json& j, std::size_t index, const char* key) {
  // The pointer given back refers into `j` and is valid only while `j` lives. The readers call
  // check_array_length before their first field, so the index test here is a second guard.
  if (j.is_array()) {
    if (index >= j.size()) return shape(fmt::format("missing field `{}`", key));
    return &j[index];
  }
  if (!j.is_object()) return shape("expected an object");
  auto it = j.find(key);
  if (it == j.end()) return shape(fmt::format("missing field `{}`", key));
  return &*it;
}

// An array must match the field count exactly: for a TrustedNumber 4 elements pass, 3 or 5 are
// refused. Anything that is not an array passes here and is left to field(), which refuses all but
// objects.
Status check_array_length(const json::Json& j, std::size_t fields, const char* what) {
  if (j.is_array() && j.size() != fields)
    return shape(
        fmt::format("invalid length {}, expected {} fields of {}", j.size(), fields, what));
  return {};
}

Result<std::string> text_field(const json::Json& j, std::size_t index, const char* key) {
  const json::Json* v = ZV_TRY(field(j, index, key));
  if (!v->is_string()) return shape(fmt::format("`{}` is not a string", key));
  return v->get<std::string>();
}

Result<bool> bool_field(const json::Json& j, std::size_t index, const char* key) {
  const json::Json* v = ZV_TRY(field(j, index, key));
  // Nothing is coerced: 0, 1 or the text "true" is refused.
  if (!v->is_boolean()) return shape(fmt::format("`{}` is not a boolean", key));
  return v->get<bool>();
}

Result<std::uint64_t> unsigned_field(const json::Json& j, std::size_t index, const char* key,
                                     std::uint64_t max) {
  const json::Json* v = ZV_TRY(field(j, index, key));
  // The sign is tested only for a value stored as signed. Without this test -1 would wrap to
  // 18446744073709551615 in the unsigned conversion below. A number with a fraction part, such as
  // 2.0, is not an integer here and is refused too.
  if (!v->is_number_integer() ||
      (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    return shape(fmt::format("`{}` is not an unsigned integer", key));
  const std::uint64_t n = v->get<std::uint64_t>();
  if (n > max) return shape(fmt::format("`{}` {} is out of range", key, n));
  return n;
}

// Escapes only the quote and the backslash, so a"b becomes "a\"b"; control characters go through
// unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string debug_string(const TrustedNumber& n) {
  // The size test keeps substr from starting before the text: "5550142" gives "•••42", while a
  // value of one character or none gives the bullets alone. The last_two_digits field is printed
  // in either case.
  std::string number =
      debug_sensitive_enabled()
          ? n.number_with_dial_code
          : "•••" + (n.number_with_dial_code.size() >= 2
                         ? n.number_with_dial_code.substr(n.number_with_dial_code.size() - 2)
                         : std::string());
  return fmt::format(
      "TrustedNumber {{ number_with_dial_code: {}, last_two_digits: {}, push_mode: {}, id: {} }}",
      debug_quoted(number), debug_quoted(n.last_two_digits), debug_quoted(n.push_mode), n.id);
}

std::string debug_string(const std::vector<TrustedNumber>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(list[i]);
  }
  return out + "]";
}

Result<TrustedNumber> read_trusted_number(const json::Json& j) {
  ZV_TRY(check_array_length(j, 4, "TrustedNumber"));
  TrustedNumber n;
  n.number_with_dial_code = ZV_TRY(text_field(j, 0, "numberWithDialCode"));
  n.last_two_digits = ZV_TRY(text_field(j, 1, "lastTwoDigits"));
  n.push_mode = ZV_TRY(text_field(j, 2, "pushMode"));
  // The limit makes the cast lossless: 4294967295 is kept, and 4294967296 is refused instead of
  // becoming 0.
  n.id = static_cast<std::uint32_t>(ZV_TRY(unsigned_field(j, 3, "id", 0xffffffffu)));
  return n;
}

Result<std::vector<TrustedNumber>> read_trusted_numbers(const json::Json& j) {
  if (!j.is_array()) return shape("expected an array of trusted numbers");
  std::vector<TrustedNumber> out;
  // One bad entry fails the whole list, so a caller never gets a partial one. An empty array is
  // valid and gives an empty list.
  for (const auto& item : j) out.push_back(ZV_TRY(read_trusted_number(item)));
  return out;
}

Result<SmsSecurityCode> read_sms_security_code(const json::Json& j) {
  ZV_TRY(check_array_length(j, 5, "SmsSecurityCode"));
  SmsSecurityCode c;
  // Limited to 255 before the cast, else 262 would turn into 6, the very length
  // challenge_already_active looks for.
  c.length = static_cast<std::uint8_t>(ZV_TRY(unsigned_field(j, 0, "length", 255)));
  c.too_many_codes_sent = ZV_TRY(bool_field(j, 1, "tooManyCodesSent"));
  c.too_many_codes_validated = ZV_TRY(bool_field(j, 2, "tooManyCodesValidated"));
  c.security_code_locked = ZV_TRY(bool_field(j, 3, "securityCodeLocked"));
  c.security_code_cooldown = ZV_TRY(bool_field(j, 4, "securityCodeCooldown"));
  return c;
}

Result<SmsChallengeResponse> read_sms_challenge(const json::Json& j) {
  ZV_TRY(check_array_length(j, 6, "SmsChallengeResponse"));
  SmsChallengeResponse r;
  r.mode = ZV_TRY(text_field(j, 0, "mode"));
  r.type = ZV_TRY(text_field(j, 1, "type"));
  r.authentication_type = ZV_TRY(text_field(j, 2, "authenticationType"));
  // The inner ZV_TRY finds the field and the outer one reads it, so a missing field and a
  // malformed one both end the read here.
  r.trusted_phone_numbers =
      ZV_TRY(read_trusted_numbers(*ZV_TRY(field(j, 3, "trustedPhoneNumbers"))));
  r.trusted_phone_number = ZV_TRY(read_trusted_number(*ZV_TRY(field(j, 4, "trustedPhoneNumber"))));
  r.security_code = ZV_TRY(read_sms_security_code(*ZV_TRY(field(j, 5, "securityCode"))));
  return r;
}

std::string debug_string(const LoginState& s) {
  using K = LoginState::Kind;
  switch (s.kind) {
    case K::LoggedIn:
      return "LoggedIn";
    case K::NeedsDevice2FA:
      return "NeedsDevice2FA";
    case K::NeedsDevice2FAVerification:
      return "NeedsDevice2FAVerification";
    case K::NeedsSMS2FA:
      return fmt::format("NeedsSMS2FA({})", s.phone_id);
    case K::NeedsSMS2FAVerification:
      return fmt::format("NeedsSMS2FAVerification({})", s.phone_id);
    case K::NeedsUnknown2FA:
      return "NeedsUnknown2FA";
    case K::NeedsExtraStep:
      return "NeedsExtraStep(" + debug_quoted(s.step) + ")";
    // Leaves the switch for the shared return below, so the function also has a result for a value
    // outside the enumerators.
    case K::NeedsLogin:
      break;
  }
  return "NeedsLogin";
}

Result<http::Headers> two_factor_headers(const AppleAccount& account, const AnisetteData& data) {
  http::Headers h = ZV_TRY(anisette_header_map(data));
  // The spd is filled by login_with_password once the server's proof has been checked; before that
  // no two-factor request can be built.
  if (!account.spd) return fail_msg("SPD data not available, cannot build 2FA headers");
  auto adsid = plist_get_str(*account.spd, "adsid");
  if (!adsid) return fail(std::move(adsid).error().context("Failed to build 2FA headers"));
  auto token = plist_get_str(*account.spd, "GsIdmsToken");
  if (!token) return fail(std::move(token).error().context("Failed to build 2FA headers"));
  // Copied into one owned string, since both getters give views into the account's spd and the
  // encoder needs contiguous bytes.
  const std::string identity = std::string(*adsid) + ":" + std::string(*token);
  ZV_TRY(h.set(
      "X-Apple-Identity-Token",
      base64_encode({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()})));
  ZV_TRY(h.set("X-Apple-I-MD-RINFO", data.routing_info));
  return h;
}

namespace {

// Asks for the list and stores it only after the whole answer has been read, so a failure at any
// step leaves account.trusted_numbers as it was.
asio::awaitable<Status> fetch_trusted_numbers(AppleAccount& account) {
  auto data = co_await get_anisette_data(account.anisette, *account.grandslam);
  if (!data) co_return fail(std::move(data).error().context("Failed to get anisette data for 2FA"));
  http::Request request = http::get(account.endpoints.auth_url("/auth"));
  request.headers = ZV_CO_TRY(grandslam_base_headers(account.grandslam->client_info, true));
  const http::Headers extra = ZV_CO_TRY(two_factor_headers(account, **data));
  for (const auto& [name, value] : extra) ZV_CO_TRY(request.headers.set(name, value));
  request.max_body_bytes = kSignInReplyLimit;
  auto response = co_await account.grandslam->client.send(std::move(request));
  if (!response) {
    // Only a failure while reading the body gets the extra context; other transport errors are
    // passed on as they are.
    const HttpError* e = response.error().find<HttpError>();
    if (e && e->kind == HttpError::Kind::Body)
      co_return fail(
          std::move(response).error().context("Failed to read SMS 2FA error response text"));
    co_return fail(std::move(response).error());
  }
  // The HTTP status is not tested: an answer counts as good when its body is an object holding the
  // list, and the status serves only the messages.
  auto parsed = json::parse_strict(response->body, kSignInJsonBudget);
  // Points into `parsed`, which therefore has to stay alive and unchanged until the numbers are
  // read.
  const json::Json* list = nullptr;
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("trustedPhoneNumbers");
    if (it != parsed->end()) list = &*it;
  }
  if (!list) {
    // Apple's answer can hold the person's numbers: it is shown only with
    // DEBUG_SENSITIVE set.
    ErrorChain e = ErrorChain::message(
        fmt::format("Failed to retrieve trusted phone numbers (status {})", response->status));
    // The body is copied into the callback because the error outlives `response`. Whether to show
    // it is decided when the error is rendered, not when it is made.
    e.attach_rendered([body = response->body] {
      return debug_sensitive_enabled() ? body : std::string(kSensitiveHiddenText);
    });
    co_return fail(std::move(e));
  }
  auto numbers = read_trusted_numbers(*list);
  if (!numbers)
    co_return fail(std::move(numbers).error().context("Failed to parse trusted phone numbers"));
  // Logged before the move below, which would leave nothing to count or print.
  log::module("signin")->debug("Retrieved {} trusted phone numbers (status {}): {}",
                               numbers->size(), response->status, debug_string(*numbers));
  account.trusted_numbers = std::move(*numbers);
  co_return Status{};
}

}  // namespace

asio::awaitable<void> trusted_phone_numbers(AppleAccount& account) {
  // Tests presence, not content: an empty list that was fetched once also counts as known and is
  // not asked for again.
  if (account.trusted_numbers) co_return;
  auto fetched = co_await fetch_trusted_numbers(account);
  // The error ends here, so a caller that needs the numbers must test the field itself after the
  // call.
  if (!fetched)
    log::module("signin")->error("Failed to retrieve trusted phone numbers:\n{}",
                                 fetched.error().full_text());
}

std::optional<AuthServiceError> read_service_error(std::string_view body) {
  auto parsed = json::parse_strict(body, kSignInJsonBudget);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("serviceErrors");
  // The array must have an entry before [0] is taken below. A body that is not JSON, or has no
  // such array, means no service error rather than a failure.
  if (it == parsed->end() || !it->is_array() || it->empty()) return std::nullopt;
  const json::Json& first = (*it)[0];
  // Falls back when the entry is not an object, or the key is absent or not text. For [{"code":
  // 5}] all three fallbacks apply, because the number 5 is not converted.
  auto text = [&first](const char* key, const char* fallback) {
    if (first.is_object()) {
      auto f = first.find(key);
      if (f != first.end() && f->is_string()) return f->get<std::string>();
    }
    return std::string(fallback);
  };
  return AuthServiceError{text("code", "unknown"), text("title", "No title provided"),
                          text("message", "No message provided")};
}

bool challenge_already_active(const SmsChallengeResponse& c, std::uint32_t phone_id) {
  // Every condition has to hold, and one mismatch gives false. For phone id 2 the challenge must
  // name number 2, list it among the trusted numbers, expect 6 digits and have all four limit
  // flags clear.
  if (c.mode != "sms" || c.type != "verification" || c.authentication_type != "hsa2") return false;
  if (c.trusted_phone_number.id != phone_id) return false;
  bool listed = false;
  // The id must also appear in the list; a match with the single current number is not enough.
  for (const auto& n : c.trusted_phone_numbers) listed |= n.id == phone_id;
  if (!listed) return false;
  const SmsSecurityCode& s = c.security_code;
  return s.length == 6 && !s.too_many_codes_sent && !s.too_many_codes_validated &&
         !s.security_code_locked && !s.security_code_cooldown;
}

}  // namespace zovazizor::signin
