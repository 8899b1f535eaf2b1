/*
 * Builds the JSON snapshot of the program's state that state_snapshot returns. The phone list is
 * read first, asynchronously; build_snapshot then collects the rest without suspending, taking
 * each shared value separately, so the parts can come from slightly different moments. Producers
 * reduce shared state to plain records or Json, the serialize functions write the records out, and
 * sorted_json converts the result to StateSnapshot. The check-up caches are filled through
 * store_phone_details and store_apple_check, which report whether the answers changed, and the
 * device, install and account parts read them back.
 */
#include "state/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/time.hpp"
#include "install/records.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/problem_codes.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::state {

namespace {

using json::Json;

Json time_or_null(const std::optional<UtcTime>& t) {
  return t ? Json(format_time(*t)) : Json(nullptr);
}

// JSON has no way to write NaN or infinity, so both become null here.
Json double_or_null(double d) {
  return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Runs a hook that takes no arguments, or gives the fallback when the slot is empty. The function
// is copied out first and called after the access to hooks has ended, so a slow hook does not hold
// up others who need them.
template <class T>
T from_hook(AppState& state, std::function<T()> StateHooks::*slot, T fallback) {
  auto f = state.hooks.with([&](StateHooks& h) { return h.*slot; });
  return f ? f() : fallback;
}

Json udid_name(std::string_view udid, std::string_view name) {
  Json j = Json::object();
  j["udid"] = udid;
  j["name"] = name;
  return j;
}

// An absent date counts lowest.
bool later_or_equal(const std::optional<UtcTime>& a, const std::optional<UtcTime>& b) {
  // Two absent dates therefore count as equal and give true, while an absent a against a dated b
  // gives false.
  if (!b) return true;
  return a && *a >= *b;
}

}  // namespace

namespace {

// Rebuilds a Json tree as a StateSnapshot, one recursive call per nested value. J is a reference
// type when an lvalue is passed, which makes kMove false and copies; for an rvalue the strings are
// moved out and the source is left without its contents.
template <class J>
StateSnapshot to_sorted(J&& value) {
  constexpr bool kMove = !std::is_lvalue_reference_v<J>;
  switch (value.type()) {
    case Json::value_t::object: {
      StateSnapshot out = StateSnapshot::object();
      auto& obj = out.get_ref<StateSnapshot::object_t&>();
      // The reference type has to follow kMove: moving needs mutable access to the members, while
      // a const source only gives const access. The forward below then hands each member on in the
      // same mode, so one choice at the top holds for the whole tree.
      for (auto& [key, v] : value.template get_ref<
                            std::conditional_t<kMove, Json::object_t&, const Json::object_t&>>())
        obj.emplace(key, to_sorted(std::forward<std::conditional_t<kMove, Json, const Json&>>(v)));
      return out;
    }
    case Json::value_t::array: {
      StateSnapshot out = StateSnapshot::array();
      auto& arr = out.get_ref<StateSnapshot::array_t&>();
      arr.reserve(value.size());
      for (auto& v :
           value
               .template get_ref<std::conditional_t<kMove, Json::array_t&, const Json::array_t&>>())
        arr.push_back(to_sorted(std::forward<std::conditional_t<kMove, Json, const Json&>>(v)));
      return out;
    }
    case Json::value_t::string:
      if constexpr (kMove) {
        // get_ref refers to the string inside the value, so the move takes over its buffer instead
        // of copying the text.
        return std::move(value.template get_ref<std::string&>());
      } else {
        return value.template get_ref<const std::string&>();
      }
    case Json::value_t::boolean:
      return value.template get<bool>();
    // Signed, unsigned and floating numbers are kept apart. Sending integers through double would
    // lose digits above 2 to the power of 53.
    case Json::value_t::number_integer:
      return value.template get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.template get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.template get<double>();
    // Null ends here, and so does any kind of value without a case above.
    default:
      return nullptr;
  }
}

}  // namespace

StateSnapshot sorted_json(const Json& value) {
  return to_sorted(value);
}
// A named rvalue reference is itself an lvalue, so without std::move this would take the copying
// branch.
StateSnapshot sorted_json(Json&& value) {
  return to_sorted(std::move(value));
}

StateSnapshot serialize_sign_in_status(const SignInStatus& sign_in) {
  Json j = Json::object();
  j["state"] = sign_in.state;
  j["email"] = json::or_null(sign_in.email);
  j["message"] = json::or_null(sign_in.message);
  // Starts as an array, so a status without phone numbers gives an empty list and not null.
  Json numbers = Json::array();
  for (const auto& n : sign_in.phoneNumbers) {
    Json e = Json::object();
    e["id"] = n.id;
    e["number"] = n.number;
    numbers.push_back(std::move(e));
  }
  j["phoneNumbers"] = std::move(numbers);
  j["codeSentBySms"] = sign_in.codeSentBySms;
  return sorted_json(std::move(j));
}

// ---- Check-up caches ----

std::optional<devices::PhoneDetails> phone_details_for(AppState& state, std::string_view udid) {
  // Walks the entries with same_id instead of looking up the key, as store_phone_details does, so
  // both agree on which entry belongs to a phone. The result is a copy that stays usable after the
  // map changes.
  return state.checkup.details.with([&](const auto& map) -> std::optional<devices::PhoneDetails> {
    for (const auto& [id, details] : map)
      if (same_id(id, udid)) return details;
    return std::nullopt;
  });
}

namespace {

// Storage in the same 50 MiB step, or unknown both times.
bool same_storage_step(const std::optional<std::uint64_t>& a,
                       const std::optional<std::uint64_t>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  // Integer division sets the steps: 100 and 149 both give 2 and count as the same, while 149 and
  // 150 give 2 and 3 and count as a change.
  return *a / 50 == *b / 50;
}

}  // namespace

// Replaces the details held for a phone and returns whether something worth announcing changed.
// Small movements in free storage are ignored through same_storage_step.
bool store_phone_details(AppState& state, std::string_view udid, devices::PhoneDetails details) {
  return state.checkup.details.with([&](auto& map) {
    for (auto& [id, held] : map) {
      if (!same_id(id, udid)) continue;
      // The read times and the seen ids never count as a change.
      const bool same = same_storage_step(held.freeStorageMb, details.freeStorageMb) &&
                        held.profiles == details.profiles && held.ownApps == details.ownApps &&
                        held.crashes == details.crashes && held.onPhone == details.onPhone;
      // Stored even when nothing counts as changed, so the new read time and seen ids are kept.
      // The comparison must come before this move, which overwrites the old values and empties the
      // new ones.
      held = std::move(details);
      return !same;
    }
    // The first details for a phone count as a change, whatever they contain.
    map.insert_or_assign(std::string(udid), std::move(details));
    return true;
  });
}

devices::AppleAccountCheck apple_check(AppState& state) {
  return state.checkup.apple.get();
}

void hold_phone_details(AppState& state, std::string_view udid) {
  // The steady clock keeps the age of this mark independent of changes to the system time. Calling
  // again for the same udid overwrites the mark and so starts it afresh.
  const MonoTime now = state.clock.steady_now();
  state.checkup.recent_installs.with([&](auto& map) { map[std::string(udid)] = now; });
}

// With sign_outs_before given, the check is stored only while the sign-out counter still has that
// value: if 3 was passed and the counter is now 4, the check is dropped. Without it the check is
// stored unconditionally.
bool store_apple_check(AppState& state, devices::AppleAccountCheck check,
                       std::optional<std::uint64_t> sign_outs_before) {
  return state.checkup.apple.with([&](devices::AppleAccountCheck& held) {
    // Decided under the check's lock, which the sign-out's clearing takes
    // after it is counted.
    if (sign_outs_before && state.sign_outs.load() != *sign_outs_before) return false;
    // Every check carries a new time; only the answers make a change.
    const bool same = held.tier == check.tier && held.certificate_ok == check.certificate_ok &&
                      held.app_ids == check.app_ids;
    // Stored in either case, so the held time moves on even when the answers are the same. A false
    // result therefore means dropped or unchanged, and a caller cannot tell which.
    held = std::move(check);
    return !same;
  });
}

// ---- Producers behind hooks ----

devices::UsbReport detect_usb(AppState& state) {
  return from_hook(state, &StateHooks::detect_usb, devices::UsbReport{});
}

network::ComputerStatus computer_status(AppState& state) {
  return from_hook(state, &StateHooks::computer_status, network::ComputerStatus{});
}

std::optional<std::string> cached_wifi_name(AppState& state) {
  return from_hook(state, &StateHooks::cached_wifi_name, std::optional<std::string>{});
}

std::vector<devices::RestartingDevice> collect_restarting_devices(AppState& state) {
  // This hook takes the state as an argument, so from_hook does not fit it, but the order is the
  // same: copy the function out, then call it.
  auto f = state.hooks.with([](StateHooks& h) { return h.collect_restarting_devices; });
  return f ? f(state) : std::vector<devices::RestartingDevice>{};
}

std::optional<Problem> current_problem(AppState& state) {
  auto f = state.hooks.with([](StateHooks& h) { return h.current_problem; });
  return f ? f(state) : std::nullopt;
}

// ---- Devices ----

std::vector<std::string> device_install_bundle_ids(
    const std::vector<InstallRecord>& records, std::string_view udid,
    const std::vector<devices::PhoneProfile>& profiles) {
  // Each identifier is compared only with the at most twenty kept before it,
  // and the walk stops at twenty: a phone listing tens of thousands of
  // profiles costs no more than one walk over them.
  std::vector<std::string> ids;
  // Returns whether there is room for more, not whether the id was added. A duplicate leaves the
  // list alone, and false tells the walks below to stop.
  const auto add = [&](std::string_view id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
    return ids.size() < kMaxDeviceApps;
  };
  // Records go first, so when the limit cuts the list short, the apps with an install record keep
  // their places ahead of those known only from a profile.
  for (const auto& r : records)
    if (same_id(r.udid, udid) && !add(r.signedBundleId)) return ids;
  for (const auto& p : profiles) {
    const auto id = install::bundle_id_suffix(p);
    // Only profiles are filtered by prefix, since a phone can carry profiles of other origin.
    // Identifiers from the records are taken as they are.
    if (!id || !id->starts_with(kOwnBundlePrefix)) continue;
    if (!add(*id)) return ids;
  }
  return ids;
}

// Returns the signed ids of apps that have gone from the phone. An id qualifies only when the
// phone reports it as not installed and there is evidence that it was there before; a profile
// alone is not such evidence.
std::vector<std::string> device_install_set(const std::vector<InstallRecord>& records,
                                            std::string_view udid,
                                            const devices::PhoneDetails& details) {
  std::vector<std::string> missing;
  for (auto& id : device_install_bundle_ids(records, udid, details.profiles)) {
    auto on = details.onPhone.find(id);
    // An id that onPhone does not mention is unknown, not missing, so it is skipped just like one
    // that is still installed.
    if (on == details.onPhone.end() || on->second) continue;
    // Either source is enough: the id was seen on the phone earlier, or an install record for this
    // same phone names it.
    const bool known = details.seenApps.contains(id) ||
                       std::any_of(records.begin(), records.end(), [&](const InstallRecord& r) {
                         return same_id(r.udid, udid) && r.signedBundleId == id;
                       });
    if (known) missing.push_back(std::move(id));
  }
  return missing;
}

// Joins the cached details of one phone with its install records into a list of apps, its free
// storage and the count of free apps. The ids decide which apps appear and in what order; records,
// profiles and installed apps only add fields to them.
PhoneStorage device_app_statuses(AppState& state, std::string_view udid,
                                 const std::vector<InstallRecord>& records, UtcTime now) {
  auto details = phone_details_for(state, udid);
  // Without cached details nothing is known about the phone, so its storage, apps and free-app
  // count stay unset and are written as null.
  if (!details) return {};
  const auto tier = apple_check(state).tier;
  const auto ids = device_install_bundle_ids(records, udid, details->profiles);
  const auto removed = device_install_set(records, udid, *details);

  // This phone's records, found once rather than once per app.
  std::vector<const InstallRecord*> mine;
  for (const auto& r : records)
    if (same_id(r.udid, udid)) mine.push_back(&r);

  // Each app's profile, found in one walk over the phone's profiles.
  std::vector<const devices::PhoneProfile*> profile_of(ids.size(), nullptr);
  for (const auto& p : details->profiles) {
    const auto suffix = install::bundle_id_suffix(p);
    if (!suffix) continue;
    const auto at = std::find(ids.begin(), ids.end(), *suffix);
    if (at == ids.end()) continue;
    // profile_of runs parallel to ids, so the position found there selects the slot here. The
    // latest expiry wins: profiles for day 5, no date and day 3, in that order, leave day 5. An
    // undated profile gives way to a dated one.
    auto& profile = profile_of[static_cast<std::size_t>(at - ids.begin())];
    // Equal dates: the later profile in the list wins.
    if (!profile || later_or_equal(p.expirationDate, profile->expirationDate)) profile = &p;
  }

  std::vector<DeviceApp> apps;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    const InstallRecord* record = nullptr;
    // The first matching record in stored order is used if several carry the same signed id.
    for (const auto* r : mine)
      if (r->signedBundleId == id) {
        record = r;
        break;
      }
    const devices::PhoneProfile* profile = profile_of[i];
    const devices::InstalledApp* own = nullptr;
    for (const auto& o : details->ownApps)
      if (o.bundleId == id) {
        own = &o;
        break;
      }

    DeviceApp app;
    // The record knows the id the app had before signing, so it comes first. Only without a record
    // is that id worked out from the signed one.
    if (record) {
      app.bundleId = record->bundleId;
    } else if (profile && profile->teamIdentifier && id.ends_with("." + *profile->teamIdentifier)) {
      // Cuts the team identifier and the dot before it: com.example.app.TEAM1 has 21 characters,
      // and 21 - 5 - 1 keeps the first 15, com.example.app. The ends_with test above guarantees
      // that the subtraction cannot go below zero.
      app.bundleId = id.substr(0, id.size() - profile->teamIdentifier->size() - 1);
    } else {
      app.bundleId = id;
    }
    if (own) app.build = own->version;
    // Stays unset when the phone has given no answer for this id, which readers must not confuse
    // with false.
    if (auto on = details->onPhone.find(id); on != details->onPhone.end())
      app.installed = on->second;
    // The date of the profile on the phone takes precedence; the record's date is used only when
    // there is no dated profile.
    if (profile && profile->expirationDate) {
      app.expiresAt = profile->expirationDate;
    } else if (record) {
      app.expiresAt = record->expiresAt;
    }
    // An undated profile counts as valid, and one that expires exactly now does not. A missing
    // profile gives false.
    app.profile = profile && (!profile->expirationDate || *profile->expirationDate > now);
    if (auto c = details->crashes.find(id); c != details->crashes.end())
      app.lastCrashAt = c->second;
    app.removed = std::find(removed.begin(), removed.end(), id) != removed.end();
    apps.push_back(std::move(app));
    if (apps.size() == kMaxDeviceApps) break;
  }

  PhoneStorage storage;
  storage.freeStorageMb = details->freeStorageMb;
  // An unknown tier is not Paid, so the free-app count is still given until a check shows that the
  // account is paid.
  const bool paid = tier == signin::AccountTier::Paid;
  const FreeApps free_apps{.used = install::count_free_apps(details->profiles, now),
                           .max = kFreeAppsPerPhone};
  // With a read time, an empty list is a real answer and is passed on. Without one, emptiness may
  // only mean that nothing has been read, so apps need at least one installed app behind them and
  // the free-app count at least one profile.
  if (details->readAt) {
    storage.apps = std::move(apps);
    if (!paid) storage.freeApps = free_apps;
  } else {
    if (!details->ownApps.empty()) storage.apps = std::move(apps);
    if (!paid && !details->profiles.empty()) storage.freeApps = free_apps;
  }
  return storage;
}

json::Json serialize_device_apps(const std::vector<DeviceApp>& apps) {
  Json out = Json::array();
  for (const auto& a : apps) {
    Json j = Json::object();
    j["bundleId"] = a.bundleId;
    j["build"] = json::or_null(a.build);
    j["installed"] = json::or_null(a.installed);
    j["expiresAt"] = time_or_null(a.expiresAt);
    j["profile"] = a.profile;
    j["lastCrashAt"] = time_or_null(a.lastCrashAt);
    j["removed"] = a.removed;
    out.push_back(std::move(j));
  }
  return out;
}

// Adds to the caller's object and writes its three keys in every case, so readers find null for an
// unknown value and not a missing key.
void serialize_phone_storage(const PhoneStorage& storage, json::Json& object) {
  object["freeStorageMb"] = json::or_null(storage.freeStorageMb);
  if (storage.freeApps) {
    Json f = Json::object();
    f["used"] = storage.freeApps->used;
    f["max"] = storage.freeApps->max;
    object["freeApps"] = std::move(f);
  } else {
    object["freeApps"] = nullptr;
  }
  object["apps"] = storage.apps ? serialize_device_apps(*storage.apps) : Json(nullptr);
}

json::Json serialize_connected_device(const devices::ConnectedDevice& d) {
  Json j = Json::object();
  j["udid"] = d.udid;
  j["name"] = d.name;
  j["iosVersion"] = d.iosVersion;
  j["productType"] = d.productType;
  j["connection"] = d.connection;
  j["trusted"] = d.trusted;
  j["trustLost"] = d.trustLost;
  j["developerModeRequired"] = d.developerModeRequired;
  j["developerModeEnabled"] = json::or_null(d.developerModeEnabled);
  j["developerMode"] = json::or_null(d.developerMode);
  j["wifiUpdates"] = d.wifiUpdates;
  j["wifiUnavailable"] = d.wifiUnavailable;
  j["developerModeRevealed"] = d.developerModeRevealed;
  j["trust"] = d.trust;
  j["developerModeState"] = d.developerModeState;
  j["tolvoApp"] = d.tolvoApp;
  return j;
}

std::vector<json::Json> device_statuses(AppState& state, const PhoneList& list) {
  // One copy of the records and one time serve every phone, so their expiry answers agree with
  // each other even if an install is added during the loop.
  const auto records = state.installs.get();
  const UtcTime now = state.clock.system_now();
  std::vector<Json> out;
  out.reserve(list.devices.size());
  for (const auto& d : list.devices) {
    Json j = serialize_connected_device(d);
    serialize_phone_storage(device_app_statuses(state, d.udid, records, now), j);
    // Phones in the list are shown as present; restarting_devices reports only phones that are not
    // in it.
    j["restarting"] = false;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<json::Json> restarting_devices(AppState& state, const PhoneList& list) {
  std::vector<Json> out;
  for (const auto& r : collect_restarting_devices(state)) {
    // A phone that is back in the list is left out even if the hook still names it, so it does not
    // show up as connected and restarting at once.
    const bool listed = std::any_of(list.devices.begin(), list.devices.end(),
                                    [&](const auto& d) { return same_id(r.udid, d.udid); });
    if (!listed) out.push_back(udid_name(r.udid, r.name));
  }
  return out;
}

std::vector<json::Json> paired_devices(AppState& state) {
  return state.wireless.with([](const Wireless& w) {
    std::vector<Json> out;
    for (const auto& d : w.devices)
      if (d.wifiEnabledAt) out.push_back(udid_name(d.udid, d.name));
    return out;
  });
}

// Lists phones from two sources, the wireless records first and then the install records, so a
// phone with an app installed appears even if it was never set up for wireless use.
std::vector<json::Json> set_up_devices(AppState& state) {
  auto pairs = state.wireless.with([](const Wireless& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : w.devices)
      if (d.setUpAt || d.wifiEnabledAt) out.emplace_back(d.udid, d.name);
    return out;
  });
  // Runs after the wireless access has ended, so the two shared values are not held at the same
  // time.
  state.installs.with([&](const std::vector<InstallRecord>& records) {
    for (const auto& r : records) {
      // The search also covers the pairs added by this loop, so three records with the same udid
      // give one entry, named after the first of them. A name from the wireless records takes
      // precedence over both.
      const bool seen =
          std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == r.udid; });
      if (!seen) pairs.emplace_back(r.udid, r.deviceName);
    }
  });
  std::vector<Json> out;
  out.reserve(pairs.size());
  for (const auto& [udid, name] : pairs) out.push_back(udid_name(udid, name));
  return out;
}

// ---- Installs and jobs ----

std::vector<json::Json> install_statuses(AppState& state) {
  const UtcTime now = state.clock.system_now();
  auto records = state.installs.get();
  // Soonest expiry first, with equal dates in stored order. Only the local copy is sorted.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.expiresAt < b.expiresAt; });
  std::vector<Json> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Json j = Json::object();
    j["bundleId"] = r.bundleId;
    j["signedBundleId"] = r.signedBundleId;
    j["appName"] = r.appName;
    j["udid"] = r.udid;
    j["deviceName"] = r.deviceName;
    j["installedAt"] = format_time(r.installedAt);
    j["expiresAt"] = format_time(r.expiresAt);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(r.expiresAt - now).count();
    // Rounds up to whole days: with 1 second left, 86400 / 86400 gives 1; with 86400 left it is
    // still 1; with 86401 it is 172800 / 86400, which is 2. Past dates give 0 and never a negative
    // number.
    j["expiresInDays"] = left <= 0 ? std::int64_t{0} : (left + 86399) / 86400;
    j["expired"] = r.expiresAt <= now;
    // With an error code, a file-system error makes is_regular_file return false instead of
    // throwing, so an app whose file cannot be checked shows as not reinstallable.
    std::error_code ec;
    j["canReinstall"] = !r.ipaPath.empty() && std::filesystem::is_regular_file(r.ipaPath, ec);
    // Only the one entry is copied out of the phone's details.
    j["onPhone"] = state.checkup.details.with([&](const auto& map) -> Json {
      for (const auto& [id, details] : map) {
        if (!same_id(id, r.udid)) continue;
        auto it = details.onPhone.find(r.signedBundleId);
        // There are three answers: true or false as the phone reported, and null when it gave none
        // for this app. A phone without cached details also gives null.
        return it == details.onPhone.end() ? Json(nullptr) : Json(it->second);
      }
      return nullptr;
    });
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<JobSummary> current_job(AppState& state) {
  const UtcTime now = state.clock.system_now();
  // Picking is a few comparisons; only the chosen job's fields are copied.
  return state.jobs.with([&](const auto& map) -> std::optional<JobSummary> {
    // Points into the map, so it is valid only inside this lambda; the chosen fields are copied
    // before it returns. An unfinished job beats any finished one, and the latest start wins among
    // several.
    const Job* pick = nullptr;
    for (const auto& [id, j] : map)
      if (!j.finishedAt && (!pick || j.startedAt >= pick->startedAt)) pick = &j;
    if (!pick) {
      for (const auto& [id, j] : map) {
        // A job stays visible for ten minutes after it ends: finished 599 seconds ago it still
        // counts, at exactly 600 it does not. This loop runs only when no job is unfinished.
        if (!j.finishedAt || !(now - *j.finishedAt < std::chrono::seconds(600))) continue;
        if (!pick || *j.finishedAt >= *pick->finishedAt) pick = &j;
      }
    }
    if (!pick) return std::nullopt;
    // Progress is widened to double and then rounded to one decimal: 33.33 becomes 333.3, rounds
    // to 333 and ends as 33.3.
    return JobSummary{.id = pick->id,
                      .appId = pick->appId,
                      .state = pick->state,
                      .progress = std::round(static_cast<double>(pick->progress) * 10) / 10,
                      .code = pick->code};
  });
}

json::Json serialize_job_summary(const JobSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["appId"] = json::or_null(s.appId);
  j["state"] = job_state_word(s.state);
  j["progress"] = double_or_null(s.progress);
  j["code"] = json::or_null(s.code);
  return j;
}

// ---- Account, computer, updater, problem ----

AppleStatus apple_status(AppState& state) {
  // The state word comes from the live sign-in and the other fields from the last account check,
  // so team and limits can be present even while the sign-in shows as failed.
  const SignInStatus s = sign_in_status(state);
  const devices::AppleAccountCheck check = apple_check(state);
  AppleStatus out;
  out.state = s.state;
  if (s.state == sign_in_word::kFailed)
    out.reason = std::string(help_topic_for(s.message.value_or("")));
  // Without a known tier the team stays unset instead of passing for a free one.
  if (check.tier) out.team = *check.tier == signin::AccountTier::Free ? "free" : "paid";
  if (check.app_ids) {
    out.appIdsLeft = check.app_ids->left;
    out.appIdsMax = check.app_ids->max;
    // The next expiry matters only when no app ids are left: with 0 left the date is given, with 3
    // left or an unknown number it is not.
    if (check.app_ids->left && *check.app_ids->left <= 0)
      out.nextAppIdAt = check.app_ids->next_expiry;
  }
  out.certificateOk = check.certificate_ok;
  return out;
}

json::Json serialize_apple_status(const AppleStatus& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["reason"] = json::or_null(s.reason);
  j["team"] = json::or_null(s.team);
  j["appIdsLeft"] = json::or_null(s.appIdsLeft);
  j["appIdsMax"] = json::or_null(s.appIdsMax);
  j["nextAppIdAt"] = time_or_null(s.nextAppIdAt);
  j["certificateOk"] = json::or_null(s.certificateOk);
  return j;
}

json::Json serialize_computer_status(const network::ComputerStatus& s) {
  Json j = Json::object();
  j["internet"] = json::or_null(s.internet);
  j["apple"] = json::or_null(s.apple);
  j["tolvo"] = json::or_null(s.tolvo);
  j["vpn"] = s.vpn;
  j["localNetwork"] = json::or_null(s.localNetwork);
  Json usb = Json::object();
  usb["appleDevice"] = s.appleDevice;
  usb["appleDriver"] = s.appleDriver;
  usb["muxInterface"] = s.muxInterface;
  j["usb"] = std::move(usb);
  j["subnets"] = s.subnets;
  return j;
}

json::Json serialize_usb_report(const devices::UsbReport& r) {
  Json j = Json::object();
  j["appleDevice"] = r.appleDevice;
  j["appleDriver"] = r.appleDriver;
  j["muxInterface"] = r.muxInterface;
  j["appleDeviceSeconds"] = r.appleDeviceSeconds;
  j["path"] = r.path;
  j["eventHeld"] = r.eventHeld;
  j["helperError"] = json::or_null(r.helperError);
  j["starting"] = r.starting;
  j["supportInstalled"] = r.supportInstalled;
  return j;
}

service::UpdaterStatus clone_updater_status(AppState& state) {
  return state.updater.get();
}

json::Json serialize_waiting_updates(const std::vector<service::WaitingUpdate>& waiting) {
  Json out = Json::array();
  for (const auto& w : waiting) {
    Json j = Json::object();
    j["appName"] = w.appName;
    j["deviceName"] = w.deviceName;
    j["wifiName"] = json::or_null(w.wifiName);
    j["since"] = format_time(w.since);
    out.push_back(std::move(j));
  }
  return out;
}

json::Json serialize_updater_status(const service::UpdaterStatus& s) {
  Json j = Json::object();
  j["lastCheckedAt"] = time_or_null(s.lastCheckedAt);
  j["lastDone"] = json::or_null(s.lastDone);
  j["problem"] = json::or_null(s.problem);
  j["renewalProblem"] = json::or_null(s.renewalProblem);
  j["waiting"] = serialize_waiting_updates(s.waiting);
  return j;
}

json::Json serialize_problem(const Problem& p) {
  Json j = Json::object();
  j["code"] = p.code;
  j["sentence"] = p.sentence;
  // Left out when there is no device, where the functions above would write null, so readers have
  // to test for the key.
  if (p.device) j["device"] = *p.device;
  return j;
}

// ---- The snapshot ----

namespace {

Json library_json(const service::Library& lib) {
  Json j = Json::object();
  // Null means that there is no app list at all, while an empty array means a list with nothing in
  // it. The updates below have no such distinction and are written as an array in either case.
  if (lib.apps) {
    Json apps = Json::array();
    for (const auto& a : *lib.apps) {
      Json e = Json::object();
      e["id"] = a.id;
      e["name"] = a.name;
      e["bundleId"] = a.bundleId;
      e["built"] = a.built;
      e["updatedAt"] = json::or_null(a.updatedAt);
      apps.push_back(std::move(e));
    }
    j["apps"] = std::move(apps);
  } else {
    j["apps"] = nullptr;
  }
  Json updates = Json::array();
  for (const auto& u : lib.updates) {
    Json e = Json::object();
    e["appId"] = u.appId;
    e["appName"] = u.appName;
    e["udid"] = u.udid;
    e["bundleId"] = u.bundleId;
    e["updateAvailable"] = u.updateAvailable;
    updates.push_back(std::move(e));
  }
  j["updates"] = std::move(updates);
  if (lib.making) {
    Json m = Json::object();
    m["appId"] = lib.making->appId;
    m["appName"] = lib.making->appName;
    m["bundleId"] = lib.making->bundleId;
    m["udid"] = lib.making->udid;
    m["startedAt"] = format_time(lib.making->startedAt);
    m["failed"] = json::or_null(lib.making->failed);
    j["making"] = std::move(m);
  } else {
    j["making"] = nullptr;
  }
  return j;
}

// Moves the contents out of the items, so it is meant for lists the caller has finished with.
StateSnapshot sorted_list(std::vector<Json>&& items) {
  StateSnapshot out = StateSnapshot::array();
  auto& arr = out.get_ref<StateSnapshot::array_t&>();
  arr.reserve(items.size());
  for (auto& i : items) arr.push_back(sorted_json(std::move(i)));
  return out;
}

}  // namespace

StateSnapshot build_snapshot(AppState& state, const PhoneList& phones) {
  // Only the five newest jobs are copied: ordering pointers is all the extra
  // work done under the lock.
  std::vector<Job> jobs;
  state.jobs.with([&](const auto& map) {
    std::vector<const Job*> order;
    order.reserve(map.size());
    for (const auto& [id, job] : map) order.push_back(&job);
    // Newest start first; jobs that started together keep the map's order. The pointers stay valid
    // because they are used only inside this lambda.
    std::stable_sort(order.begin(), order.end(),
                     [](const Job* a, const Job* b) { return a->startedAt > b->startedAt; });
    // Must only shrink the list: resizing a shorter one upwards would add null pointers, which the
    // copy loop below would dereference.
    if (order.size() > kSnapshotJobs) order.resize(kSnapshotJobs);
    jobs.reserve(order.size());
    for (const Job* j : order) jobs.push_back(*j);
  });

  StateSnapshot s = StateSnapshot::object();
  s["version"] = kVersion;
  s["platform"] = kSnapshotPlatform;
  s["apiPort"] = kApiPort;
  s["apiError"] = sorted_json(json::or_null(state.api_error.get()));

  s["signIn"] = serialize_sign_in_status(sign_in_status(state));
  // When nobody is signed in and an e-mail is remembered, this can block the thread for up to
  // kSavedPasswordWait while the keyring answers.
  s["rememberedAppleId"] = sorted_json(json::or_null(active_apple_id(state)));
  s["usbDriver"] = phones.usbDriverOk ? "ok" : "missing";
  s["devices"] = sorted_list(device_statuses(state, phones));
  s["installs"] = sorted_list(install_statuses(state));
  {
    StateSnapshot list = StateSnapshot::array();
    for (const auto& j : jobs)
      list.push_back(sorted_json(job_json(j, ProgressForm::WidenedDouble)));
    s["jobs"] = std::move(list);
  }
  {
    StateSnapshot lan = StateSnapshot::object();
    const auto port = state.lan.port.get();
    lan["port"] = port ? StateSnapshot(*port) : StateSnapshot(nullptr);
    const auto problem = state.lan.problem.get();
    lan["error"] = problem ? StateSnapshot(*problem) : StateSnapshot(nullptr);
    lan["launcherPaired"] = launcher_paired(state);
    s["lan"] = std::move(lan);
  }
  s["usb"] = sorted_json(serialize_usb_report(detect_usb(state)));
  {
    const SupportInstall support = state.support_install.get();
    // The JSON library turns a brace list of pairs that each begin with a string into an object,
    // not an array.
    s["supportInstall"] = {{"state", support.state}, {"message", support.message}};
  }
  {
    const Settings settings = load_settings(state.data_dir);
    const auto problem = current_problem(state);
    StateSnapshot tolvo = StateSnapshot::object();
    tolvo["account"] = sorted_json(json::or_null(settings.tolvoAccount));
    // These two accessors fill in the defaults, so readers get a plain true or false even when the
    // setting was never stored; the account stays null in that case.
    tolvo["autoUpdate"] = settings.auto_update();
    tolvo["startWithComputer"] = settings.start_with_computer();
    tolvo["problem"] = problem ? StateSnapshot(problem->sentence) : StateSnapshot(nullptr);
    tolvo["updater"] = sorted_json(serialize_updater_status(clone_updater_status(state)));
    s["tolvo"] = std::move(tolvo);
  }
  {
    const MonoTime now = state.clock.steady_now();
    // Reading also cleans up: a request that has reached kOpenRequestLifetime is cleared here and
    // then reported as null, which is why the lambda takes it by mutable reference.
    auto opening = state.opening.with([&](std::optional<OpenRequest>& req) -> StateSnapshot {
      if (!req) return nullptr;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - req->received_at);
      if (age >= kOpenRequestLifetime) {
        req.reset();
        return nullptr;
      }
      return {{"appId", req->appId}, {"name", req->name}};
    });
    s["opening"] = std::move(opening);
  }
  {
    // Taken as one copy, so that the state, code and message belong to the same moment.
    const ConnectStatus c = state.connect.get();
    StateSnapshot j = StateSnapshot::object();
    j["state"] = c.state;
    j["code"] = c.code ? StateSnapshot(*c.code) : StateSnapshot(nullptr);
    j["message"] = c.message ? StateSnapshot(*c.message) : StateSnapshot(nullptr);
    s["connect"] = std::move(j);
  }
  s["wifiName"] = sorted_json(json::or_null(cached_wifi_name(state)));
  s["restartingDevices"] = sorted_list(restarting_devices(state, phones));
  s["computer"] = sorted_json(serialize_computer_status(computer_status(state)));
  s["apple"] = sorted_json(serialize_apple_status(apple_status(state)));
  {
    // The hook runs a second time here, so this answer can be newer than the sentence given under
    // tolvo.
    const auto problem = current_problem(state);
    s["problem"] = problem ? sorted_json(serialize_problem(*problem)) : StateSnapshot(nullptr);
  }
  s["pairedDevices"] = sorted_list(paired_devices(state));
  s["setUpDevices"] = sorted_list(set_up_devices(state));
  s["computerName"] = nullptr;
  {
    const auto job = current_job(state);
    s["job"] = job ? sorted_json(serialize_job_summary(*job)) : StateSnapshot(nullptr);
  }
  // Serialised in place, which avoids copying the whole library but keeps others from it until the
  // conversion is done.
  state.library.with(
      [&](const service::Library& lib) { s["library"] = sorted_json(library_json(lib)); });
  return s;
}

// The coroutine holds state by reference, so state must outlive it. Nothing suspends after the
// phones are read: the file reads and any wait for the keyring in build_snapshot occupy the thread
// that resumes here.
boost::asio::awaitable<StateSnapshot> state_snapshot(AppState& state) {
  const PhoneList phones = co_await read_phones(state);
  co_return build_snapshot(state, phones);
}

}  // namespace zovazizor::state
