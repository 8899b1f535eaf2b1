// The window's certificate commands: the Apple ID's development
// certificates, and revoking one of them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/json.hpp"
#include "developer/records.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::app {

// {"name", "machineName", "serialNumber" (null when absent), "madeByZovazizor"}.
json::Json certificate_entry(const developer::DevelopmentCertificate& certificate);

// Every development certificate of the chosen team, in Apple's order; or the
// sentence to show. Signed out, both sign in again with the saved password,
// whose keyring read (and the sign-in's) runs on `pool`, without one on the
// caller's thread.
boost::asio::awaitable<std::expected<json::Json, std::string>> list_certificates(
    state::AppState& state, boost::asio::thread_pool* pool = nullptr);

// What revoking the certificate this computer signs with says, once done.
inline constexpr std::string_view kRevokedTheOneSigningHere =
    "You removed the certificate this computer signs your apps with, so press Reinstall for each "
    "app in Tolvo Zovazedez to keep it opening.";

// Revokes one certificate (any serial number); or the sentence to show, also
// after revoking the certificate this computer signs with.
boost::asio::awaitable<std::expected<void, std::string>> revoke_certificate(
    state::AppState& state, std::string serial_number, boost::asio::thread_pool* pool = nullptr);

}  // namespace zovazizor::app
