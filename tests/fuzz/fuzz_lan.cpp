// Any bytes as what a computer on the person's network sends to the LAN
// server, over a real connection to the server on 127.0.0.1. The first byte
// picks what the harness does for the input before sending the rest:
//   bit 0: sign the first request as the paired phone would (a fresh nonce,
//          the state's time and the right HMAC), so the routes behind the
//          signature check see the input too;
//   bit 1: keep the input's own device header when signing.
// Requests that pass start jobs whose task does nothing.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fuzz/fuzz_support.hpp"
#include "network/lan.hpp"
#include "state/app_state.hpp"
#include "state/wireless.hpp"

using namespace zovazizor;
namespace asio = boost::asio;

namespace {

constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";
const std::string kSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct Server : fuzz::ServerHarness {
  asio::thread_pool pool{2};
  std::uint64_t nonce = 0;
};

Server* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto* s = new Server;
  g_server = s;
  fuzz::prepare_server(*s, "lan");
  {
    asio::io_context giving;
    asio::co_spawn(
        giving,
        state::ensure_launcher_secret(*s->state, kUdid, "Ann's iPhone", [] { return kSecret; }),
        asio::detached);
    giving.run();
  }
  network::LanOptions options;
  options.listen_address = "127.0.0.1";
  options.port = 0;
  options.blocking = &s->pool;
  options.announce = false;
  network::start_lan_server(s->state, options);
  s->runner = std::thread([s] { s->io.run(); });
  for (int i = 0; i < 3000 && !s->state->lan.port.get(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s->state->lan.port.get()) std::abort();
  s->port = *s->state->lan.port.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return -1;
  Server& s = *g_server;
  const std::uint8_t flags = data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // Nonces age out of the server's memory as the clock moves on.
  s.clock.advance(std::chrono::seconds(1));
  std::string wire(raw);
  if (flags & 1) {
    const std::int64_t now = network::unix_now(s.clock);
    const std::string nonce = fmt::format("{:032x}", ++s.nonce);
    auto signed_request = fuzz::rewrite_request(raw, [&](fuzz::HttpRequest& r) {
      std::string udid = kUdid;
      if (flags & 2) {
        if (auto it = r.find("x-tolvo-device"); it != r.end()) udid = std::string(it->value());
      }
      const std::string target(r.target());
      const auto headers =
          network::sign_lan_request(kSecret, udid, std::string(r.method_string()),
                                    network::path_of(target), now, nonce, r.body());
      for (const auto& [name, value] : headers) r.set(name, value);
    });
    if (signed_request) wire = std::move(*signed_request);
  }
  (void)fuzz::exchange(s.port, wire);
  return 0;
}
