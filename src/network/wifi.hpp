// A phone's Wi-Fi link: the lockdown switches that make it accept
// connections over the Wi-Fi, and the search for phones that announce
// themselves on the local network.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/locked.hpp"
#include "network/mdns.hpp"
#include "network/records.hpp"

namespace zovazizor::device {
class DeviceProvider;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

inline constexpr const char* kWirelessLockdownDomain = "com.apple.mobile.wireless_lockdown";
inline constexpr const char* kPhoneServiceType = "_apple-mobdev2._tcp";
inline constexpr std::string_view kPhoneServiceSuffix = "_apple-mobdev2._tcp.local.";

// Turns on "EnableWifiConnections" and "EnableWifiDebugging" over the
// provider and reads the first back: false only when the phone answers
// false. The whole sequence runs under `limit`; running out is the device
// error Timeout ("Operation Timeout").
asio::awaitable<Result<bool>> enable_wifi_debugging(const device::DeviceProvider& provider,
                                                    Clock::Duration limit,
                                                    Clock& clock = default_clock());
void log_wifi_debugging_off(const ErrorChain& error);

// A closeable queue between the daemon's thread (producer) and the
// collector thread.
class BrowseQueue {
 public:
  void push(BrowseEvent event);
  void close();
  // The next event; none once closed and drained, nor once `stop` is
  // requested (what is left is dropped).
  std::optional<BrowseEvent> pop(std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<BrowseEvent> events_;
  bool closed_ = false;
};

// Full service name -> what was last seen under it.
using SightingMap = std::unordered_map<std::string, WifiSighting>;
using SightingTable = Locked<SightingMap>;

// The collector: keeps one entry per full service name, holding the latest
// address of each live (interface, protocol) result of that name; returns
// when the queue closes or `stop` is requested.
void collect_wifi_sightings(BrowseQueue& queue, std::shared_ptr<SightingTable> sightings,
                            Clock& clock, std::stop_token stop = {});

// Starts the browse for phones (and its "wifi-iphones" thread, owned by the
// state: see state::stop_wifi_collector) once a phone has Wi-Fi use switched
// on and an mDNS daemon exists; at most once per run.
void browse_wifi_phones(state::AppState& state);

}  // namespace zovazizor::network
