/*
 * Builds the list of iPhones the program can talk to and does the chores tied to it.
 * refresh_devices takes the multiplexer's list, reads each phone over lockdown, adds phones
 * reached over the Wi-Fi, and then works through steps that feed one another: the Wi-Fi switch
 * comes before the pair records are kept, the tracking of restarts before the Developer Mode
 * reveal, and the flags that sum up the results come last. Pending Trust answers sit in a
 * process-wide map behind a mutex, and read_device turns them into the phone's trust word.
 */
#include "devices/devices.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/services.hpp"
#include "device/usbmux.hpp"
#include "devices/devmode.hpp"
#include "devices/mux.hpp"
#include "devices/session.hpp"
#include "install/records.hpp"
#include "network/records.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/wireless.hpp"

namespace zovazizor::devices {

namespace {

// The refresh's writes (the Wi-Fi list, whose launcher secrets go to the
// keyring, and the kept pair records, synced to disk): never on an io thread,
// but on the run's pool, which quit joins before the runtime goes.
asio::thread_pool* refresh_file_pool(state::AppState& state) {
  return state.hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
}

using device::MuxConnectionType;

auto devices_log() {
  return log::module("devices");
}

struct PromptEntry {
  TrustPrompt prompt;
  MonoTime set_at;
};

std::mutex g_prompts_mutex;
// Read and changed only with g_prompts_mutex held. std::less<> lets a string_view be looked up
// without building a string.
std::map<std::string, PromptEntry, std::less<>> g_prompts;

// A text value of the phone, or the fallback for an error or another type.
asio::awaitable<std::string> text_value(device::LockdownConnection& lockdown, const char* key,
                                        std::string_view fallback) {
  auto value = co_await device::lockdown_get_value(lockdown, std::string(key), std::nullopt);
  if (value) {
    if (const std::string* s = value->string()) co_return *s;
  }
  co_return std::string(fallback);
}

// Connecting and listing are one coroutine, so the caller's single time limit covers both.
asio::awaitable<Result<std::vector<device::MuxDevice>>> list_phones(Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) co_return fail(std::move(connection).error());
  co_return co_await device::mux_list_devices(*connection);
}

// Takes the connection by value: it then lives in the coroutine's frame for as long as the request
// runs.
asio::awaitable<Result<device::PairingFile>> read_record(device::MuxConnection connection,
                                                         std::string udid) {
  co_return co_await device::mux_read_pair_record(connection, std::move(udid));
}

// The provider is held by value because enable takes a reference to it. enable itself is a
// reference and must outlive the call, as the hooks copy in refresh_devices does.
asio::awaitable<Result<bool>> switch_wifi_on(
    const std::function<asio::awaitable<Result<bool>>(const device::DeviceProvider&)>& enable,
    device::UsbmuxdProvider provider) {
  co_return co_await enable(provider);
}

// Asks for "User" apps and stops at the first match. A failed lookup comes back as an error, not
// as false, so refresh_devices stores "not installed" only after a real answer.
asio::awaitable<Result<bool>> look_for_tolvo_app(device::UsbmuxdProvider provider) {
  auto proxy = co_await device::connect_installation_proxy(provider);
  if (!proxy) co_return fail(std::move(proxy).error());
  auto apps = co_await device::installation_proxy_lookup(*proxy, std::string("User"), std::nullopt);
  if (!apps) co_return fail(std::move(apps).error());
  for (const auto& [bundle_id, info] : *apps) {
    if (install::is_tolvo_app_bundle_id(bundle_id)) co_return true;
  }
  co_return false;
}

bool contains(const std::vector<std::string>& list, std::string_view udid) {
  return std::find(list.begin(), list.end(), udid) != list.end();
}

}  // namespace

// A Mobrix error in the chain is shown in place of the whole chain's text.
std::string device_error_text(const ErrorChain& error) {
  if (const auto* m = device::find_mobrix(error))
    return std::string(log::cut(device::to_string(*m)));
  return std::string(log::cut(error.one_line()));
}

// The number must fill the whole part before the dot: "17.4.1" gives 17, "17beta.1" gives 0.
// Without a dot the whole text is taken. The plus is removed by hand because from_chars does not
// accept one.
std::uint32_t major_version(std::string_view ios_version) {
  std::string_view v = ios_version.substr(0, ios_version.find('.'));
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint32_t major = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return major;
}

std::string_view trust_prompt_word(TrustPrompt prompt) {
  switch (prompt) {
    case TrustPrompt::Asking:
      return "asking";
    case TrustPrompt::Denied:
      return "denied";
    // Leaves the switch for the shared return, so a value outside the enum gets a word too.
    case TrustPrompt::LockedBeforeTrust:
      break;
  }
  return "lockedBeforeTrust";
}

// The order of the tests is the priority: a trusted phone reads "yes" even while an older prompt
// is pending, and lost trust hides the prompt as well.
std::string_view trust_word(bool trusted, bool trust_lost, std::optional<TrustPrompt> prompt) {
  if (trusted) return "yes";
  if (trust_lost) return "lost";
  if (!prompt) return "no";
  return trust_prompt_word(*prompt);
}

// The version outranks the status: an older phone gives "notNeeded" even when its status is not
// known.
std::string_view developer_mode_word(std::uint32_t major, std::optional<bool> developer_mode) {
  if (major < kDeveloperModeMajor) return "notNeeded";
  if (!developer_mode) return "unknown";
  return *developer_mode ? "on" : "off";
}

std::optional<TrustPrompt> trust_prompt_of(std::string_view udid, Clock& clock) {
  const MonoTime now = clock.steady_now();
  std::lock_guard lock(g_prompts_mutex);
  // An entry exactly 180 s old goes, one of 179 s stays. The time was read before the lock, so
  // another thread may have stored a later set_at meanwhile; the first test keeps such an entry.
  std::erase_if(g_prompts, [&](const auto& entry) {
    return now >= entry.second.set_at && now - entry.second.set_at >= kTrustPromptLife;
  });
  const auto it = g_prompts.find(udid);
  if (it == g_prompts.end()) return std::nullopt;
  return it->second.prompt;
}

void set_trust_prompt(std::string_view udid, std::optional<TrustPrompt> prompt, Clock& clock) {
  const MonoTime now = clock.steady_now();
  std::lock_guard lock(g_prompts_mutex);
  if (!prompt) {
    if (const auto it = g_prompts.find(udid); it != g_prompts.end()) g_prompts.erase(it);
    return;
  }
  // Replacing an entry also renews its time: a prompt set again after 100 s shows until 280 s
  // after the first.
  g_prompts.insert_or_assign(std::string(udid), PromptEntry{*prompt, now});
}

namespace {

// A failed connection, a refused read and a timeout all come back empty, so to the callers they
// equal having no pair record.
asio::awaitable<std::optional<device::PairingFile>> pair_record_of(std::string udid, Clock& clock) {
  auto connection = co_await connect_mux(clock);
  if (!connection) co_return std::nullopt;
  auto record =
      co_await with_timeout(clock, kMuxLimit, read_record(std::move(*connection), std::move(udid)));
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

}  // namespace

asio::awaitable<bool> read_pair_record(std::string udid, Clock& clock) {
  co_return (co_await pair_record_of(std::move(udid), clock)).has_value();
}

// Only a failed lockdown connection fails the read. A value that cannot be read takes its
// fallback, and a failed Developer Mode read still leaves a usable record. The provider is a
// reference and must live until the coroutine ends.
asio::awaitable<Result<ConnectedDevice>> read_device(
    std::string udid, std::string connection, const device::DeviceProvider& provider,
    std::optional<boost::asio::ip::address> wifi_address, bool has_pair_record, Clock& clock) {
  auto lockdown = co_await device::lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());

  ConnectedDevice d;
  d.udid = std::move(udid);
  d.name = co_await text_value(*lockdown, "DeviceName", "iPhone");
  d.iosVersion = co_await text_value(*lockdown, "ProductVersion", "");
  d.productType = co_await text_value(*lockdown, "ProductType", "");
  const std::uint32_t major = major_version(d.iosVersion);

  // Stays empty unless the phone answers on or off. Without a pair record the phone is not asked,
  // and neither trusted nor trustLost is set here.
  std::optional<bool> dev;
  if (has_pair_record) {
    switch (co_await read_developer_mode_status(provider)) {
      case DevModeRead::PairRecordRefused:
        devices_log()->info(
            "the iPhone refused this computer's pair record; it has to trust this computer again");
        d.trustLost = true;
        break;
      case DevModeRead::Off:
        d.trusted = true;
        dev = false;
        break;
      case DevModeRead::On:
        d.trusted = true;
        dev = true;
        break;
      // A status that could not be read does not cost the phone its trust: the pair record exists,
      // and nothing but an explicit refusal marks it as lost.
      case DevModeRead::Unknown:
      case DevModeRead::Unreadable:
        d.trusted = true;
        break;
    }
  }
  d.developerModeRequired = major >= kDeveloperModeMajor;
  // Older versions count as enabled because they have nothing to switch on: major 15 gives true
  // whatever dev holds, major 17 gives dev, which may be empty.
  d.developerModeEnabled = major < kDeveloperModeMajor ? std::optional<bool>(true) : dev;
  d.developerMode = d.developerModeEnabled;
  // Asked for every phone: the call also drops old prompts.
  const auto prompt = trust_prompt_of(d.udid, clock);
  d.trust = trust_word(d.trusted, d.trustLost, prompt);
  d.developerModeState = developer_mode_word(major, d.developerMode);
  d.connection = std::move(connection);
  d.wifi_address = wifi_address;
  co_return d;
}

asio::awaitable<Result<std::vector<ConnectedDevice>>> refresh_devices(state::AppState& state) {
  Clock& clock = state.clock;
  // A copy, so the steps below work with the same hooks even if they are replaced during one of
  // the waits.
  const auto hooks = state.hooks.get();

  // 1. The multiplexer's list; the only failure of the refresh. The system
  // multiplexer runs only while a phone is on the cable: installed and gone,
  // it lists no phone, and the Wi-Fi phones below are still looked for.
  auto listed = co_await with_timeout(clock, kMuxLimit, list_phones(clock));
  if (!listed && !mux_waiting_for_cable()) co_return fail(std::move(listed).error());
  auto entries = listed ? std::move(*listed) : std::vector<device::MuxDevice>{};

  // 2-3. Phones on the cable first, then one entry per udid: a phone listed
  // over USB and over the network keeps its USB entry.
  std::stable_partition(entries.begin(), entries.end(), [](const device::MuxDevice& e) {
    return e.connection_type.kind == MuxConnectionType::Kind::Usb;
  });
  // Step 6 reads this too: a phone listed here is not looked for on the Wi-Fi, even if reading it
  // fails below.
  std::set<std::string, std::less<>> seen;
  std::vector<device::MuxDevice> kept;
  for (auto& e : entries) {
    if (seen.insert(e.udid).second) kept.push_back(std::move(e));
  }

  // 4.
  const auto enabled_before = state::wifi_enabled_udids(state);

  // 5. Each phone's record; one that cannot be read is left out.
  std::vector<ConnectedDevice> list;
  // Filled from the reads below, so that keeping the records later needs no second request to the
  // multiplexer.
  std::map<std::string, device::PairingFile, std::less<>> records;
  for (const auto& entry : kept) {
    const auto provider = usb_phone_provider(entry, mux_address());
    const bool usb = entry.connection_type.kind == MuxConnectionType::Kind::Usb;
    auto record_of = co_await pair_record_of(entry.udid, clock);
    const bool has_pair_record = record_of.has_value();
    if (record_of) records.insert_or_assign(entry.udid, std::move(*record_of));
    // Phones are read one after another and their limits add up: a silent phone on the cable and
    // one on the network cost 8 + 4 = 12 s, besides the pair record reads.
    auto record = co_await with_timeout(clock, usb ? kUsbReadLimit : kNetworkReadLimit,
                                        read_device(entry.udid, usb ? "usb" : "network", provider,
                                                    std::nullopt, has_pair_record, clock));
    if (record) {
      list.push_back(std::move(*record));
    } else {
      devices_log()->warn("could not read a connected device: {}",
                          device_error_text(record.error()));
    }
  }

  // 6. Phones with Wi-Fi use on that the multiplexer does not list.
  if (hooks.reach_phone_on_wifi) {
    for (const auto& udid : enabled_before) {
      if (seen.contains(udid)) continue;
      // A phone that cannot be reached is left out without a log line.
      auto reached = co_await hooks.reach_phone_on_wifi(udid, state, false);
      if (reached) list.push_back(std::move(*reached));
    }
  }

  // 7. The Wi-Fi switch, once per phone and run. The mark is taken before the
  // lookup, so two refreshes at once switch a phone only once.
  if (hooks.enable_wifi_debugging) {
    for (const auto& d : list) {
      if (d.connection != "usb" || !d.trusted || contains(enabled_before, d.udid)) continue;
      // Nothing below takes the mark back, so a phone that is then not found, or fails to switch,
      // is not tried again.
      if (!state::note_usb_phone(state, d.udid)) continue;
      // Looked up afresh: the reads above can take seconds, and the phone may have been unplugged
      // since.
      auto found = co_await find_usb_phone(d.udid, clock);
      if (!found) continue;
      auto on = co_await with_timeout(clock, kWifiSwitchLimit,
                                      switch_wifi_on(hooks.enable_wifi_debugging, *found));
      if (!on) {
        devices_log()->warn("could not turn on Wi-Fi connections over the cable: {}",
                            device_error_text(on.error()));
      } else {
        // False is the phone's answer, not a failure: the phone is then noted instead of enabled,
        // while an error is just logged.
        auto note = [&state, udid = d.udid, name = d.name, enabled = *on] {
          if (enabled) {
            state::enable_wifi_device(state, udid, name);
          } else {
            state::note_wifi_device(state, udid, name);
          }
        };
        co_await run_blocking_or_inline(refresh_file_pool(state), std::move(note));
      }
    }
  }

  // 8.
  const auto enabled_after = state::wifi_enabled_udids(state);

  // A copy of the pair record of each trusted phone set up for the Wi-Fi,
  // for the time the cable is out and the system multiplexer with it.
  std::vector<std::pair<std::string, device::PairingFile>> to_keep;
  for (const auto& d : list) {
    if (d.connection != "usb" || !d.trusted || !contains(enabled_after, d.udid)) continue;
    const auto found = records.find(d.udid);
    if (found == records.end()) continue;
    to_keep.emplace_back(d.udid, found->second);
  }
  if (!to_keep.empty()) {
    // Holds to_keep by reference, which works because the coroutine waits below until the job is
    // done. A record that cannot be kept is logged and the loop goes on with the next.
    auto keep = [&to_keep] {
      for (const auto& [udid, record] : to_keep) {
        if (auto kept = keep_pair_record(udid, record); !kept)
          devices_log()->warn("could not keep the iPhone's pair record for the Wi-Fi: {}",
                              kept.error().one_line());
      }
    };
    co_await run_blocking_or_inline(refresh_file_pool(state), std::move(keep));
  }

  // 9-10. Developer Mode.
  std::vector<std::string> on_cable;
  for (const auto& d : list) {
    if (d.connection == "usb") on_cable.push_back(d.udid);
  }
  // Has to run before the reveal loop: it forgets the attempts of phones that left the cable, and
  // without that a phone plugged in again would not be asked again. A phone missing from the list
  // counts as off the cable.
  track_restarting_phones(state, on_cable);
  for (auto& d : list) {
    if (d.connection != "usb") continue;
    co_await reveal_developer_mode_if_needed(state, d);
    // Comes from the stored attempt, so it stays true on later refreshes, when the request itself
    // is not repeated.
    d.developerModeRevealed = developer_mode_revealed(state, d.udid);
  }

  // 11. Whether the Tolvo app is on each trusted phone on the cable.
  for (const auto& d : list) {
    if (d.connection != "usb" || !d.trusted) continue;
    // Age alone decides, so "not installed" is kept as long as "installed": at 299 s the phone is
    // skipped, at 300 s it is asked again.
    if (const auto note = state::tolvo_app_status(state, d.udid);
        note && note->age < kAppStatusFresh)
      continue;
    // A phone whose lookup failed 59 s ago still rests; at 60 s it is tried again.
    const bool resting = state.tolvo_app_failed.with([&](const auto& failed) {
      const auto it = failed.find(d.udid);
      return it != failed.end() && clock.steady_now() - it->second < kAppLookupRetryAfter;
    });
    if (resting) continue;
    auto found = co_await find_usb_phone(d.udid, clock);
    if (!found) continue;
    auto installed =
        co_await with_timeout(clock, kAppLookupLimit, look_for_tolvo_app(std::move(*found)));
    if (installed) {
      // Either answer clears the failure, since the lookup itself worked.
      state.tolvo_app_failed.with([&](auto& failed) { failed.erase(d.udid); });
      state::set_tolvo_app_status(state, d.udid, *installed);
    } else {
      // Read after the failed lookup, so the rest of 60 s counts from its end even when it ran for
      // the full 8 s.
      const MonoTime now = clock.steady_now();
      state.tolvo_app_failed.with([&](auto& failed) { failed.insert_or_assign(d.udid, now); });
      devices_log()->warn("could not look for the Tolvo app on the iPhone: {}",
                          device_error_text(installed.error()));
    }
  }

  // 12. Phones that answered that their Wi-Fi connections stay off.
  const auto refused = state.wireless.with([](const state::Wireless& w) {
    std::vector<std::string> out;
    for (const auto& r : w.devices) {
      if (!r.wifiEnabledAt && r.wifiRefusedAt) out.push_back(r.udid);
    }
    return out;
  });

  // 13.
  for (auto& d : list) {
    const auto note = state::tolvo_app_status(state, d.udid);
    // A status that is not known reads as not installed.
    d.tolvoApp = note && note->installed;
    d.wifiUpdates = contains(enabled_after, d.udid);
    d.wifiUnavailable = !d.wifiUpdates && contains(refused, d.udid);
    // "iPhone" is also the fallback read_device uses when the name cannot be read, so the name in
    // the Wi-Fi list is preferred to it. Without a match there, the name stays as it is.
    if (d.name.empty() || d.name == "iPhone") {
      state.wireless.with([&](const state::Wireless& w) {
        for (const auto& r : w.devices) {
          if (r.udid == d.udid) {
            d.name = r.name;
            return;
          }
        }
      });
    }
  }
  co_return list;
}

asio::awaitable<std::expected<ConnectedDevice, std::string>> reach_phone_over_wifi(
    state::AppState& state, std::string udid) {
  // Takes a copy of the hook out of the with call, so the wait below happens outside it.
  auto reach = state.hooks.with([](state::StateHooks& h) { return h.reach_phone_on_wifi; });
  if (!reach) {
    co_return std::unexpected(
        std::string(network::wifi_reach_message(network::WifiReachFailure::NotOnThisWifi)));
  }
  // Here the failure is handed back as a sentence, where refresh_devices drops it silently.
  auto reached = co_await reach(std::move(udid), state, true);
  if (!reached)
    co_return std::unexpected(std::string(network::wifi_reach_message(reached.error())));
  co_return std::move(*reached);
}

}  // namespace zovazizor::devices
