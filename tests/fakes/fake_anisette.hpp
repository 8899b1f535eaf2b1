// A fake anisette server speaking protocol v3 over plain HTTP on 127.0.0.1:
// GET "/v3/client_info" and POST "/v3/get_headers". It checks requests as a
// real server must be able to read them (method, content type, a compact
// JSON body with its keys in byte order, well-formed base64, consistent
// identity fields) and answers a bad request with 400, noting the problem.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace zovazizor::fakes {

class FakeAnisetteServer {
 public:
  static constexpr const char* kClientInfo =
      "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  static constexpr const char* kUserAgent = "akd/1.0 CFNetwork/808.1.4";

  FakeAnisetteServer();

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

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> identities_;  // base64 identifier -> adi_pb
  std::vector<std::string> problems_;
  int served_ = 0;
  Override client_info_override_;
  Override get_headers_override_;
  FakeHttpServer server_;  // last: stops before the members it uses go away
};

}  // namespace zovazizor::fakes
