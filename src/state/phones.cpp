#include "state/phones.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <exception>

#include "base/async.hpp"
#include "base/log.hpp"
#include "state/app_state.hpp"
#include "state/wireless.hpp"

namespace zovazizor::state {

namespace {

using namespace asio::experimental::awaitable_operators;
using Devices = std::vector<devices::ConnectedDevice>;

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The device reader, with anything thrown turned into a failed read so that
// it cannot take the gate's holder down with it.
asio::awaitable<Result<Devices>> refresh(AppState& state) {
  auto reader = state.hooks.with([](StateHooks& h) { return h.refresh_devices; });
  if (!reader) co_return fail_msg("no device reader is installed");
  try {
    co_return co_await reader(state);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // our own time bound
    co_return fail_msg(e.what());
  } catch (const std::exception& e) {
    co_return fail_msg(e.what());
  }
}

bool ready_for_stamp(const devices::ConnectedDevice& d) {
  return d.trusted && (!d.developerModeRequired || d.developerModeEnabled == true);
}

// Records when each phone was first seen ready (trusted, and Developer Mode
// on where it is needed). The save syncs the file: off the io threads.
asio::awaitable<void> stamp_set_up(AppState& state, const PhoneList& list) {
  std::vector<std::pair<std::string, std::string>> due;
  state.wireless.with([&](const Wireless& w) {
    for (const auto& d : list.devices) {
      if (!ready_for_stamp(d)) continue;
      const bool stamped = std::any_of(w.devices.begin(), w.devices.end(), [&](const auto& e) {
        return e.udid == d.udid && e.setUpAt;
      });
      if (!stamped) due.emplace_back(d.udid, d.name);
    }
  });
  if (due.empty()) co_return;
  const UtcTime now = state.clock.system_now();
  auto stamp = [&state, due = std::move(due), now] {
    change_wireless(state, [&](Wireless& w) {
      for (const auto& [udid, name] : due) w.find_or_add(udid, name).setUpAt = now;
    });
  };
  co_await run_blocking_or_inline(state.hooks.with([](StateHooks& h) { return h.blocking_pool; }),
                                  std::move(stamp));
}

}  // namespace

std::string normalize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id)
    if (c != '-') out.push_back(c);
  return out;
}

bool looks_like_udid(std::string_view id) {
  if (id.empty() || id.size() > kLongestPhoneId) return false;
  bool digit = false;
  for (unsigned char c : id) {
    if (c == '-') continue;
    if (!std::isxdigit(c)) return false;
    digit = true;
  }
  return digit;
}

bool same_id(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  // Walks both texts at once, skipping hyphens: called for every pair of
  // install record and phone in each snapshot, so it allocates nothing.
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '-') ++i;
    while (j < b.size() && b[j] == '-') ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (fold(a[i]) != fold(b[j])) return false;
    ++i;
    ++j;
  }
}

std::optional<PhoneList> cached_phones(AppState& state, Clock::Duration max_age) {
  const MonoTime now = state.clock.steady_now();
  return state.phone_cache.with([&](const auto& cache) -> std::optional<PhoneList> {
    if (!cache) return std::nullopt;
    if (max_age != kAnyAge && !(now - cache->first < max_age)) return std::nullopt;
    return cache->second;
  });
}

asio::awaitable<PhoneList> read_phones(AppState& state) {
  auto pending = state.hooks.with([](StateHooks& h) { return h.mux_route_pending; });
  if (pending && pending()) co_return PhoneList{};

  if (auto fresh = cached_phones(state, kPhoneListReuseAge)) co_return std::move(*fresh);

  auto gate = state.phone_read.try_lock();
  if (!gate) {
    // Someone is reading: any list beats waiting for theirs.
    if (auto old = cached_phones(state, kAnyAge)) co_return std::move(*old);
    auto won = co_await (state.phone_read.lock() || state.clock.sleep_for(kPhoneListBound));
    if (won.index() == 1) co_return PhoneList{};
    gate = std::move(std::get<0>(won));
  }

  // Another reader may have finished while we waited for the gate.
  if (auto fresh = cached_phones(state, kPhoneListReuseAge)) co_return std::move(*fresh);

  const std::optional<PhoneList> before = cached_phones(state, kAnyAge);
  PhoneList list;
  auto read = co_await (refresh(state) || state.clock.sleep_for(kPhoneListBound));
  if (read.index() == 0) {
    auto& result = std::get<0>(read);
    if (result) {
      list.devices = std::move(*result);
    } else {
      // The reader's error is its own to log; the list says the layer failed.
      list.usbDriverOk = false;
    }
  } else {
    log::module("state")->warn("reading the phone list ran out of time");
    if (before) list = *before;
  }

  const bool changed = !before || *before != list;
  const MonoTime now = state.clock.steady_now();
  state.phone_cache.set(std::pair{now, list});
  co_await stamp_set_up(state, list);
  if (changed) state.changed.raise();
  co_return list;
}

}  // namespace zovazizor::state
