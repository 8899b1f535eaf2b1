// The link to the person's Tolvo account: the device token in the credential
// store (this is the only code that reads, writes or deletes that entry),
// the account's e-mail in the settings, and the small tests the linking
// flow needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service {

inline constexpr std::string_view kTokenService = "one.tolvo.zovazizor.tolvo-account";
inline constexpr std::string_view kTokenUser = "device-token";

// Exactly 64 characters, each 0-9 or a-f (the device token and the connect
// secret).
bool is_hex64(std::string_view text);

// Four characters, "-", four characters; each of the eight from 2-9, A-H,
// J-N, P-Z.
bool is_connect_code(std::string_view text);

// Trimmed of Unicode white space: 1 to 254 bytes, an "@", no character
// below U+0020 and none from U+007F to U+009F.
bool looks_like_email(std::string_view text);

// The stored device token; none when there is no entry, the store refuses,
// or the text is not exactly 64 characters of 0-9 and a-f.
std::optional<std::string> load_device_token(platform::SecretStore& secrets);

// Deletes the entry; every failure, a missing entry too, is ignored.
void delete_device_token(platform::SecretStore& secrets);

// Stores the token, then the account (trimmed) as tolvoAccount in the
// settings (one lock keeps a save and a forget from interleaving); then wakes the updater and
// raises the change signal. The caller has checked both texts. Gives the user sentence of the step
// that failed: the credential store's (settings untouched) or the settings' (the token stays
// stored; nothing is woken).
std::optional<std::string> save_tolvo_link(state::AppState& state, std::string_view token,
                                           std::string_view account);

// Deletes the token and clears tolvoAccount; nothing is written to the
// settings when it was absent. Never fails.
void forget_tolvo_link(platform::SecretStore& secrets, const std::filesystem::path& data_dir);

// What came of a refused token.
enum class RefusedLink {
  // The stored token was the refused one (or there was none): forgotten.
  Forgotten,
  // A link saved while the refused request was on its way: kept.
  NewerKept,
  // The credential store could not be read: nothing is known, so the link is
  // kept and the next pass decides.
  Unread,
};

// What the service's refusal of `refused` calls for: the link is forgotten
// only while the stored token is still that one (or there is none).
RefusedLink forget_refused_link(platform::SecretStore& secrets,
                                const std::filesystem::path& data_dir, std::string_view refused);

}  // namespace zovazizor::service
