// The web service's build storage as a download client meets it: GET of a
// build's path answered with the file from disk, or with one of the ways
// such a server fails (a status, a missing or false length, a stall after
// the head, a trickle, a break, a redirect). On 127.0.0.1 with an
// ephemeral port, plain or TLS, on its own thread. Only GET is served
// (anything else: 405); an unknown path is 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "fakes/test_ca.hpp"

namespace zovazizor::fakes {

struct BuildRoute {
  int status = 200;
  // The body: the file's bytes when a file is named, else `body`.
  std::filesystem::path file;
  std::string body;
  // Content-Length as sent: the body's real length unless given; with
  // `no_length` none at all (the body ends when the connection does).
  std::optional<std::uint64_t> announce;
  bool no_length = false;
  std::string location;  // sent as Location when not empty
  // After this many body bytes: stop sending and keep the connection
  // (`stall`), or close it.
  std::optional<std::uint64_t> cut_after;
  bool stall = false;
  // One byte of the body per this much time on the server's clock.
  std::optional<Clock::Duration> trickle;
  // The body in pieces of `piece` bytes, each after `pause` on the clock.
  std::size_t piece = 256 * 1024;
  std::optional<Clock::Duration> pause;
};

class FakeBuildServer {
 public:
  struct Options {
    const TestCa* tls = nullptr;
    // The clock a trickle waits on (the default clock when none).
    Clock* clock = nullptr;
  };
  FakeBuildServer();
  explicit FakeBuildServer(Options options);
  ~FakeBuildServer();
  FakeBuildServer(const FakeBuildServer&) = delete;
  FakeBuildServer& operator=(const FakeBuildServer&) = delete;

  // Serves `path` (the request target, query included) from now on.
  void route(std::string path, BuildRoute route);
  std::uint16_t port() const;
  std::string url(std::string_view path) const;

  struct Seen {
    std::string method;
    std::string target;
    std::string user_agent;
    std::string authorization;
  };
  std::vector<Seen> requests() const;
  // Body bytes written so far, over all answers.
  std::uint64_t bytes_sent() const;
  // Connections whose answer has ended (closed by either side).
  int finished() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zovazizor::fakes
