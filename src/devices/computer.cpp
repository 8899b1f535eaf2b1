/*
 * Finds out whether the internet, Apple and the Tolvo service answer, and stores that with the
 * VPN, network and USB facts. While the last probe is fresh its answers are reused; otherwise the
 * two HTTP targets are asked together, and bare TCP connections are tried if both fail. New
 * answers go to the shared probe record, and the snapshot built from them replaces the stored one.
 */
#include "devices/computer.hpp"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "devices/probe_results.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kFallbackLimit{6};

// One plain TCP connection, closed as soon as it opens.
asio::awaitable<bool> connects(Clock& clock, std::string host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  // make_address does no name lookup, so a host name instead of a numeric address counts as not
  // connected.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) co_return false;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [&]() -> asio::awaitable<bool> {
    auto [error] = co_await socket.async_connect(tcp::endpoint(address, port),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return !error;
  };
  // The first to finish cancels the other. Index 0 means that the connect ended within the limit,
  // and its bool still tells success from refusal.
  auto raced = co_await (connect() || clock.sleep_for(kFallbackLimit));
  const bool opened = raced.index() == 0 && std::get<0>(raced);
  socket.close(ec);
  co_return opened;
}

}  // namespace

std::string root_address(std::string_view base) {
  // Path and query are dropped: a base ending in "host:8443/api?x=1" comes out ending in
  // "host:8443/". Text without a scheme fails to parse and gives an empty string.
  auto url = boost::urls::parse_uri(base);
  if (!url || !url->has_authority() || url->host().empty()) return {};
  return std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) + "/";
}

asio::awaitable<bool> refresh_connectivity(state::AppState& state) {
  using namespace asio::experimental::awaitable_operators;
  Clock& clock = state.clock;
  const MonoTime now = clock.steady_now();
  const ProbeResults last = probe_results();
  bool internet = false, apple = false, tolvo = false;
  // The age is cut to whole seconds, so 29.9 s is still fresh and 30.0 s is not. A probe time
  // later than now counts as stale.
  const bool fresh =
      last.checked_at && now >= *last.checked_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last.checked_at).count() <= 29;
  auto hooks = state.hooks.get();
  if (fresh) {
    internet = last.internet;
    apple = last.apple;
    tolvo = last.tolvo;
  } else if (auto client = hooks.http_client ? hooks.http_client() : std::nullopt) {
    const auto targets = state.checkup.probe_targets.get();
    const std::string health = (hooks.api_base ? hooks.api_base() : std::string()) + "/api/health";
    auto probe = hooks.probe_url;
    auto ask = [&](std::string url) -> asio::awaitable<bool> {
      if (!probe || url.empty()) co_return false;
      co_return co_await probe(*client, std::move(url));
    };
    auto apple_probe = ask(targets.apple_url);
    auto tolvo_probe = ask(health);
    // The coroutines start here, not when ask is called, and use its captures by reference, so ask
    // must live until both end.
    auto both = co_await (std::move(apple_probe) && std::move(tolvo_probe));
    apple = std::get<0>(both);
    tolvo = std::get<1>(both);
    internet = apple || tolvo;
    // Tried in turn, so three silent hosts cost 3 x 6 = 18 s. A hit proves the internet alone;
    // apple and tolvo stay false.
    for (const auto& [host, port] : targets.fallbacks) {
      if (internet) break;
      internet = co_await connects(clock, host, port);
    }
    // Stamped after the probes, so slow fallbacks do not use up the fresh period.
    probe_results_record().set(
        {.checked_at = clock.steady_now(), .internet = internet, .apple = apple, .tolvo = tolvo});
  }

  ComputerSnapshot snapshot;
  snapshot.vpn = hooks.vpn_active ? hooks.vpn_active() : false;
  snapshot.reach = hooks.read_reach_state ? hooks.read_reach_state(state) : std::nullopt;
  const auto usb = state::detect_usb(state);
  snapshot.apple_device = usb.appleDevice;
  snapshot.apple_driver = usb.appleDriver;
  snapshot.mux_interface = usb.muxInterface;
  snapshot.subnets = hooks.hashed_subnets ? hooks.hashed_subnets() : std::vector<std::string>{};
  snapshot.internet = internet;
  snapshot.apple = apple;
  snapshot.tolvo = tolvo;
  // The comparison has to come before the move, which may empty the snapshot.
  co_return state.checkup.computer.with([&](std::optional<ComputerSnapshot>& stored) {
    const bool changed = !stored || *stored != snapshot;
    stored = std::move(snapshot);
    return changed;
  });
}

}  // namespace zovazizor::devices
