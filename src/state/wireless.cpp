#include "state/wireless.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/unicode_text.hpp"
#include "state/app_state.hpp"
#include "state/json_files.hpp"
#include "state/record_fields.hpp"

namespace zovazizor::state {

WirelessDevice& Wireless::find_or_add(std::string_view udid, std::string_view name) {
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const WirelessDevice& d) { return d.udid == udid; });
  if (it == devices.end()) {
    devices.push_back(WirelessDevice{.udid = std::string(udid), .name = std::string(name)});
    return devices.back();
  }
  if (!name.empty()) it->name = std::string(name);
  return *it;
}

json::Json wireless_to_json(const Wireless& w,
                            const std::function<bool(const WirelessDevice&)>& keep_secret) {
  json::Json j = json::Json::object();
  j["zovazizorId"] = w.zovazizorId;
  json::Json devices = json::Json::array();
  for (const auto& d : w.devices) {
    json::Json e = json::Json::object();
    e["udid"] = d.udid;
    // The phone's own name: U+FFFD for what is not UTF-8, as in every answer.
    e["name"] = text::replace_invalid_utf8(d.name);
    e["wifiEnabledAt"] = time_json(d.wifiEnabledAt);
    // The secret signs the phone's LAN requests; it lives in the credential store.
    e["launcherSecret"] =
        keep_secret && keep_secret(d) ? json::or_null(d.launcherSecret) : json::Json(nullptr);
    e["wifiRefusedAt"] = time_json(d.wifiRefusedAt);
    e["lastIp"] = json::or_null(d.lastIp);
    e["setUpAt"] = time_json(d.setUpAt);
    devices.push_back(std::move(e));
  }
  j["devices"] = std::move(devices);
  return j;
}

Result<Wireless> wireless_from_json(const json::Json& j) {
  if (!j.is_object()) return fail(json::FieldError{"Wi-Fi list is not an object"});
  Wireless w;
  w.zovazizorId = ZV_TRY(json::string_or_empty(j, "zovazizorId"));
  auto it = j.find("devices");
  if (it == j.end() || it->is_null()) return w;
  if (!it->is_array()) return fail(json::FieldError{"`devices` is not an array"});
  for (const auto& e : *it) {
    if (!e.is_object()) return fail(json::FieldError{"device entry is not an object"});
    WirelessDevice d;
    d.udid = ZV_TRY(json::required_string(e, "udid"));
    d.name = ZV_TRY(json::required_string(e, "name"));
    d.wifiEnabledAt = ZV_TRY(optional_time(e, "wifiEnabledAt"));
    d.launcherSecret = ZV_TRY(json::optional_string(e, "launcherSecret"));
    d.secretInFile = d.launcherSecret.has_value();
    d.wifiRefusedAt = ZV_TRY(optional_time(e, "wifiRefusedAt"));
    d.lastIp = ZV_TRY(json::optional_string(e, "lastIp"));
    d.setUpAt = ZV_TRY(optional_time(e, "setUpAt"));
    w.devices.push_back(std::move(d));
  }
  return w;
}

namespace wireless_detail {

// Every write of the file takes the list as it is at that moment, one writer
// at a time: whatever order the writers come in, the last one writes every
// change made before it. Never held by a reader of the list.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// Serialises whoever gives a phone a secret or moves one into the credential
// store, so that the store and the list end with the same secret. Held across
// keyring calls; no reader of the list ever takes it.
// Taken by whatever gives or settles launcher secrets, across its keyring
// calls: an async lock, so a keyring that waits holds no thread.
AsyncMutex& secret_turn() {
  static AsyncMutex m;
  return m;
}

// The list's save syncs the file: on the state's pool when it has one.
asio::awaitable<void> save_wireless_off_io(AppState& state) {
  auto save = [&state] { save_wireless(state); };
  co_await run_blocking_or_inline(state.hooks.with([](StateHooks& h) { return h.blocking_pool; }),
                                  std::move(save));
}

// A secret that only the file holds (from an older version, not yet taken by
// the credential store) stays in the file; every other one goes to no file.
bool held_by_file(const WirelessDevice& d) {
  return d.launcherSecret && d.secretInFile && !d.secretInStore;
}

// Reads a secret that could not be read at start and takes the store's answer
// into the list (none counts too); false when the store could not answer.
asio::awaitable<bool> read_unread_secret(AppState& state, std::string udid) {
  auto read = co_await state.keyring->get_text(std::string(kLauncherSecretService), udid);
  if (!read) {
    log::module("state")->warn("could not read the Tolvo app's key yet: {}",
                               read.error().one_line());
    co_return false;
  }
  state.wireless.with([&](Wireless& w) {
    for (auto& d : w.devices) {
      if (d.udid != udid || !d.secretUnread) continue;
      d.secretUnread = false;
      if (*read && !d.launcherSecret) {
        d.launcherSecret = std::move(**read);
        d.secretInStore = true;
      }
      return;
    }
  });
  co_return true;
}

}  // namespace wireless_detail

json::Json wireless_file_json(const Wireless& w) {
  return wireless_to_json(w, wireless_detail::held_by_file);
}

void save_wireless(AppState& state) {
  std::lock_guard writing(wireless_detail::file_mutex());
  const Wireless now = state.wireless.get();
  if (auto saved = save_record(state.data_dir, kWirelessFile, wireless_file_json(now)); !saved)
    log::module("state")->warn("could not save the Wi-Fi list: {}", saved.error().one_line());
}

void change_wireless(AppState& state, const std::function<void(Wireless&)>& change) {
  state.wireless.with([&](Wireless& w) { change(w); });
  save_wireless(state);
}

std::string zovazizor_id(AppState& state) {
  bool made = false;
  std::string id = state.wireless.with([&](Wireless& w) {
    if (w.zovazizorId.empty()) {
      w.zovazizorId = uuid_v4().to_hex32();
      made = true;
    }
    return w.zovazizorId;
  });
  if (made) save_wireless(state);
  return id;
}

void note_wifi_device(AppState& state, std::string_view udid, std::string_view name) {
  const UtcTime now = state.clock.system_now();
  change_wireless(state, [&](Wireless& w) {
    auto& d = w.find_or_add(udid, name);
    if (!d.wifiEnabledAt) d.wifiRefusedAt = now;
  });
}

void enable_wifi_device(AppState& state, std::string_view udid, std::string_view name) {
  const UtcTime now = state.clock.system_now();
  change_wireless(state, [&](Wireless& w) {
    auto& d = w.find_or_add(udid, name);
    d.wifiEnabledAt = now;
    d.wifiRefusedAt.reset();
  });
  auto browse = state.hooks.with([](StateHooks& h) { return h.browse_wifi_phones; });
  if (browse) browse();
}

void note_device_ip(AppState& state, std::string_view udid,
                    const boost::asio::ip::address& address) {
  // A link-local address carries the interface it was seen on; the record
  // keeps the address alone.
  auto plain = address;
  if (plain.is_v6()) {
    auto v6 = plain.to_v6();
    v6.scope_id(0);
    plain = v6;
  }
  const std::string text = plain.to_string();
  const bool same = state.wireless.with([&](const Wireless& w) {
    for (const auto& d : w.devices)
      if (d.udid == udid) return d.lastIp == text;
    return false;
  });
  if (same) return;
  change_wireless(state, [&](Wireless& w) { w.find_or_add(udid, "").lastIp = text; });
}

bool launcher_secret_usable(std::string_view hex) {
  return hex.size() == 64 && std::ranges::all_of(hex, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> launcher_secret(AppState& state, std::string_view udid) {
  return state.wireless.with([&](const Wireless& w) -> std::optional<std::string> {
    for (const auto& d : w.devices) {
      if (d.udid != udid) continue;
      if (d.launcherSecret && launcher_secret_usable(*d.launcherSecret)) return d.launcherSecret;
      return std::nullopt;
    }
    return std::nullopt;
  });
}

asio::awaitable<std::optional<std::string>> give_launcher_secret(
    AppState& state, std::string udid, std::string name,
    std::function<std::optional<std::string>()> make, SecretGiving how) {
  const bool stamping = how == SecretGiving::Stamping;
  const auto keeps = [&](const WirelessDevice& d) {
    return d.launcherSecret && (!stamping || launcher_secret_usable(*d.launcherSecret));
  };
  auto giving = co_await wireless_detail::secret_turn().lock();
  std::optional<std::string> secret;
  bool unread = false;
  bool changed = state.wireless.with([&](Wireless& w) {
    const Wireless before = w;
    auto& d = w.find_or_add(udid, name);
    if (stamping) d.name = name;
    if (keeps(d)) secret = d.launcherSecret;
    unread = d.secretUnread;
    return !(w == before);
  });

  // A secret the store holds but that could not be read at start is the one
  // the phone has: read it before making another.
  if (!secret && unread && co_await wireless_detail::read_unread_secret(state, udid)) {
    state.wireless.with([&](const Wireless& w) {
      for (const auto& d : w.devices)
        if (d.udid == udid && keeps(d)) secret = d.launcherSecret;
    });
  }

  if (!secret) {
    if (auto fresh = make()) {
      // Counts only once the store took it: the file never holds it, so one
      // the store refused would be gone at the next start while the phone
      // keeps it.
      auto stored =
          co_await state.keyring->set_text(std::string(kLauncherSecretService), udid, *fresh);
      if (stored) {
        state.wireless.with([&](Wireless& w) {
          auto& d = w.find_or_add(udid, "");
          d.launcherSecret = *fresh;
          d.secretInStore = true;
          d.secretInFile = false;
          d.secretUnread = false;
        });
        secret = std::move(*fresh);
        changed = true;
      } else {
        log::module("state")->warn("the credential store did not take the Tolvo app's key: {}",
                                   stored.error().one_line());
      }
    }
  }
  if (changed || stamping) co_await wireless_detail::save_wireless_off_io(state);
  co_return secret;
}

asio::awaitable<std::optional<std::string>> ensure_launcher_secret(
    AppState& state, std::string udid, std::string name, std::function<std::string()> make) {
  auto made = [make = std::move(make)]() -> std::optional<std::string> { return make(); };
  co_return co_await give_launcher_secret(state, std::move(udid), std::move(name), std::move(made),
                                          SecretGiving::IfAbsent);
}

asio::awaitable<bool> settle_launcher_secrets(AppState& state) {
  auto giving = co_await wireless_detail::secret_turn().lock();
  struct Todo {
    std::string udid;
    std::optional<std::string> move;  // a secret only the file holds
  };
  std::vector<Todo> todo;
  state.wireless.with([&](const Wireless& w) {
    for (const auto& d : w.devices) {
      if (d.secretUnread)
        todo.push_back({d.udid, std::nullopt});
      else if (wireless_detail::held_by_file(d))
        todo.push_back({d.udid, d.launcherSecret});
    }
  });
  bool settled = true;
  bool moved = false;
  for (auto& t : todo) {
    if (!t.move) {
      if (!co_await wireless_detail::read_unread_secret(state, t.udid)) settled = false;
      continue;
    }
    auto stored =
        co_await state.keyring->set_text(std::string(kLauncherSecretService), t.udid, *t.move);
    if (!stored) {
      log::module("state")->warn("could not move the Tolvo app's key to the credential store: {}",
                                 stored.error().one_line());
      settled = false;
      continue;
    }
    state.wireless.with([&](Wireless& w) {
      for (auto& d : w.devices) {
        if (d.udid == t.udid && d.launcherSecret == t.move) {
          d.secretInStore = true;
          moved = true;
        }
      }
    });
  }
  // The file no longer needs to hold what the store took.
  if (moved) co_await wireless_detail::save_wireless_off_io(state);
  co_return settled;
}

bool launcher_secrets_settled(AppState& state) {
  return state.wireless.with([](const Wireless& w) {
    return std::ranges::none_of(w.devices, [](const WirelessDevice& d) {
      return d.secretUnread || wireless_detail::held_by_file(d);
    });
  });
}

asio::awaitable<void> keep_reading_launcher_secrets(std::shared_ptr<AppState> state,
                                                    std::function<void()> on_paired) {
  std::chrono::seconds wait = kSecretRetryFirst;
  for (;;) {
    const bool settled = co_await settle_launcher_secrets(*state);
    if (on_paired && launcher_paired(*state)) on_paired();
    if (settled) co_return;
    co_await state->clock.sleep_for(wait);
    wait = std::min(wait * 2, kSecretRetryMost);
  }
}

std::vector<std::string> wifi_enabled_udids(AppState& state) {
  return state.wireless.with([](const Wireless& w) {
    std::vector<std::string> out;
    for (const auto& d : w.devices)
      if (d.wifiEnabledAt) out.push_back(d.udid);
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> wifi_devices(AppState& state) {
  return state.wireless.with([](const Wireless& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : w.devices)
      if (d.wifiEnabledAt) out.emplace_back(d.udid, d.name);
    return out;
  });
}

bool launcher_paired(AppState& state) {
  return state.wireless.with([](const Wireless& w) {
    return std::any_of(w.devices.begin(), w.devices.end(), [](const WirelessDevice& d) {
      return d.launcherSecret && launcher_secret_usable(*d.launcherSecret);
    });
  });
}

bool note_usb_phone(AppState& state, std::string_view id) {
  return state.usb_handled.with(
      [&](std::unordered_set<std::string>& s) { return s.emplace(id).second; });
}

}  // namespace zovazizor::state
