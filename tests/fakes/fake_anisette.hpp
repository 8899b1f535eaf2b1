// A fake anisette server speaking protocol v3 on 127.0.0.1 (plain HTTP, or
// HTTPS with the test authority): GET "/v3/client_info", POST
// "/v3/get_headers" and the provisioning session on the websocket
// "/v3/provisioning_session". It checks requests as a real server must be
// able to read them (method, content type, a compact JSON body with its keys
// in byte order, well-formed base64, consistent identity fields, the
// websocket handshake and closing frame) and answers a bad request with 400
// (or drops the session), noting the problem.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fakes/http_server.hpp"

namespace zovazizor::fakes {

class FakeAnisetteServer {
 public:
  static constexpr const char* kClientInfo =
      "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  static constexpr const char* kUserAgent = "akd/1.0 CFNetwork/808.1.4";

  FakeAnisetteServer();
  explicit FakeAnisetteServer(const TestCa* tls);

  // How the provisioning session goes. Normal drives it as a real server:
  // GiveIdentifier, GiveStartProvisioningData, GiveEndProvisioningData (its
  // cpim made from the spim the authentication service issued), then
  // ProvisioningSuccess and the client's close; the identity is known from
  // then on. The others misbehave at the first message, or after the
  // identifier for the four error messages.
  enum class Script {
    Normal,
    PingFirst,
    PongFirst,
    BinaryFirst,
    CloseFirst,
    DropFirst,
    Silence,  // says nothing until the client goes away
    Timeout,  // "Timeout", with one more key
    InvalidIdentifier,
    StartError,        // "StartProvisioningError" after the start data
    EndError,          // "EndProvisioningError" after the end data
    UnknownResult,     // "result": "Success"
    ExtraKeys,         // a normal session whose messages carry more keys, "result" last
    BadBase64,         // "ProvisioningSuccess" whose adi_pb is not base64
    IdentifierTwice,   // asks for the identifier twice, then goes on normally
    Endless,           // asks for the identifier again and again (100 times), then drops
    DropAfterSuccess,  // a normal session that drops the connection right after its success
  };
  void set_script(Script script);
  // Finished sessions are not remembered: every headers request then gets
  // the -45061 error, as from a server that keeps losing identities.
  void set_forget_provisioned(bool forget);

  // The "sim" a headers request must carry when it carries one (nullopt: any).
  void set_expected_sim(std::optional<std::string> sim);
  // Headers requests that carried a "sim".
  int resyncs() const;

  // Provisioning sessions opened, and the identities they provisioned.
  int sessions() const;
  std::vector<std::array<std::uint8_t, 16>> provisioned() const;
  // The closing frame of the last successful session (nullopt before one).
  std::optional<WsEnd> last_close() const;

  std::string url() const { return server_.url(); }
  const FakeHttpServer& http() const { return server_; }

  // Makes an identity known, as a finished provisioning session would.
  void provision(const std::array<std::uint8_t, 16>& identifier, std::vector<std::uint8_t> adi_pb);
  // Forgets every identity: the next headers request gets the -45061 error.
  void forget_all();

  // Replaces the answer of a path (when the function gives one) after the
  // request passed the checks.
  using Override = std::function<std::optional<HttpReply>(const HttpExchange&)>;
  void override_client_info(Override f);
  void override_get_headers(Override f);

  // Faults found in our requests; empty when every request was sound.
  std::vector<std::string> problems() const;
  // Headers requests answered with values; the n-th gets "OTP-n".
  int headers_served() const;

 private:
  HttpReply handle(const HttpExchange& e);
  HttpReply client_info(const HttpExchange& e);
  HttpReply get_headers(const HttpExchange& e);
  HttpReply reject(std::string problem);
  void note(std::string problem);
  boost::asio::awaitable<void> provisioning_session(const HttpExchange& upgrade, WsSession& ws);
  boost::asio::awaitable<bool> run_script(WsSession& ws, Script script);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> identities_;  // base64 identifier -> adi_pb
  std::vector<std::string> problems_;
  int served_ = 0;
  Script script_ = Script::Normal;
  bool forget_provisioned_ = false;
  int sessions_ = 0;
  std::optional<std::string> expected_sim_;
  int resyncs_ = 0;
  std::vector<std::array<std::uint8_t, 16>> provisioned_;
  std::optional<WsEnd> last_close_;
  Override client_info_override_;
  Override get_headers_override_;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
