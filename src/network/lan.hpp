// The LAN interface that the phone-side Tolvo app talks to: a plain HTTP
// server on every IPv4 interface (port 47822 when free), answering only
// peers on the person's own network, every request signed with the phone's
// launcher secret.
//
// The launcher secret, the signatures and the request headers never reach a
// log line.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/time_types.hpp"
#include "network/records.hpp"

namespace boost::asio {
class thread_pool;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

inline constexpr std::uint16_t kLanPort = 47822;
inline constexpr std::uint64_t kLanBodyLimit = 2'097'152;
// What one reading of a body may hold, its text and its tree: an update's
// four texts, an address of up to the whole limit among them (read, its
// reader's buffers and its copy take some six times its size); a body of
// empty lists up to the limit (some thirty times its text) is refused.
inline constexpr std::uint64_t kLanBodyReadBudget = 8 * kLanBodyLimit;
inline constexpr std::int64_t kClockWindowSeconds = 300;
// A request's time is read in whole seconds, fractions dropped, and is
// accepted at either end of the window: one time stamp passes for a little
// under 2 * window + 1 s of real time. Its nonce is remembered longer than
// that, or the same request is new again at the far end of its window.
inline constexpr std::chrono::seconds kNonceMemory{2 * kClockWindowSeconds + 2};
inline constexpr std::size_t kNonceCacheLimit = 10'000;
// Connections served at once, in all and from one peer address, and the
// requests one connection may carry. The program's descriptors are shared
// with the multiplexer, the loopback API, HTTPS and file saves: a peer on the
// network must not be able to take them all. A phone opens a handful. When
// the server (or one address's share) is full, a newcomer takes the place of
// the oldest connection that has carried no signed request, rather than a
// neighbour's idle connections locking the phone out.
inline constexpr std::size_t kLanConnectionLimit = 64;
inline constexpr std::size_t kLanConnectionsPerPeer = 8;
inline constexpr std::size_t kLanRequestsPerConnection = 100;

namespace lan_sentence {
inline constexpr std::string_view kNotOwnNetwork =
    "Tolvo Zovazedez only answers on your own network.";
inline constexpr std::string_view kCannotStart =
    "Updates from your iPhone can't reach this computer, so restart Tolvo Zovazedez.";
inline constexpr std::string_view kNoAnnouncement =
    "Your iPhone can't find this computer on the Wi-Fi, so restart Tolvo Zovazedez.";
inline constexpr std::string_view kStopped =
    "Updates from your iPhone stopped reaching this computer, so restart Tolvo Zovazedez.";
// The three refusals of a signed request.
inline constexpr std::string_view kNotOurApp =
    "Tolvo Zovazedez only takes requests from the Tolvo app it installed.";
inline constexpr std::string_view kUnknownPhone =
    "This computer did not install Tolvo on this iPhone, so open Tolvo Zovazedez on the computer "
    "that did.";
inline constexpr std::string_view kClockSkew =
    "Your iPhone's clock and this computer's clock disagree, so turn on Set Automatically for the "
    "date and time on both.";
inline constexpr std::string_view kNotUnderstood = "Zovazedez did not understand that request.";
inline constexpr std::string_view kOnlyTolvoApps = "Zovazedez only updates apps made with Tolvo.";
inline constexpr std::string_view kSignedOut =
    "Tolvo Zovazedez on your computer is signed out of your Apple ID, so open it and sign in.";
inline constexpr std::string_view kNoSuchUpdate = "Zovazedez has no update with that id.";
// Every connection is a phone's, each carrying a signed request.
inline constexpr std::string_view kBusy = "Tolvo Zovazedez is busy, so try again in a moment.";
}  // namespace lan_sentence

// One answer of the LAN server, before the HTTP layer writes it.
struct LanResponse {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::optional<std::string> cache_control;
  // A route ran and the request's signature checked good.
  bool signed_caller = false;
};

// Header fields as received, in order; names compare without regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first value of a field, none when absent.
const std::string* first_header(const HeaderList& headers, std::string_view name);

// One request as the routes see it: the connection's peer, the head as
// received (target undecoded) and the whole body.
struct LanRequest {
  boost::asio::ip::address peer;
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

// {"error": sentence} as application/json.
LanResponse json_error(unsigned status, std::string_view sentence);

// Private, link-local and loopback addresses (IPv4-mapped IPv6 tested as
// IPv4); everything else, 100.64.0.0/10 and the unspecified addresses too,
// is foreign.
bool is_own_network_ip(const boost::asio::ip::address& address);

// The guard in front of every route: the 403 answer (without Cache-Control)
// for a foreign peer, none when the request may go on.
std::optional<LanResponse> require_own_network(const boost::asio::ip::address& peer);

// ---- Signed requests ----------------------------------------------------

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);
// Whole seconds since 1970 on the clock's wall time, fractions dropped.
std::int64_t unix_now(const Clock& clock);
// The request target's path: up to the query, "/" when empty; undecoded.
std::string_view path_of(std::string_view target);

// The six-line text a phone signs.
std::string lan_signing_message(std::string_view method, std::string_view path, std::int64_t time,
                                std::string_view nonce, std::string_view body);
bool verify_lan_signature(std::string_view secret_hex, std::string_view message,
                          std::string_view signature_hex);
// Accepts and records a nonce unseen for kNonceMemory; refuses while the cache is
// full of young entries. The caller holds the cache's lock.
bool remember_nonce(NonceCache& cache, std::string_view nonce, MonoTime now);

// The caller's UDID, or the 401 answer. Reads the launcher secrets from the
// state (the wireless lock only). The nonce of an accepted request is in
// memory only: routes keep it on disk (keep_lan_nonces) before acting.
std::expected<std::string, LanResponse> check_signed_request(state::AppState& state,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             const HeaderList& headers,
                                                             std::string_view body);

// The phone side: the four headers of a request signed with `secret_hex`.
HeaderList sign_lan_request(std::string_view secret_hex, std::string_view udid,
                            std::string_view method, std::string_view path, std::int64_t time,
                            std::string_view nonce, std::string_view body);

// ---- Routes ---------------------------------------------------------------

struct LanContext {
  std::shared_ptr<state::AppState> state;
  // Credential-store work (the Apple ID look-up, the wireless saves) runs here.
  boost::asio::thread_pool* blocking = nullptr;
};

boost::asio::awaitable<LanResponse> get_hello(const LanContext& ctx, const LanRequest& request);
boost::asio::awaitable<LanResponse> post_update(const LanContext& ctx, const LanRequest& request);
boost::asio::awaitable<LanResponse> get_update_status(const LanContext& ctx, std::string id,
                                                      const LanRequest& request);
// Routes a request that passed the guard (404 with an empty body for an
// unknown path, 405 for another method) and sets Cache-Control "no-store".
boost::asio::awaitable<LanResponse> answer_lan_request(const LanContext& ctx,
                                                       const LanRequest& request);

// ---- The server -----------------------------------------------------------

struct LanOptions {
  std::string listen_address = "0.0.0.0";
  // Tried first; when it cannot be bound the system picks a port.
  std::uint16_t port = kLanPort;
  // Empty: the state's blocking pool (the runtime's), else the io thread.
  boost::asio::thread_pool* blocking = nullptr;
  // False: no announcement (and no mDNS daemon is created).
  bool announce = true;
  std::chrono::milliseconds head_timeout{15'000};
  std::chrono::milliseconds body_timeout{30'000};
  // A connection's life: no request starts on it later. The answer after
  // which less than `head_timeout` of it is left closes the connection.
  std::chrono::milliseconds connection_lifetime{120'000};
};

// Starts the server task on the state's executor unless one runs or is
// starting. Any thread.
void start_lan_server(std::shared_ptr<state::AppState> state, LanOptions options = {});
// The task body: binds, records the port, announces, serves; clears
// `started` when it ends.
boost::asio::awaitable<void> serve_lan(std::shared_ptr<state::AppState> state, LanOptions options);

// The announcement of this computer for a companion id.
struct MdnsService;
MdnsService lan_announcement(std::string_view companion_id, std::uint16_t port);

}  // namespace zovazizor::network
