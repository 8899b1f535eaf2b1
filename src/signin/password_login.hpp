// The SRP password login: proves the Apple ID password to Apple's
// authentication service without sending it, checks Apple's proof, keeps the
// decrypted server-provided data in the account and gives the next state.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
#include "signin/login_records.hpp"

namespace zovazizor::signin {

// A count above this would keep the key derivation (and the Apple session
// lock held around it) busy for far longer than a second.
inline constexpr std::uint64_t kMaxSrpIterations = 1'000'000;

// The client-provided data of the login and of app-token requests.
plist::Dict build_cpd(const AnisetteData& data);

// AES-256-CBC with key and IV derived from the session key K; PKCS#7 checked.
Result<crypto::Bytes> decrypt_spd(crypto::ByteView k, crypto::ByteView blob);

// The password key: PBKDF2-HMAC-SHA256 over SHA-256(password) ("s2k") or
// its lower-case hex text ("s2k_fo"); an iteration count of 0 counts as 1.
Result<crypto::Bytes> srp_password_key(std::string_view password, std::string_view protocol,
                                       crypto::ByteView salt, std::uint32_t iterations);

// Runs the init and complete requests and gives the next state. The key
// derivation runs on `pool` (the process's blocking pool when null).
boost::asio::awaitable<Result<LoginState>> login_with_password(
    AppleAccount& account, std::string password, boost::asio::thread_pool* pool = nullptr);

}  // namespace zovazizor::signin
