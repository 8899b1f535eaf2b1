/*
 * Reads a phone's Developer Mode status, asks the phone to show the switch for it, and follows
 * phones that leave the cable afterwards. Two maps in state.devmode carry this:
 * reveal_developer_mode_if_needed records an attempt, track_restarting_phones turns a successful
 * one into a restarting entry once the phone is gone, and collect_restarting_devices reports those
 * entries until they expire. The tracking needs the current cable list before new reveals, or an
 * old attempt blocks the next request.
 */
#include "devices/devmode.hpp"

#include <charconv>
#include <set>

#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/services.hpp"
#include "devices/devices.hpp"
#include "devices/mux.hpp"
#include "state/app_state.hpp"

namespace zovazizor::devices {

namespace {

using Kind = device::MobrixError::Kind;

constexpr const char* kAmfiDomain = "com.apple.security.mac.amfi";
constexpr const char* kStatusKey = "DeveloperModeStatus";

auto devmode_log() {
  return log::module("devices");
}

asio::awaitable<Status> reveal_through(device::UsbmuxdProvider provider) {
  auto amfi = co_await device::connect_amfi(provider);
  if (!amfi) co_return fail(std::move(amfi).error());
  co_return co_await device::amfi_reveal_developer_mode(*amfi);
}

// with_timeout wants a value result.
asio::awaitable<Result<bool>> reveal_step(device::UsbmuxdProvider provider) {
  auto done = co_await reveal_through(std::move(provider));
  if (!done) co_return fail(std::move(done).error());
  co_return true;
}

}  // namespace

// Opening the session is what tests the pair record. Other failures up to that point give
// Unreadable; once the session is open, a missing status gives Unknown.
asio::awaitable<DevModeRead> read_developer_mode_status(const device::DeviceProvider& provider) {
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return DevModeRead::Unreadable;
  auto lockdown = co_await device::lockdown_connect(provider);
  if (!lockdown) co_return DevModeRead::Unreadable;
  if (auto session = co_await device::lockdown_start_session(*lockdown, *pairing); !session) {
    const auto* m = device::find_mobrix(session.error());
    // read_device marks trust as lost on this result, so it is kept to these two kinds; a dropped
    // connection must not end up here.
    if (m && (m->kind == Kind::SessionInactive || m->kind == Kind::InvalidHostID)) {
      co_return DevModeRead::PairRecordRefused;
    }
    co_return DevModeRead::Unreadable;
  }
  auto value = co_await device::lockdown_get_value(*lockdown, std::string(kStatusKey),
                                                   std::string(kAmfiDomain));
  if (!value) co_return DevModeRead::Unknown;
  const auto flag = value->boolean();
  // A value that is not a boolean must not pass for Off, because Off is what leads to a reveal
  // request.
  if (!flag) co_return DevModeRead::Unknown;
  co_return *flag ? DevModeRead::On : DevModeRead::Off;
}

// Unlike major_version, this trims blanks and gives nothing, not 0, for a malformed version: " 17
// .2" gives 17 here and 0 there.
std::optional<std::uint32_t> reveal_major_version(std::string_view ios_version) {
  std::string_view v = text::trim(ios_version);
  v = v.substr(0, v.find('.'));
  v = text::trim(v);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t major = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return major;
}

void track_restarting_phones(state::AppState& state, const std::vector<std::string>& on_cable) {
  const MonoTime now = state.clock.steady_now();
  const std::set<std::string, std::less<>> cable(on_cable.begin(), on_cable.end());
  // The one place here that works in both maps at once, restarting_phones outside and
  // reveal_attempts inside.
  state.devmode.restarting_phones.with([&](auto& restarting) {
    std::erase_if(restarting, [&](const auto& entry) {
      // An entry from the future (a clock step) is kept.
      return cable.contains(entry.first) || now - entry.second.since >= kRestartingFor;
    });
    state.devmode.reveal_attempts.with([&](auto& attempts) {
      for (auto it = attempts.begin(); it != attempts.end();) {
        if (cable.contains(it->first)) {
          ++it;
          continue;
        }
        // A phone that was asked successfully and then vanished is taken to be restarting, counted
        // from now, when its absence was noticed. A failed attempt is just forgotten.
        if (it->second.revealed) {
          restarting[it->first] = state::RestartingPhone{now, it->second.name};
        }
        // erase hands back the next entry, so this path must not advance the iterator again.
        it = attempts.erase(it);
      }
    });
  });
}

asio::awaitable<void> reveal_developer_mode_if_needed(state::AppState& state,
                                                      const ConnectedDevice& device) {
  const bool asked = state.devmode.reveal_attempts.with(
      [&](const auto& attempts) { return attempts.contains(device.udid); });
  const auto major = reveal_major_version(device.iosVersion);
  // Only a known "off" counts: an unknown status is never asked about.
  if (!device.trusted || !major || *major < kDeveloperModeMajor ||
      device.developerModeEnabled != std::optional<bool>(false) || asked) {
    co_return;
  }

  bool revealed = false;
  // A phone not found here is still recorded below with revealed false, so it is not asked again
  // during this stay and is not listed as restarting when it leaves.
  auto found = co_await find_usb_phone(device.udid, state.clock);
  if (found) {
    auto done = co_await with_timeout(state.clock, kRevealLimit, reveal_step(std::move(*found)));
    if (done) {
      devmode_log()->info("asked the iPhone to show its Developer Mode switch");
      revealed = true;
    } else {
      devmode_log()->warn("the iPhone did not show its Developer Mode switch: {}",
                          device_error_text(done.error()));
    }
  }
  // Recorded whatever the outcome, so the phone is asked once per stay.
  state.devmode.reveal_attempts.with([&](auto& attempts) {
    attempts[device.udid] = state::RevealAttempt{revealed, device.name};
  });
}

// A phone that was not asked and one whose request failed both give false.
bool developer_mode_revealed(state::AppState& state, std::string_view udid) {
  return state.devmode.reveal_attempts.with([&](const auto& attempts) {
    const auto it = attempts.find(std::string(udid));
    return it != attempts.end() && it->second.revealed;
  });
}

std::vector<RestartingDevice> collect_restarting_devices(state::AppState& state) {
  const MonoTime now = state.clock.steady_now();
  return state.devmode.restarting_phones.with([&](auto& restarting) {
    // Expired entries are dropped here too, so the result does not depend on a recent refresh. A
    // start later than now counts as age zero, which keeps the entry.
    std::erase_if(restarting, [&](const auto& entry) {
      const auto age =
          entry.second.since > now ? MonoTime::duration::zero() : now - entry.second.since;
      return age >= kRestartingFor;
    });
    std::vector<RestartingDevice> out;
    out.reserve(restarting.size());
    for (const auto& [udid, phone] : restarting) {
      out.push_back(RestartingDevice{udid, phone.name, phone.since});
    }
    return out;
  });
}

}  // namespace zovazizor::devices
