// The phone-side Tolvo app as the LAN server sees it: signs its requests
// with the launcher secret and sends them over a plain TCP connection, from
// a chosen source address when the test gives one. Switches break the
// request in each way the server must refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"

namespace zovazizor::fakes {

struct LanAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class LanPhone {
 public:
  LanPhone(std::string udid, std::string secret_hex, const Clock& clock)
      : udid(std::move(udid)), secret(std::move(secret_hex)), clock_(clock) {}

  std::string udid;
  std::string secret;
  // Seconds added to the phone's clock.
  std::int64_t time_offset = 0;
  // A fixed nonce (else a fresh random 32-digit one per request).
  std::optional<std::string> nonce;
  // Signs over another path than the one requested.
  std::optional<std::string> signed_path;
  // Flips one bit of the signature.
  bool bad_signature = false;
  // The time header's text instead of the plain number.
  std::optional<std::string> time_text;

  // The four headers for one request.
  std::vector<std::pair<std::string, std::string>> sign(std::string_view method,
                                                        std::string_view target,
                                                        std::string_view body) const;

 private:
  const Clock& clock_;
};

// One HTTP/1.1 request over a fresh connection; `source` binds the local
// end. Bounded by `limit`; a transport failure gives status 0.
LanAnswer lan_send(const boost::asio::ip::address& host, std::uint16_t port, std::string method,
                   std::string target, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body = {},
                   std::optional<boost::asio::ip::address> source = std::nullopt,
                   std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace zovazizor::fakes
