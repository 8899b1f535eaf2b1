// An app token: what Apple's authentication service hands out for one of
// Apple's services in exchange for a logged-in session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace zovazizor::signin {

struct AppleAccount;

struct AppToken {
  std::string token;          // a secret: never logged or shown
  std::int64_t duration = 0;  // Apple's "duration", as given
  std::int64_t expiry = 0;    // Apple's "expiry", as given
};

// "xcode.auth" -> "com.apple.gs.xcode.auth"; a name that already holds
// "com.apple.gs." is kept as it is.
std::string full_app_name(std::string_view app);

// Opens Apple's sealed token: "XYZ", a 16-byte nonce, the cipher text and a
// 16-byte tag, AES-256-GCM under the session key with "XYZ" as the
// additional data.
Result<crypto::Bytes> decrypt_app_token(crypto::ByteView sk, crypto::ByteView et);

// Trades the logged-in account's server-provided data for the app token of
// `app`.
boost::asio::awaitable<Result<AppToken>> get_app_token(AppleAccount& account, std::string app);

}  // namespace zovazizor::signin
