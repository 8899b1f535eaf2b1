// The anisette provider that asks a remote anisette server (protocol v3):
// GET "/v3/client_info" for the client identification to show Apple, and
// POST "/v3/get_headers" for fresh anisette values of the provisioned identity.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "signin/anisette.hpp"
#include "signin/credential_storage.hpp"

namespace zovazizor::signin {

// Used only until the sign-in sets the server it tries.
inline constexpr std::string_view kDefaultAnisetteUrl = "https://anisette.tolvo.one";
// The secret-store service of the default storage, until the sign-in gives
// the provider a storage that names its server.
inline constexpr std::string_view kDefaultAnisetteService = "carrowin";

// The sign-in holds the Apple session lock while it waits on the anisette
// server, so a server that accepts and then says nothing must not hold it for
// ever: every request is bounded.
struct RemoteV3Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // Extra trusted roots (PEM) for the server's HTTPS and websocket.
  std::string extra_ca_pem;
  // Stamps `generated_at` and bounds the provisioning session's waits; the
  // process clock when null.
  Clock* clock = nullptr;
  // The provisioning session: connecting (TCP, TLS and the handshake), and
  // each wait for a message and for the close. The server decides how long a
  // session runs, but a server that says nothing must not hold the Apple
  // session lock for ever.
  std::chrono::milliseconds socket_connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds socket_wait_timeout = std::chrono::seconds(60);
  // The whole session, from the connection to its last message, and the
  // messages it may carry (a genuine one has four). A server that keeps
  // talking must not hold the Apple session lock for ever either.
  std::chrono::milliseconds session_limit = std::chrono::minutes(5);
  unsigned session_message_limit = 32;
};

class RemoteV3AnisetteProvider final : public AnisetteProvider {
 public:
  // `storage` keeps the identity between runs (the sign-in gives one per
  // server, see anisette_service_name); without one, the system secret store
  // under kDefaultAnisetteService. Fails when the HTTP client cannot be made.
  static Result<std::shared_ptr<RemoteV3AnisetteProvider>> create(
      boost::asio::any_io_executor executor, CredentialStoragePtr storage = nullptr,
      std::string url = std::string(kDefaultAnisetteUrl), RemoteV3Options options = {});

  boost::asio::awaitable<Result<GetHeadersResult>> get_headers() override;
  boost::asio::awaitable<Result<GetHeadersResult>> get_headers_with(std::string sim) override;
  boost::asio::awaitable<Result<AnisetteClientInfo>> client_info() override;
  boost::asio::awaitable<Status> provision(const GrandSlam& grandslam, bool reset) override;

  // The server's base address, without a trailing "/"; paths are appended.
  std::string url;
  // The identity in memory: absent until loaded, created or reset.
  std::optional<AnisetteState> state;
  CredentialStoragePtr storage;
  http::Client client;
  RemoteV3Options options;

  Clock& clock() const { return options.clock ? *options.clock : default_clock(); }

 private:
  RemoteV3AnisetteProvider(http::Client c) : client(std::move(c)) {}
};

// The provider operation `client_info`.
boost::asio::awaitable<Result<AnisetteClientInfo>> fetch_client_info(
    const RemoteV3AnisetteProvider& provider);

// The provider operations `get_headers` (no `sim`) and `get_headers_with`.
// Without a provisioned identity it answers NeedsProvisioning at once; a
// server that no longer knows the identity (-45061) gives NeedsReprovisioning.
boost::asio::awaitable<Result<GetHeadersResult>> fetch_anisette_headers(
    const RemoteV3AnisetteProvider& provider, std::optional<std::string> sim);

// The provider operation `provision`: loads the identity from `storage` (or
// makes a new one; `reset` always does), provisions it over the server's
// websocket when it has no provisioning blob yet, and stores it under
// "anisette_state". A store that cannot be read (other than "no entry") fails
// without touching the stored identity.
boost::asio::awaitable<Status> load_or_provision_state(RemoteV3AnisetteProvider& provider,
                                                       const GrandSlam& grandslam, bool reset);

// One provisioning session with the anisette server at `url`, relaying its
// two requests to Apple; on success `state.adi_pb` is set. A plain "http://"
// server is refused unless it is on this computer: the session sends the
// identity and receives its blob.
boost::asio::awaitable<Status> provision_over_websocket(const std::string& url,
                                                        AnisetteState& state,
                                                        const GrandSlam& grandslam,
                                                        const RemoteV3Options& options);

// The provisioning socket's address: url + "/v3/provisioning_session" with
// "https://" turned into "wss://", then "http://" into "ws://".
std::string provisioning_socket_url(std::string_view url);

// True when the URL's host is 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_url(std::string_view url);

// The answer of "/v3/get_headers": {"result": "Headers", ...} or
// {"result": "GetHeadersError", "message": ...}; other keys are ignored.
struct HeadersAnswer {
  bool ok = false;
  std::string machine_id, one_time_password, routing_info;
  std::string message;
};
Result<HeadersAnswer> parse_headers_answer(std::string_view text);

// A message of the anisette server's provisioning session.
struct ProvisioningMessage {
  enum class Kind {
    GiveIdentifier,
    GiveStartProvisioningData,
    GiveEndProvisioningData,
    ProvisioningSuccess,
    Timeout,
    InvalidIdentifier,
    StartProvisioningError,
    EndProvisioningError,
  };
  Kind kind;
  std::string field;  // cpim, adi_pb or message, by kind
};
Result<ProvisioningMessage> parse_provisioning_message(std::string_view text);

// Every exchange with an anisette server carries or serves the identity, so a
// plain "http://" server elsewhere than on this computer gets nothing at all:
// the refusal (whose text names anisette, so the sign-in moves on to the next
// server), logged once per address and run.
Status require_protected_anisette_url(const std::string& url);

// The compact, key-sorted JSON body of "/v3/get_headers".
std::string anisette_headers_request_body(const AnisetteState& state,
                                          const std::optional<std::string>& sim);

}  // namespace zovazizor::signin
