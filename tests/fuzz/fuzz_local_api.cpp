// Any bytes as what a program on this computer sends to the loopback API,
// over a real connection to the server on 127.0.0.1. The first byte picks
// what the harness does for the input before sending the rest:
//   bit 0: give the first request the allowed Origin and this run's Host
//          (its port is chosen at run time), so the routes behind the guard
//          see the input too;
//   bit 1: and a JSON Content-Type.
// Requests that pass start jobs whose task does nothing.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_support.hpp"
#include "service/local_api.hpp"
#include "state/app_state.hpp"

using namespace zovazizor;
namespace asio = boost::asio;

namespace {

constexpr const char* kSite = "tolvo.test";

fuzz::ServerHarness* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto* s = new fuzz::ServerHarness;
  g_server = s;
  fuzz::prepare_server(*s, "api");
  std::promise<std::uint16_t> listening;
  auto bound = listening.get_future();
  service::api::LocalApiOptions options{
      .port = 0, .site_host = kSite, .on_listening = [&listening](std::uint16_t p) {
        listening.set_value(p);
      }};
  asio::co_spawn(s->io, service::api::serve_local_api(s->state, options), asio::detached);
  s->runner = std::thread([s] { s->io.run(); });
  if (bound.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
  s->port = bound.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return -1;
  fuzz::ServerHarness& s = *g_server;
  const std::uint8_t flags = data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string wire(raw);
  if (flags & 1) {
    auto allowed = fuzz::rewrite_request(raw, [&](fuzz::HttpRequest& r) {
      r.set("origin", std::string("https://") + kSite);
      r.set("host", "127.0.0.1:" + std::to_string(s.port));
      if (flags & 2) r.set("content-type", "application/json");
    });
    if (allowed) wire = std::move(*allowed);
  }
  (void)fuzz::exchange(s.port, wire);
  return 0;
}
