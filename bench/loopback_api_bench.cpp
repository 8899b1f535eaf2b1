// Polls the loopback API's GET /status with 1, 8, 32 and 128 keep-alive
// clients over a state with 3 phones and 30 install records, then a minimal
// Beast server that answers every request with a short fixed body, in the
// same run; prints requests per second, the 99th percentile latency and the
// API's share of the plain server's rate. Then the window's state snapshot,
// idle and while 32 clients poll the API: a lock held across a wait would
// show as a much larger 99th percentile under load.
//
// Everything stays on 127.0.0.1 (ephemeral ports); each round is bounded by
// time and by count. Run it from a release build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/heap.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/local_api.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"

using namespace zovazizor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

const std::string kSite = "tolvo.test";
constexpr auto kRoundTime = 2s;
constexpr int kMaxRequestsPerClient = 50'000;

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t count = 0;
  std::size_t failed = 0;
};

double p99(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// `clients` threads, each one keep-alive connection sending GET /status
// until the round's time or count is up.
Figures poll(std::uint16_t port, int clients) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> failed{0};
  const auto began = Steady::now();
  const auto end = began + kRoundTime;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      boost::asio::io_context io;
      beast::tcp_stream stream(io);
      beast::error_code ec;
      stream.socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) {
        ++failed;
        return;
      }
      bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/status", 11);
      req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
      req.set("origin", "https://" + kSite);
      req.keep_alive(true);
      beast::flat_buffer buffer;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (int i = 0; i < kMaxRequestsPerClient && Steady::now() < end; ++i) {
        const auto t0 = Steady::now();
        bhttp::write(stream, req, ec);
        bhttp::response<bhttp::string_body> res;
        if (!ec) bhttp::read(stream, buffer, res, ec);
        if (ec || res.result_int() != 200) {
          ++failed;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return {double(all.size()) / seconds, p99(all), all.size(), failed.load()};
}

// The plain server: every request answered 200 with a short JSON body.
boost::asio::awaitable<void> echo_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"app":"echo"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] =
        co_await bhttp::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
}

boost::asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    boost::asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)),
                          boost::asio::detached);
  }
}

// The 99th percentile of `rounds` snapshots taken one after the other.
double snapshot_p99(state::AppState& state, boost::asio::io_context& io, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Steady::now();
    auto done = boost::asio::co_spawn(io, state::state_snapshot(state), boost::asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) break;
    (void)done.get();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return p99(ms);
}

}  // namespace

int main() {
  zovazizor::heap::share_one_arena();  // as the program runs
  const fs::path dir =
      fs::temp_directory_path() / ("zv-api-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "ipas");

  // The server's runtime: two threads, as the program runs it.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto state =
      state::load_state(dir, io.get_executor(), std::make_shared<platform::MemorySecretStore>());
  const UtcTime now = state->clock.system_now();
  std::vector<devices::ConnectedDevice> phones;
  for (int i = 0; i < 3; ++i)
    phones.push_back({.udid = "00008110-00000000000" + std::to_string(i),
                      .name = "iPhone " + std::to_string(i),
                      .iosVersion = "17.4",
                      .connection = "usb",
                      .trust = "yes",
                      .developerModeState = "on",
                      .trusted = true});
  std::vector<state::InstallRecord> installs;
  for (int i = 0; i < 30; ++i)
    installs.push_back({.bundleId = "one.tolvo.app" + std::to_string(i),
                        .signedBundleId = "one.tolvo.app" + std::to_string(i) + ".TEAM",
                        .appName = "App " + std::to_string(i),
                        .udid = phones[static_cast<std::size_t>(i % 3)].udid,
                        .deviceName = "iPhone",
                        .installedAt = now - 24h,
                        .expiresAt = now + std::chrono::hours(i * 7),
                        .ipaUrl = "https://tolvo.one/a.ipa",
                        .ipaPath = dir / "ipas" / ("app" + std::to_string(i) + ".ipa")});
  state->installs.set(installs);
  state->hooks.with([phones](state::StateHooks& h) {
    h.refresh_devices = [phones](state::AppState&)
        -> boost::asio::awaitable<Result<std::vector<devices::ConnectedDevice>>> {
      co_return phones;
    };
  });

  std::promise<std::uint16_t> listening;
  boost::asio::co_spawn(
      io,
      service::api::serve_local_api(
          state, {.port = 0,
                  .site_host = kSite,
                  .on_listening = [&](std::uint16_t p) { listening.set_value(p); }}),
      boost::asio::detached);
  tcp::acceptor echo(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(io, echo_server(echo), boost::asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  auto bound = listening.get_future();
  if (bound.wait_for(30s) != std::future_status::ready) {
    std::printf("the API did not start: %s\n", state->api_error.get().value_or("?").c_str());
    return 1;
  }
  const std::uint16_t api_port = bound.get();
  const std::uint16_t echo_port = echo.local_endpoint().port();

  int status = 0;
  std::printf("clients  api req/s  api p99 ms  plain req/s  plain p99 ms  api/plain\n");
  for (int clients : {1, 8, 32, 128}) {
    const Figures api = poll(api_port, clients);
    const Figures plain = poll(echo_port, clients);
    std::printf("%7d  %9.0f  %10.2f  %11.0f  %12.2f  %9.3f\n", clients, api.per_second, api.p99_ms,
                plain.per_second, plain.p99_ms,
                plain.per_second > 0 ? api.per_second / plain.per_second : 0.0);
    if (api.failed || plain.failed) {
      std::printf("  failed requests: api %zu, plain %zu\n", api.failed, plain.failed);
      status = 1;
    }
  }

  // The snapshot on its own runtime thread, as the window's command asks it.
  boost::asio::io_context window_io;
  auto window_work = boost::asio::make_work_guard(window_io);
  std::thread window_thread([&] { window_io.run(); });
  const double idle = snapshot_p99(*state, window_io, 200);
  std::future<Figures> load = std::async(std::launch::async, [&] { return poll(api_port, 32); });
  std::this_thread::sleep_for(200ms);  // the pollers are connected and busy
  const double loaded = snapshot_p99(*state, window_io, 200);
  (void)load.get();
  std::printf("snapshot p99: idle %.2f ms, under 32 pollers %.2f ms (ratio %.2f)\n", idle, loaded,
              idle > 0 ? loaded / idle : 0.0);

  window_work.reset();
  window_io.stop();
  window_thread.join();
  work.reset();
  echo.close();
  io.stop();
  for (auto& t : runners) t.join();
  fs::remove_all(dir);
  return status;
}
