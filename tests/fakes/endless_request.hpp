// A peer that sends the start of an HTTP request and then one byte over and
// over, reading whatever the server answers meanwhile: it shows how much a
// server takes in before it gives up on a request that never ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace zovazizor::fakes {

struct EndlessOutcome {
  std::size_t sent = 0;  // bytes the server's side took, the start included
  bool closed = false;   // the server ended the connection
  int status = 0;        // of the answer, when one came
  std::string answer;    // what came back, as received
};

// Sends `start`, then `filler` until `cap` filler bytes are out, the server
// closes the connection, or `limit` passes; then waits out the rest of
// `limit` for the close. `source` binds the local end.
EndlessOutcome send_endless(const boost::asio::ip::address& host, std::uint16_t port,
                            const std::string& start, char filler, std::size_t cap,
                            std::chrono::seconds limit,
                            std::optional<boost::asio::ip::address> source = std::nullopt);

}  // namespace zovazizor::fakes
