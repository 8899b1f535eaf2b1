/*
 * Switches on a phone's Wi-Fi connections over a lockdown session, and keeps a table of the phones
 * that announce themselves over mDNS. For the table, the browse callback pushes events into a
 * queue, and a collector thread pops them, merges the results of each service name and writes the
 * merged sighting to the table the state shares. The queue ends the collector either by being
 * closed or through the thread's stop token. The lockdown sequence is separate and races a time
 * limit.
 */
#include "network/wifi.hpp"

#include <pthread.h>

#include <map>
#include <thread>
#include <tuple>

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/provider.hpp"
#include "state/app_state.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

namespace {

auto wifi_log() {
  return log::module("wifi");
}

// Prefers the device error's own text when the chain holds one, else the whole chain on one line.
std::string device_text(const ErrorChain& error) {
  if (const auto* e = error.find<device::MobrixError>()) return device::to_string(*e);
  return error.one_line();
}

// The provider is held by reference across every suspension, so it must outlive the coroutine. A
// failure up to and including the first switch ends the sequence with that error.
asio::awaitable<Result<bool>> switch_sequence(const device::DeviceProvider& provider) {
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  auto lockdown = co_await device::lockdown_connect(provider);
  if (!lockdown) co_return std::unexpected(std::move(lockdown.error()));
  auto session = co_await device::lockdown_start_session(*lockdown, *pairing);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto connections = co_await device::lockdown_set_value(
      *lockdown, "EnableWifiConnections", plist::Value(true), std::string(kWirelessLockdownDomain));
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  auto debugging = co_await device::lockdown_set_value(
      *lockdown, "EnableWifiDebugging", plist::Value(true), std::string(kWirelessLockdownDomain));
  // A refusal here is only logged: the result depends on the connections switch alone.
  if (!debugging) log_wifi_debugging_off(debugging.error());
  auto read = co_await device::lockdown_get_value(*lockdown, std::string("EnableWifiConnections"),
                                                  std::string(kWirelessLockdownDomain));
  // Only an explicit false counts; a failed or odd read-back does not.
  if (read && read->boolean() == std::optional<bool>(false)) co_return false;
  co_return true;
}

// The full service name as the sightings are keyed.
std::string full_name(const std::string& instance) {
  return instance + "." + std::string(kPhoneServiceSuffix);
}

// Undoes full_name: "x._apple-mobdev2._tcp.local." is cut to "x.", then to "x". Dots that ended
// the instance name itself go too.
std::string instance_name_of(std::string name) {
  if (name.ends_with(kPhoneServiceSuffix)) name.resize(name.size() - kPhoneServiceSuffix.size());
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Closes the queue when the daemon drops the browse's callback.
struct QueueCloser {
  explicit QueueCloser(std::shared_ptr<BrowseQueue> q) : queue(std::move(q)) {}
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;
  ~QueueCloser() { queue->close(); }
  std::shared_ptr<BrowseQueue> queue;
};

}  // namespace

asio::awaitable<Result<bool>> enable_wifi_debugging(const device::DeviceProvider& provider,
                                                    Clock::Duration limit, Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto sequence = switch_sequence(provider);
  // Whichever side finishes first cancels the other; index 0 means the sequence ended in time,
  // with a value or an error of its own.
  auto outcome = co_await (std::move(sequence) || clock.sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(device::MobrixError::of(device::MobrixError::Kind::Timeout));
}

void log_wifi_debugging_off(const ErrorChain& error) {
  wifi_log()->info("the iPhone kept Wi-Fi debugging off: {}", device_text(error));
}

void BrowseQueue::push(BrowseEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Events that arrive after the close are dropped, so the queue cannot grow once its reader is
    // gone.
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void BrowseQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<BrowseEvent> BrowseQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, stop, [this] { return closed_ || !events_.empty(); });
  // The wait also ends on a stop, so the stop is checked first. After a close, events already
  // queued are still handed out until none are left.
  if (stop.stop_requested() || events_.empty()) return std::nullopt;
  BrowseEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void collect_wifi_sightings(BrowseQueue& queue, std::shared_ptr<SightingTable> sightings,
                            Clock& clock, std::stop_token stop) {
  // Per full name: the live results by (interface, protocol).
  using Key = std::pair<int, int>;
  struct Live {
    std::map<Key, std::optional<boost::asio::ip::address>> addresses;
    WifiSighting sighting;
  };
  // Belongs to this thread alone and needs no lock; only the finished sightings go through the
  // shared table.
  std::map<std::string, Live> live;
  while (auto event = queue.pop(stop)) {
    const std::string name = full_name(event->instance);
    const Key key{event->interface, event->protocol};
    if (event->kind == BrowseEvent::Kind::Resolved) {
      Live& entry = live[name];
      auto address = event->address;
      // Addresses are kept without their interface scope.
      if (address && address->is_v6()) {
        auto v6 = address->to_v6();
        v6.scope_id(0);
        address = v6;
      }
      // A result without an address is stored too: it adds nothing to the list but keeps the name
      // live until its removal.
      entry.addresses[key] = address;
      // Built afresh from this event, so tags and identifier of an earlier resolve do not linger.
      // The same address seen on interfaces 2 and 3 is listed once, and stays listed until both
      // results are removed.
      WifiSighting s;
      s.instance_name = instance_name_of(name);
      for (const auto& [k, a] : entry.addresses)
        if (a && std::find(s.addresses.begin(), s.addresses.end(), *a) == s.addresses.end())
          s.addresses.push_back(*a);
      for (const auto& [k, v] : event->txt) {
        if (k == "authTag") s.auth_tags.push_back(v);
        if (k == "identifier") s.identifier = v;
      }
      s.seen_at = clock.steady_now();
      entry.sighting = s;
      sightings->with([&](auto& map) { map[name] = std::move(s); });
    } else {
      auto it = live.find(name);
      if (it == live.end()) continue;
      it->second.addresses.erase(key);
      if (it->second.addresses.empty()) {
        live.erase(it);
        sightings->with([&](auto& map) { map.erase(name); });
        continue;
      }
      // Starts from the last sighting, so a removal changes only the addresses; the tags, the
      // identifier and seen_at stay as the last resolve left them.
      WifiSighting s = it->second.sighting;
      s.addresses.clear();
      for (const auto& [k, a] : it->second.addresses)
        if (a && std::find(s.addresses.begin(), s.addresses.end(), *a) == s.addresses.end())
          s.addresses.push_back(*a);
      it->second.sighting = s;
      sightings->with([&](auto& map) { map[name] = std::move(s); });
    }
  }
}

void browse_wifi_phones(state::AppState& state) {
  // Returning here or below without a daemon leaves the flag unset, so a later call can still
  // start the browse.
  if (state::wifi_enabled_udids(state).empty()) return;
  auto daemon = mdns_daemon(state);
  if (!daemon) return;
  state.wifi_browsing.with([&](bool& started) {
    if (started) return;
    auto queue = std::make_shared<BrowseQueue>();
    // The callback's copies share this one closer. The collector gets the plain queue instead:
    // holding the closer would keep the queue open for as long as the thread waits on it.
    auto closer = std::make_shared<QueueCloser>(queue);
    auto browsed = daemon->browse(kPhoneServiceType,
                                  [closer](const BrowseEvent& e) { closer->queue->push(e); });
    if (!browsed) {
      wifi_log()->warn("could not look for iPhones on the Wi-Fi: {}", browsed.error().one_line());
      return;
    }
    // Set before the thread is made, so a thread that fails to start does not lead to a second
    // browse.
    started = true;
    try {
      // The clock is the state's: the state stops and joins the thread
      // before it goes.
      std::jthread collector(
          [queue, sightings = state.wifi_sightings, &clock = state.clock](std::stop_token stop) {
            collect_wifi_sightings(*queue, sightings, clock, stop);
            // Results that come after the stop go nowhere.
            queue->close();
          });
      // Linux allows 15 characters in a thread name; this one has 12.
      pthread_setname_np(collector.native_handle(), "wifi-iphones");
      state.wifi_collector = std::move(collector);
    } catch (const std::system_error&) {
      // No collector: the browse runs, its results go nowhere.
    }
  });
}

}  // namespace zovazizor::network
