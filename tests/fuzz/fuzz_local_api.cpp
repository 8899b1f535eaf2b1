// Any bytes as what a program on this computer sends to the loopback API,
// over a real connection to the server on 127.0.0.1. The first byte picks
// what the harness does for the input before sending the rest:
//   bit 0: give the first request the allowed Origin and this run's Host
//          (its port is chosen at run time), so the routes behind the guard
//          see the input too;
//   bit 1: and a JSON Content-Type.
// Requests that pass start jobs whose task does nothing.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/local_api.hpp"
#include "state/app_state.hpp"
#include "state/sign_in_status.hpp"

using namespace zovazizor;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSite = "tolvo.test";

struct Server {
  fs::path dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<state::AppState> state;
  std::thread runner;
  std::uint16_t port = 0;
};

Server* g_server = nullptr;

// The install task of every job the input starts: the job stays as started.
asio::awaitable<void> no_job(std::string, std::shared_ptr<state::AppState>,
                             install::InstallRequest) {
  co_return;
}

void remove_dir() {
  std::error_code ec;
  if (g_server) fs::remove_all(g_server->dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  auto* s = new Server;
  std::string tmpl = (fs::temp_directory_path() / "zv-fuzz-api-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  s->dir = tmpl;
  g_server = s;
  std::atexit(remove_dir);
  s->state = state::load_state(s->dir, s->io.get_executor(),
                               std::make_shared<platform::MemorySecretStore>(), s->clock);
  state::set_sign_in_status(*s->state, state::new_sign_in_status(state::sign_in_word::kSignedIn,
                                                                 "ann@example.com", std::nullopt));
  s->state->hooks.with([](state::StateHooks& h) { h.run_install_job = no_job; });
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
  Server& s = *g_server;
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
