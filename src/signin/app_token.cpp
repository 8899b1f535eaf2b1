#include "signin/app_token.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "signin/login_records.hpp"
#include "signin/password_login.hpp"
#include "signin/plist_getters.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;
using crypto::Bytes;
using crypto::ByteView;

namespace {

constexpr std::string_view kTokenTag = "XYZ";
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;

// The three tag bytes as text; bytes that are no valid UTF-8 become U+FFFD.
std::string lossy_text(ByteView bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Longest valid sequence starting here: 1 to 3 bytes (we only ever see 3).
    std::size_t taken = 0;
    for (std::size_t n = std::min<std::size_t>(4, bytes.size() - i); n >= 1; --n) {
      std::string_view piece(reinterpret_cast<const char*>(bytes.data() + i), n);
      if (text::is_valid_utf8(piece)) {
        taken = n;
        break;
      }
    }
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
      i += taken;
    }
  }
  return out;
}

}  // namespace

std::string full_app_name(std::string_view app) {
  if (app.find("com.apple.gs.") != std::string_view::npos) return std::string(app);
  return "com.apple.gs." + std::string(app);
}

Result<Bytes> decrypt_app_token(ByteView sk, ByteView et) {
  if (et.size() < kTokenTag.size() + kNonceSize + kTagSize)
    return fail_msg(
        fmt::format("Encrypted token is too short to be valid (only {} bytes)", et.size()));
  const ByteView tag_bytes = et.first(kTokenTag.size());
  if (!std::equal(tag_bytes.begin(), tag_bytes.end(), kTokenTag.begin()))
    return fail_msg(
        fmt::format("Encrypted token is in an unknown format: {}", lossy_text(tag_bytes)));
  if (sk.size() != 32)
    return fail_msg(fmt::format("Session key is not the correct length: {} bytes", sk.size()));
  auto log = log::module("signin");
  log->debug("Decrypting GCM data with key of length {} and IV of length {}", sk.size(),
             kNonceSize);
  log->debug("GCM key created successfully");
  log->debug("GCM cipher initialized successfully");
  const ByteView nonce = et.subspan(kTokenTag.size(), kNonceSize);
  log->debug("GCM nonce created successfully");
  const ByteView cipher = et.subspan(kTokenTag.size() + kNonceSize,
                                     et.size() - kTokenTag.size() - kNonceSize - kTagSize);
  const ByteView tag = et.last(kTagSize);
  auto plain = crypto::aes256_gcm_decrypt(sk, nonce, tag_bytes, cipher, tag);
  if (!plain) return fail_msg(fmt::format("Failed to decrypt gcm: {}", plain.error().one_line()));
  log->debug("GCM decryption successful");
  return std::move(*plain);
}

asio::awaitable<Result<AppToken>> get_app_token(AppleAccount& account, std::string app) {
  auto log = log::module("signin");
  const std::string name = full_app_name(app);
  auto anisette = co_await get_anisette_data(account.anisette, *account.grandslam);
  if (!anisette)
    co_return fail(std::move(anisette).error().context("Failed to get anisette data for login"));
  if (!account.spd) co_return fail_msg("SPD data not available, cannot get app token");
  const plist::Dict& spd = *account.spd;
  auto adsid = plist_get_str(spd, "adsid");
  if (!adsid) co_return fail(std::move(adsid).error().context("Failed to get app token"));
  auto idms = plist_get_str(spd, "GsIdmsToken");
  if (!idms) co_return fail(std::move(idms).error().context("Failed to get app token"));
  auto sk = plist_get_data(spd, "sk");
  if (!sk) co_return fail(std::move(sk).error().context("Failed to get app token"));
  auto c = plist_get_data(spd, "c");
  if (!c) co_return fail(std::move(c).error().context("Failed to get app token"));

  const std::string summed = "apptokens" + std::string(*adsid) + name;
  const auto checksum = crypto::hmac_sha256(*sk, crypto::bytes_of(summed));

  auto url = url_bag_endpoint(account.grandslam->url_bag, "gsService");
  if (!url) co_return fail(std::move(url).error());

  plist::Dict request{
      {"app", plist::Value(plist::Array{plist::Value(name)})},
      {"c", plist::Value(plist::Data(c->begin(), c->end()))},
      {"checksum", plist::Value(plist::Data(checksum.begin(), checksum.end()))},
      {"cpd", plist::Value(build_cpd(**anisette))},
      {"o", plist::Value("apptokens")},
      {"u", plist::Value(std::string(*adsid))},
      {"t", plist::Value(std::string(*idms))},
  };
  plist::Dict body{{"Header", plist::Value(plist::Dict{{"Version", plist::Value("1.0.1")}})},
                   {"Request", plist::Value(std::move(request))}};
  const Bytes session_key(sk->begin(), sk->end());
  auto answer = co_await send_grandslam_request(*account.grandslam, *url, std::move(body),
                                                std::nullopt, account.retries_on_429);
  if (!answer)
    co_return fail(std::move(answer).error().context("Failed to send app token request"));
  auto checked = check_grandslam_status(std::move(*answer));
  if (!checked)
    co_return fail(std::move(checked).error().context("GrandSlam error during app token request"));
  auto et = plist_get_data(*checked, "et");
  if (!et) co_return fail(std::move(et).error().context("Failed to get encrypted token"));
  log->debug("Acquired encrypted token for {}", name);
  auto plain = decrypt_app_token(session_key, *et);
  if (!plain) co_return fail(std::move(plain).error().context("Failed to decrypt app token"));
  log->debug("Decrypted app token for {}", name);
  auto parsed = plist::parse(std::span<const std::uint8_t>(*plain));
  if (!parsed)
    co_return fail(std::move(parsed).error().context("Failed to parse decrypted app token plist"));
  const plist::Dict* root = parsed->dict();
  if (!root)
    co_return fail(ErrorChain::of(PlistError{"the app token is not a dictionary"})
                       .context("Failed to parse decrypted app token plist"));
  auto status = plist_get_signed_integer(*root, "status-code");
  if (!status)
    co_return fail(std::move(status).error().context("Failed to get status code from app token"));
  if (*status != 200)
    co_return fail_msg(fmt::format("App token request failed with status code {}", *status));
  auto tokens = plist_get_dict(*root, "t");
  if (!tokens)
    co_return fail(
        std::move(tokens).error().context("Failed to get token dictionary from app token"));
  auto entry = plist_get_dict(**tokens, name);
  if (!entry) co_return fail(std::move(entry).error().context("Failed to get app token string"));
  auto token = plist_get_string(**entry, "token");
  if (!token) co_return fail(std::move(token).error().context("Failed to get app token string"));
  auto duration = plist_get_signed_integer(**entry, "duration");
  if (!duration)
    co_return fail(std::move(duration).error().context("Failed to get app token duration"));
  auto expiry = plist_get_signed_integer(**entry, "expiry");
  if (!expiry) co_return fail(std::move(expiry).error().context("Failed to get app token expiry"));
  log->info("Successfully retrieved app token for {}", name);
  co_return AppToken{std::move(*token), *duration, *expiry};
}

}  // namespace zovazizor::signin
