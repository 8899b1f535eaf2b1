/*
 * Finds one phone on the Wi-Fi with the help of its pair record and reads its details over a
 * direct connection. reach_phone_on_wifi gathers likely addresses, probes them in parallel groups,
 * then goes through those with an open port in order until one proves to be the wanted phone.
 * ReachSources carries the outside calls, and default_reach_sources fills in the real ones. What a
 * reach learns goes into the shared app state: the phone's address, and that the local network
 * answers. When no phone is confirmed, the most telling identity result decides which failure is
 * returned.
 */
#include "network/reach.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/provider.hpp"
#include "device/usbmux.hpp"
#include "devices/devices.hpp"
#include "devices/mux.hpp"
#include "devices/session.hpp"
#include "network/wifi.hpp"
#include "state/app_state.hpp"
#include "state/phones.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

auto reach_log() {
  return log::module("wifi");
}

// A direct connection to a phone's address; the lockdown port may be moved
// (tests serve lockdown on a port of their own).
class DirectProvider final : public device::DeviceProvider {
 public:
  DirectProvider(ip::address address, device::PairingFile pairing, std::uint16_t lockdown_port)
      : inner_(address, std::nullopt, std::move(pairing), kDirectLabel),
        address_(address),
        lockdown_port_(lockdown_port) {}
  std::string debug_text() const override { return inner_.debug_text(); }
  asio::awaitable<Result<device::DeviceConnection>> connect(std::uint16_t port) const override {
    // Only the lockdown port is redirected; other ports are used as asked. inner_ supplies the
    // label and the pairing file but is passed over for connecting, since it is not told the moved
    // port.
    const std::uint16_t target = port == kLockdownPort ? lockdown_port_ : port;
    co_return co_await device::tcp_provider_connect(address_, target, 0, label());
  }
  const std::string& label() const override { return inner_.label(); }
  asio::awaitable<Result<device::PairingFile>> pairing_file() const override {
    co_return co_await inner_.pairing_file();
  }

 private:
  device::TcpProvider inner_;
  ip::address address_;
  std::uint16_t lockdown_port_;
};

// Ranked: a higher outcome says more about why no address confirmed.
enum class Identity : std::uint8_t { None = 0, NoAnswer = 1, Forgot = 2, Confirmed = 3 };

// The phone at `address` shows `udid` over a session with our pair record.
asio::awaitable<Identity> check_identity(std::shared_ptr<device::DeviceProvider> provider,
                                         device::PairingFile pair_record, std::string udid) {
  auto lockdown = co_await device::lockdown_connect(*provider);
  if (!lockdown) co_return Identity::None;
  auto session = co_await device::lockdown_start_session(*lockdown, pair_record);
  if (!session) {
    // InvalidHostID and SessionInactive are taken to mean that the phone no longer knows the pair
    // record; another session failure says only that no usable answer came.
    const auto* e = session.error().find<device::MobrixError>();
    if (e && (e->kind == device::MobrixError::Kind::InvalidHostID ||
              e->kind == device::MobrixError::Kind::SessionInactive))
      co_return Identity::Forgot;
    co_return Identity::NoAnswer;
  }
  auto value =
      co_await device::lockdown_get_value(*lockdown, std::string("UniqueDeviceID"), std::nullopt);
  if (!value) co_return Identity::None;
  const auto* text = value->string();
  // The phone's own id is the proof, because an address may have passed to another device. A wrong
  // id gives None and so leaves the final failure unchanged.
  if (text && state::same_id(*text, udid)) co_return Identity::Confirmed;
  co_return Identity::None;
}

}  // namespace

// 0 is an open port. 1, a refusal, still means that something answered, which reach_phone_on_wifi
// takes as a sign that the local network works. 2 is no route, and 3 is anything else, a time-out
// of the probe included.
std::uint8_t probe_code(const boost::system::error_code& ec) {
  if (!ec) return 0;
  if (ec == asio::error::connection_refused) return 1;
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return 2;
  return 3;
}

asio::awaitable<std::uint8_t> probe_lockdown_port(ip::address address, std::uint16_t port,
                                                  Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // IPv6 without flow label and scope.
  tcp::endpoint endpoint(address, port);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    // as_tuple hands a failed connect back as a value; otherwise it would be thrown and probe_code
    // would not see it.
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto outcome = co_await (connect() || clock.sleep_for(kProbeLimit));
  if (outcome.index() != 0) co_return 3;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return probe_code(std::get<0>(outcome));
}

// The closures keep a reference to the clock, so it must outlive the result. probe, port and clock
// are not set here; the reach takes an empty probe as probe_lockdown_port and an absent clock as
// the state's.
ReachSources default_reach_sources(Clock& clock) {
  ReachSources s;
  s.pair_record = [&clock](std::string udid) -> asio::awaitable<Result<device::PairingFile>> {
    co_return co_await devices::wifi_pair_record(std::move(udid), clock);
  };
  s.read_record = [&clock](
                      std::string udid, std::shared_ptr<device::DeviceProvider> provider,
                      ip::address address) -> asio::awaitable<Result<devices::ConnectedDevice>> {
    co_return co_await devices::read_device(udid, "network", *provider, address, true, clock);
  };
  s.enable_wifi =
      [&clock](std::shared_ptr<device::DeviceProvider> provider) -> asio::awaitable<Result<bool>> {
    co_return co_await enable_wifi_debugging(*provider, kSwitchRefreshLimit, clock);
  };
  s.networks = [] { return local_ipv4_networks(); };
  s.arp = [] { return read_arp_table(); };
  return s;
}

asio::awaitable<std::expected<devices::ConnectedDevice, WifiReachFailure>> reach_phone_on_wifi(
    state::AppState& state, std::string udid, bool use_arp) {
  co_return co_await reach_phone_on_wifi(state, std::move(udid), use_arp,
                                         default_reach_sources(state.clock));
}

asio::awaitable<std::expected<devices::ConnectedDevice, WifiReachFailure>> reach_phone_on_wifi(
    state::AppState& state, std::string udid, bool use_arp, ReachSources sources) {
  auto pair_record = co_await sources.pair_record(udid);
  // Without a pair record no phone could be confirmed, so nothing is probed.
  if (!pair_record) co_return std::unexpected(WifiReachFailure::NotOnThisWifi);

  // Copied out under the lock, which must not be held over the awaits below. The first entry with
  // this id decides; a missing or unreadable address just gives no hint.
  const std::optional<ip::address> remembered =
      state.wireless.with([&](state::Wireless& w) -> std::optional<ip::address> {
        for (const auto& d : w.devices) {
          if (!state::same_id(d.udid, udid)) continue;
          if (!d.lastIp) return std::nullopt;
          boost::system::error_code ec;
          auto a = ip::make_address(*d.lastIp, ec);
          if (ec) return std::nullopt;
          return a;
        }
        return std::nullopt;
      });
  const auto sighting =
      find_phone_sighting(*state.wifi_sightings, *pair_record, state.clock.steady_now());
  const auto networks = sources.networks ? sources.networks() : std::vector<LocalNetwork>{};
  std::vector<ArpNeighbour> neighbours;
  if (use_arp && sources.arp) neighbours = sources.arp();
  const auto candidates =
      collect_candidates(remembered, sighting, neighbours, parse_mac(pair_record->wifi_mac_address),
                         networks, use_arp);

  // Probes in groups of 64; the next group starts when the whole group
  // has reported.
  std::vector<std::uint8_t> codes(candidates.size(), 3);
  auto executor = co_await asio::this_coro::executor;
  // Probes run on strands of their own and may finish on different threads, so the mutex guards
  // codes and remaining.
  struct Group {
    std::mutex m;
    std::vector<std::uint8_t> codes;
    std::size_t remaining = 0;
    Signal done;
  };
  // Waits run on the sources' clock when they name one (tests drive the
  // state's clock by hand but let sockets run in real time).
  Clock& clock = sources.clock ? *sources.clock : state.clock;
  // With 150 candidates the groups hold 64, 64 and 22. Candidate 66 is slot 2 of the second group,
  // whose codes are copied back from position 64 on.
  for (std::size_t start = 0; start < candidates.size(); start += kProbeGroup) {
    const std::size_t end = std::min(candidates.size(), start + kProbeGroup);
    // Shared with the probe tasks, which may outlive a reach that is dropped.
    auto group = std::make_shared<Group>();
    group->codes.assign(end - start, 3);
    // The full count is set before the first probe starts; counting up while spawning would let a
    // quick probe reach zero early and wake the waiter.
    group->remaining = end - start;
    for (std::size_t i = start; i < end; ++i) {
      auto probe = [probe_fn = sources.probe, port = sources.port, &clock, group, slot = i - start,
                    address = candidates[i]]() -> asio::awaitable<void> {
        std::uint8_t code = 3;
        if (probe_fn) {
          code = co_await probe_fn(address);
        } else {
          code = co_await probe_lockdown_port(address, port, clock);
        }
        // One probe alone sees the count reach zero. It raises the signal after releasing the
        // lock, since the woken reach takes the same lock.
        bool last = false;
        {
          std::lock_guard lock(group->m);
          group->codes[slot] = code;
          last = --group->remaining == 0;
        }
        if (last) group->done.raise();
      };
      asio::co_spawn(own_strand(executor), std::move(probe), asio::detached);
    }
    co_await group->done.wait();
    std::lock_guard lock(group->m);
    std::copy(group->codes.begin(), group->codes.end(), codes.begin() + static_cast<long>(start));
  }

  // The word is exchanged under the lock and logged only on a change. When nothing answers, the
  // earlier word stays as it was.
  if (std::ranges::any_of(codes, [](std::uint8_t c) { return c == 0 || c == 1; })) {
    const bool changed = state.reach_state.with([](std::optional<std::string>& word) {
      const bool was_ok = word == "ok";
      word = "ok";
      return !was_ok;
    });
    if (changed) reach_log()->info("the local network reads as {}", "ok");
  }

  // Holds the highest rank seen, in spite of its name: None, Forgot and NoAnswer in turn leave
  // Forgot.
  Identity worst = Identity::None;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (codes[i] != 0) continue;
    const ip::address address = candidates[i];
    auto provider = std::make_shared<DirectProvider>(address, *pair_record, sources.port);
    auto checked = check_identity(provider, *pair_record, udid);
    using namespace asio::experimental::awaitable_operators;
    // The port was open, so a check that runs out of time counts as NoAnswer and not as None.
    auto outcome = co_await (std::move(checked) || clock.sleep_for(kIdentityLimit));
    const Identity identity = outcome.index() == 0 ? std::get<0>(outcome) : Identity::NoAnswer;
    if (identity != Identity::Confirmed) {
      worst = std::max(worst, identity);
      continue;
    }
    if (!remembered || *remembered != address)
      reach_log()->info("found the iPhone on the Wi-Fi at a new address, outbound only");
    auto note = [&state, udid, address] { state::note_device_ip(state, udid, address); };
    // Noting the address writes the Wi-Fi pairings file: never on an io
    // thread, but on the run's pool, which quit joins before the runtime goes.
    co_await run_blocking_or_inline(
        state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; }), std::move(note));
    // The refresh runs only when note_usb_phone returns true for this key; the "network:" prefix
    // keeps the key apart from the bare udid. A failed refresh is logged and the reach goes on.
    if (state::note_usb_phone(state, "network:" + udid) && sources.enable_wifi) {
      auto switched = co_await sources.enable_wifi(provider);
      if (!switched)
        reach_log()->info("could not refresh Wi-Fi settings over the Wi-Fi: {}",
                          devices::device_error_text(switched.error()));
    }
    auto read = sources.read_record(udid, provider, address);
    auto record = co_await with_timeout(clock, kRecordLimit, std::move(read),
                                        "reading the iPhone over the Wi-Fi");
    // The phone is already confirmed, so a failed or late read ends the search; the other
    // addresses are not tried.
    if (!record) co_return std::unexpected(WifiReachFailure::NoAnswer);
    co_return std::move(*record);
  }
  // The rank picks the failure. With no open port at all, worst is still None and the answer is
  // NotOnThisWifi.
  if (worst == Identity::Forgot) co_return std::unexpected(WifiReachFailure::ForgotComputer);
  if (worst == Identity::NoAnswer) co_return std::unexpected(WifiReachFailure::NoAnswer);
  co_return std::unexpected(WifiReachFailure::NotOnThisWifi);
}

// Returns the stored word and starts no probe of its own.
std::optional<std::string> read_reach_state(state::AppState& state) {
  return state.reach_state.get();
}

}  // namespace zovazizor::network
