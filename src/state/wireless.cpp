#include "state/wireless.hpp"

#include <algorithm>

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
    d.wifiRefusedAt = ZV_TRY(optional_time(e, "wifiRefusedAt"));
    d.lastIp = ZV_TRY(json::optional_string(e, "lastIp"));
    d.setUpAt = ZV_TRY(optional_time(e, "setUpAt"));
    w.devices.push_back(std::move(d));
  }
  return w;
}

void save_wireless(const std::filesystem::path& data_dir, Wireless& w, const Wireless& before,
                   platform::SecretStore& secrets) {
  const auto secret_before = [&](std::string_view udid) -> std::optional<std::string> {
    for (const auto& d : before.devices)
      if (d.udid == udid) return d.launcherSecret;
    return std::nullopt;
  };
  std::vector<std::string> still_in_file;
  for (auto& d : w.devices) {
    if (!d.launcherSecret || d.secretInStore) continue;
    if (auto stored = secrets.set_text(kLauncherSecretService, d.udid, *d.launcherSecret); stored) {
      d.secretInStore = true;
      continue;
    } else {
      log::module("state")->warn("could not save the Wi-Fi list: {}", stored.error().one_line());
    }
    if (secret_before(d.udid) == d.launcherSecret) {
      // From a file of an older version: the file keeps what it held.
      still_in_file.push_back(d.udid);
    } else {
      // Never handed to the phone from a saved list: forget it rather than
      // keep a secret that would be gone after a restart.
      d.launcherSecret.reset();
    }
  }
  const auto keep = [&](const WirelessDevice& d) {
    return std::find(still_in_file.begin(), still_in_file.end(), d.udid) != still_in_file.end();
  };
  if (auto saved = save_record(data_dir, kWirelessFile, wireless_to_json(w, keep)); !saved)
    log::module("state")->warn("could not save the Wi-Fi list: {}", saved.error().one_line());
}

void change_wireless(AppState& state, const std::function<void(Wireless&)>& change) {
  state.wireless.with([&](Wireless& w) {
    const Wireless before = w;
    change(w);
    save_wireless(state.data_dir, w, before, *state.secrets);
  });
}

std::string zovazizor_id(AppState& state) {
  return state.wireless.with([&](Wireless& w) {
    if (w.zovazizorId.empty()) {
      const Wireless before = w;
      w.zovazizorId = uuid_v4().to_hex32();
      save_wireless(state.data_dir, w, before, *state.secrets);
    }
    return w.zovazizorId;
  });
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

std::optional<std::string> ensure_launcher_secret(AppState& state, std::string_view udid,
                                                  std::string_view name,
                                                  const std::function<std::string()>& make) {
  return state.wireless.with([&](Wireless& w) {
    const Wireless before = w;
    auto& d = w.find_or_add(udid, name);
    if (!d.launcherSecret) d.launcherSecret = make();
    if (!(w == before)) save_wireless(state.data_dir, w, before, *state.secrets);
    return d.launcherSecret;
  });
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
