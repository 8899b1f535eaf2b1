// Lockdown: the phone's front door on port 62078. Message framing (shared by
// every property-list service of the phone), the lockdown connection and its
// requests.
//
// Every operation runs on the calling task, holds the connection exclusively
// while it runs and has no time limit of its own: callers bound it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "device/device_connection.hpp"
#include "device/mobrix_error.hpp"
#include "device/pairing_file.hpp"
#include "device/provider.hpp"

namespace zovazizor::device {

inline constexpr std::uint16_t kLockdownPort = 62078;
// No lockdown or service reply comes near this; a larger announced message is
// refused before anything is allocated for it.
inline constexpr std::uint32_t kMaxPlistMessage = 32 * 1024 * 1024;

// Whether a message's body may appear in the debug log. Pair requests carry
// private keys and its reply the escrow bag: those are never logged.
enum class PlistTrace { Full, Withheld };

asio::awaitable<Status> send_plist(DeviceConnection& connection, const plist::Value& value,
                                   PlistTrace trace = PlistTrace::Full);
// One message; an error reply becomes an error (see device_error_from_reply).
asio::awaitable<Result<plist::Dict>> read_plist(DeviceConnection& connection,
                                                PlistTrace trace = PlistTrace::Full);

// The named variant for a lockdown error text; absent when it names none.
std::optional<MobrixError> device_error_from_reply(std::string_view text, const plist::Dict& reply);

struct LockdownConnection {
  DeviceConnection connection;
  // The "SessionID" of the last successful StartSession.
  std::optional<std::string> session_id;
};

// True for a "ProductVersion" whose major number is below 5.
bool legacy_from_product_version(const plist::Value* version);

asio::awaitable<Result<LockdownConnection>> lockdown_connect(const DeviceProvider& provider);
// {"Label", "Request": "QueryType"} and the reply's "Type".
asio::awaitable<Result<std::string>> lockdown_query_type(LockdownConnection& lockdown);
// Returns the legacy flag. On success the stream is TLS.
asio::awaitable<Result<bool>> lockdown_start_session(LockdownConnection& lockdown,
                                                     const PairingFile& pairing_file);
// Ends the session and goes back to the plain stream the phone keeps talking on.
asio::awaitable<Status> lockdown_stop_session(LockdownConnection& lockdown);
asio::awaitable<Result<plist::Value>> lockdown_get_value(LockdownConnection& lockdown,
                                                         std::optional<std::string> key,
                                                         std::optional<std::string> domain);
asio::awaitable<Status> lockdown_set_value(LockdownConnection& lockdown, std::string key,
                                           plist::Value value, std::optional<std::string> domain);

struct ServicePort {
  std::uint16_t port = 0;
  bool tls = false;
  friend bool operator==(const ServicePort&, const ServicePort&) = default;
};
asio::awaitable<Result<ServicePort>> lockdown_start_service(LockdownConnection& lockdown,
                                                            std::string service);

// The request dictionaries, keys in wire order.
plist::Dict get_value_request(const std::string& label, const std::optional<std::string>& key,
                              const std::optional<std::string>& domain);
plist::Dict start_session_request(const std::string& label, const PairingFile& pairing_file);
plist::Dict start_service_request(const std::string& service);

}  // namespace zovazizor::device
