/*
 * Runs a two-request SRP exchange with Apple's GrandSlam service and turns its outcome into the
 * next login state. The init request sends the public value A and brings back the salt, B, the
 * iteration count and the chosen protocol; from these the password key and the client proof are
 * derived. The complete request sends that proof, and the server's own proof must match before its
 * encrypted data is opened and stored in the account. The secret `a` and its public value stay the
 * same throughout, since the proof is computed over both sides' values.
 */
#include "signin/password_login.hpp"

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"
#include "signin/srp.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;
using crypto::Bytes;
using crypto::ByteView;

namespace {

// Two digits per byte with leading zeros kept, so 0x0a gives "0a" and a 32-byte digest always
// gives 64 characters.
std::string lower_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

plist::Dict header() {
  return plist::Dict{{"Version", plist::Value("1.0.1")}};
}

// A debug rendering of Apple's Status dictionary for the two warnings:
// shown only with DEBUG_SENSITIVE set.
std::string status_text(const plist::Dict& status) {
  if (!debug_sensitive_enabled()) return std::string(kSensitiveHiddenText);
  // A dictionary that cannot be written as XML gives a placeholder, so logging a warning never
  // fails the login.
  return plist::to_xml(plist::Value(status)).value_or("<unprintable>");
}

// Takes the public value from outside so that a retry after a resync can send the same one. "ps"
// offers both protocols that srp_password_key knows, and the server names its choice in "sp".
asio::awaitable<Result<plist::Dict>> srp_init_request(AppleAccount& account, const std::string& url,
                                                      const plist::Dict& cpd, const Bytes& a_pub) {
  log::module("signin")->debug("Sending initial login request");
  plist::Dict request{
      {"A2k", plist::Value(plist::Data(a_pub))},
      {"cpd", plist::Value(cpd)},
      {"o", plist::Value("init")},
      {"ps", plist::Value(plist::Array{plist::Value("s2k"), plist::Value("s2k_fo")})},
      {"u", plist::Value(account.email)},
  };
  plist::Dict body{{"Header", plist::Value(header())},
                   {"Request", plist::Value(std::move(request))}};
  auto answer = co_await send_grandslam_request(*account.grandslam, url, std::move(body),
                                                std::nullopt, account.retries_on_429);
  if (!answer)
    co_return fail(std::move(answer).error().context("Failed to send initial login request"));
  co_return std::move(*answer);
}

// The re-sync text Apple asks for with hsc 434, when it gave one.
std::optional<std::string> resync_request(const plist::Dict& answer) {
  const plist::Dict* status = answer.get_dict("Status");
  if (!status) return std::nullopt;
  auto hsc = status->get_int("hsc");
  // Any answer but 434, or a 434 without usable text, gives nothing; the caller then goes on to
  // the ordinary status check.
  if (!hsc || *hsc != 434) return std::nullopt;
  const plist::Value* md = status->find("X-Apple-I-MD-DATA");
  if (!md) return std::nullopt;
  if (const std::string* text = md->string()) return *text;
  // The provider is handed text, so raw bytes are encoded, while a string is passed on as it came.
  if (const plist::Data* data = md->data()) return base64_encode(*data);
  return std::nullopt;
}

}  // namespace

plist::Dict build_cpd(const AnisetteData& data) {
  // The flags are the texts "true" and "false", not plist booleans.
  plist::Dict cpd{
      {"bootstrap", plist::Value("true")}, {"icscrec", plist::Value("true")},
      {"loc", plist::Value("en_US")},      {"pbe", plist::Value("false")},
      {"prkgen", plist::Value("true")},    {"svct", plist::Value("iCloud")},
  };
  for (const auto& [key, value] : anisette_headers_for(data)) cpd.set(key, plist::Value(value));
  return cpd;
}

Result<Bytes> decrypt_spd(ByteView k, ByteView blob) {
  // Two labels under the same session key give independent values. Each HMAC is 32 bytes: the key
  // uses all of them, as AES-256 needs, and the IV only the first 16, one AES block.
  const auto key = crypto::hmac_sha256(k, crypto::bytes_of("extra data key:"));
  const auto iv_full = crypto::hmac_sha256(k, crypto::bytes_of("extra data iv:"));
  const Bytes plain = ZV_TRY(crypto::aes256_cbc_decrypt(key, ByteView(iv_full.data(), 16), blob));
  // A wrong session key normally shows up here as bad padding, so the error must reach the caller
  // and not be dropped.
  return crypto::pkcs7_unpad(plain);
}

Result<Bytes> srp_password_key(std::string_view password, std::string_view protocol, ByteView salt,
                               std::uint32_t iterations) {
  const auto digest = crypto::sha256(crypto::bytes_of(password));
  Bytes p;
  // Hashes to 32 raw bytes for "s2k" or 64 ASCII characters for "s2k_fo", and the two give
  // different keys. Any other name takes the "s2k" branch, so callers must refuse unknown
  // protocols first.
  if (protocol == "s2k_fo") {
    const std::string hex = lower_hex(digest);
    p.assign(hex.begin(), hex.end());
  } else {
    p.assign(digest.begin(), digest.end());
  }
  return crypto::pbkdf2_hmac_sha256(p, salt, iterations == 0 ? 1 : iterations, 32);
}

// `account` is held by reference across every suspension, so it must outlive the coroutine and not
// be changed by others meanwhile. The password is taken by value and lives in the coroutine
// itself.
asio::awaitable<Result<LoginState>> login_with_password(AppleAccount& account, std::string password,
                                                        asio::thread_pool* pool) {
  auto log = log::module("signin");
  auto anisette = co_await get_anisette_data(account.anisette, *account.grandslam);
  if (!anisette)
    co_return fail(std::move(anisette).error().context("Failed to get anisette data for login"));
  auto url = url_bag_endpoint(account.grandslam->url_bag, "gsService");
  if (!url) co_return fail(std::move(url).error());
  log->debug("GrandSlam service URL: {}", *url);
  const plist::Dict cpd = build_cpd(**anisette);

  const SrpParams srp{srp_group_2048(), "SHA256"};
  // A fresh 32-byte secret for each attempt. It never leaves this function except as the public
  // value derived from it.
  const auto a_bytes = random_bytes(32);
  const crypto::BigNum a = crypto::BigNum::from_bytes(a_bytes);
  const Bytes a_pub = srp_a_pub(srp, a);

  auto init = co_await srp_init_request(account, *url, cpd, a_pub);
  if (!init) co_return fail(std::move(init).error());
  plist::Dict answer = std::move(*init);

  // Looked for before the general status check, so that a 434 gets its one retry. The second
  // answer is not searched again: another 434 goes straight to check_grandslam_status.
  if (auto sim = resync_request(answer)) {
    log->debug("Anisette resync required (hsc 434); syncing then retrying init");
    // Declared outside the block so the result survives it; the empty error is only a placeholder
    // that the call overwrites.
    Result<GetHeadersResult> synced = fail_msg("");
    {
      // The shared lock covers only the provider call and is released at the end of the block,
      // before the next network request.
      auto reading = co_await account.anisette.provider->lock.lock_shared();
      synced = co_await account.anisette.provider->provider->get_headers_with(*sim);
    }
    if (!synced) co_return fail(std::move(synced).error().context("Anisette resync failed"));
    // Null means the provider answered without data. Provisioning is not started from here, so the
    // login ends with an error.
    const AnisetteData* fresh = synced->data();
    if (!fresh)
      co_return fail(ErrorChain::message(
                         "Anisette provider failed to provide data for resync, needs provisioning")
                         .context("Anisette resync failed"));
    // Keeps the resynced data in the account in place of what was cached before.
    account.anisette.cached = std::make_shared<const AnisetteData>(*fresh);
    const plist::Dict second_cpd = build_cpd(*fresh);
    // The same A goes out again, and the salt, B and "c" used below all come from this second
    // answer, so the exchange stays consistent.
    auto again = co_await srp_init_request(account, *url, second_cpd, a_pub);
    if (!again)
      co_return fail(std::move(again).error().context("Failed to send resynced init request"));
    answer = std::move(*again);
  }

  auto checked = check_grandslam_status(std::move(answer));
  if (!checked)
    co_return fail(
        std::move(checked).error().context("GrandSlam error during initial login request"));
  answer = std::move(*checked);
  log->debug("Login step 1 completed");

  auto parse_failure = [](ErrorChain e) {
    return fail(std::move(e).context("Failed to parse initial login response"));
  };
  // Salt, B, "c" and "sp" are views into `answer`, which must not be reassigned or destroyed while
  // they are in use.
  auto salt = plist_get_data(answer, "s");
  if (!salt) co_return parse_failure(std::move(salt).error());
  auto b_pub = plist_get_data(answer, "B");
  if (!b_pub) co_return parse_failure(std::move(b_pub).error());
  auto iterations = plist_get_signed_integer(answer, "i");
  if (!iterations) co_return parse_failure(std::move(iterations).error());
  auto c = plist_get_str(answer, "c");
  if (!c) co_return parse_failure(std::move(c).error());
  auto sp = plist_get_str(answer, "sp");
  if (!sp) co_return parse_failure(std::move(sp).error());
  log->debug("Selected SRP protocol: {}, iterations: {}", *sp, *iterations);
  // This is the check srp_password_key relies on, as it would treat an unknown name as "s2k".
  if (*sp != "s2k" && *sp != "s2k_fo")
    co_return fail_msg(fmt::format("Unsupported SRP protocol selected: {}", *sp));

  // Checked whole before it is narrowed: cut to 32 bits first, 2^32 + 1000
  // or a negative count would pass as a small one.
  if (*iterations < 0 || static_cast<std::uint64_t>(*iterations) > kMaxSrpIterations)
    co_return fail_msg(fmt::format("Unsupported SRP iteration count: {}", *iterations));
  // The limit itself is allowed: 1000000 passes and 1000001 is refused. A count of 0 passes too
  // and is raised to one round in srp_password_key.
  const auto rounds = static_cast<std::uint32_t>(*iterations);

  const Bytes salt_bytes(salt->begin(), salt->end());
  const Bytes b_bytes(b_pub->begin(), b_pub->end());
  const std::string protocol(*sp);
  // Captures copies, so work on another thread shares no data with the coroutine.
  auto derive = [password, protocol, salt_bytes, rounds] {
    return srp_password_key(password, protocol, salt_bytes, rounds);
  };
  // Key stretching is slow by design; awaiting it on the pool keeps the coroutine's own thread
  // free for other work.
  auto key = co_await run_blocking_or_inline(pool, std::move(derive));
  if (!key) co_return fail(std::move(key).error());

  // The email takes part in the proof, so it must be exactly the text sent as "u" in both
  // requests.
  auto proof = srp_client_proof(srp, a, a_pub, b_bytes, salt_bytes, crypto::bytes_of(account.email),
                                {}, *key);
  if (!proof) co_return fail(std::move(proof).error().context("Failed to compute SRP proof"));

  log->debug("Sending proof login request");
  // "c" is returned just as the init answer gave it, so that the server can match this proof to
  // its earlier step.
  plist::Dict complete{
      {"M1", plist::Value(plist::Data(proof->m1))},
      {"c", plist::Value(std::string(*c))},
      {"cpd", plist::Value(cpd)},
      {"o", plist::Value("complete")},
      {"u", plist::Value(account.email)},
  };
  plist::Dict body{{"Header", plist::Value(header())},
                   {"Request", plist::Value(std::move(complete))}};
  http::Headers close_header;
  // Asks the server to close the connection once it has answered, as this is the last request of
  // the exchange.
  ZV_CO_TRY(close_header.set("Connection", "close"));
  auto second = co_await send_grandslam_request(*account.grandslam, *url, std::move(body),
                                                std::move(close_header), account.retries_on_429);
  if (!second)
    co_return fail(std::move(second).error().context("Failed to send proof login request"));
  auto second_checked = check_grandslam_status(std::move(*second));
  if (!second_checked)
    co_return fail(
        std::move(second_checked).error().context("GrandSlam error during proof login request"));
  const plist::Dict proof_answer = std::move(*second_checked);

  log->debug("Login step 2 response received, verifying server proof");
  auto m2 = plist_get_data(proof_answer, "M2");
  if (!m2) co_return fail(std::move(m2).error().context("Failed to parse proof login response"));
  // Only a server that holds the matching verifier can compute this value. The test has to stay
  // ahead of everything that uses the spd or the state, and it takes the same time wherever the
  // bytes differ.
  if (!crypto::equal_constant_time(*m2, proof->expected_m2))
    co_return fail_msg(
        "Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof");
  log->debug("Server proof verified");

  auto spd_blob = plist_get_data(proof_answer, "spd");
  if (!spd_blob)
    co_return fail(std::move(spd_blob).error().context("Failed to get SPD from login response"));
  // Uses the session key from the proof, which both sides derived and neither sent.
  auto plain = decrypt_spd(proof->k_session, *spd_blob);
  if (!plain)
    co_return fail(std::move(plain).error().context("Failed to decrypt SPD from login response"));
  auto spd = plist::parse(std::span<const std::uint8_t>(*plain));
  if (!spd) co_return fail(std::move(spd).error().context("Failed to parse decrypted SPD plist"));
  if (!spd->dict())
    co_return fail(ErrorChain::of(PlistError{"the server-provided data is not a dictionary"})
                       .context("Failed to parse decrypted SPD plist"));
  // Stored before the status is read, because the two-factor steps that may follow build their
  // identity header from it. If "Status" is missing, the call fails with the spd already in place.
  account.spd = *spd->dict();

  auto status = plist_get_dict(proof_answer, "Status");
  if (!status)
    co_return fail(std::move(status).error().context("Failed to parse proof login response"));
  log->debug("Login step 2 completed");
  const plist::Dict& st = **status;

  using K = LoginState::Kind;
  // "au" names a further step and wins over "hsc", which is looked at only when "au" is absent.
  if (const std::string* au = st.get_string("au")) {
    if (*au == "trustedDeviceSecondaryAuth") co_return LoginState::of(K::NeedsDevice2FA);
    // No number has been chosen yet, so the SMS state starts with phone id 1.
    if (*au == "secondaryAuth") co_return LoginState::sms(K::NeedsSMS2FA, 1);
    if (*au == "repair") co_return LoginState::of(K::LoggedIn);
    // A step this code does not know is handed on by name, so the caller can report it.
    co_return LoginState::extra_step(*au);
  }
  if (const plist::Value* hsc = st.find("hsc"); hsc && hsc->integer()) {
    // An integer can still be too large for a signed 64-bit value, and then there is no code to
    // compare.
    auto code = hsc->int64();
    if (!code) {
      log->warn("Unknown status code (invalid integer): {}", status_text(st));
      co_return LoginState::of(K::LoggedIn);
    }
    if (*code == 200) co_return LoginState::of(K::LoggedIn);
    if (*code == 409) {
      log->info("2FA code already sent");
      // Fetched now so that a prompt can list the numbers. A failure is only logged, and the
      // verification state is returned all the same.
      co_await trusted_phone_numbers(account);
      co_return LoginState::of(K::NeedsDevice2FAVerification);
    }
    log->warn("Unknown status code {}: {}", *code, status_text(st));
  }
  co_return LoginState::of(K::LoggedIn);
}

}  // namespace zovazizor::signin
