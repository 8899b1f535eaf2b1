/*
 * Asks a connected iPhone for its free storage, provisioning profiles, installed apps and crash
 * times, and folds the answers into the details kept from the last read. The read runs in a fixed
 * order, because the app lookup picks the ids it asks for with the help of the profile list, and
 * the crash query needs the executables that the lookup found. Each of these queries has its own
 * time limit and its own failure, so one that fails does not end the read; only a phone that
 * cannot be opened does. The profile parser also serves an app folder on disk, and the byte and
 * property list helpers below it treat malformed input as no value.
 */
#include "devices/phone.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "base/time.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/services.hpp"
#include "devices/devices.hpp"
#include "devices/mux.hpp"
#include "devices/session.hpp"
#include "install/records.hpp"
#include "state/app_state.hpp"
#include "state/phones.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::devices {

namespace {

auto phone_log() {
  return log::module("devices");
}

// A view, not a copy: it is valid only as long as the text behind it, which for the markers
// searched for here is a literal.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes an integer as it is and cuts a real down to its whole part, so 1536.9 becomes 1536.
// Negative, infinite and NaN reals give none, since converting them to an unsigned integer is
// undefined.
std::optional<std::uint64_t> storage_number(const plist::Value& v) {
  if (const auto n = v.uint64()) return *n;
  if (const auto r = v.real(); r && std::isfinite(*r) && *r >= 0) {
    // Saturates: a real too large for 64 bits is the largest number.
    if (*r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*r);
  }
  return std::nullopt;
}

// Three outcomes: an error when the phone could not be asked, an empty optional when it was asked
// but gave no usable number, and otherwise the number. The value is asked for only after the
// session has started with the pairing file.
asio::awaitable<Result<std::optional<std::uint64_t>>> free_storage(
    const device::DeviceProvider& provider) {
  auto lockdown = co_await device::lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return fail(std::move(pairing).error());
  if (auto session = co_await device::lockdown_start_session(*lockdown, *pairing); !session) {
    co_return fail(std::move(session).error());
  }
  // A refused value is no number, not a failed question.
  auto value = co_await device::lockdown_get_value(*lockdown, std::string("AmountDataAvailable"),
                                                   std::string("com.apple.disk_usage"));
  if (!value) co_return std::optional<std::uint64_t>{};
  const auto bytes = storage_number(*value);
  if (!bytes) co_return std::optional<std::uint64_t>{};
  // Bytes to whole mebibytes, rounded down: 5368709120 bytes give 5120, and anything under 1048576
  // gives 0.
  co_return std::optional<std::uint64_t>(*bytes >> 20);
}

asio::awaitable<Result<std::vector<PhoneProfile>>> profiles(
    const device::DeviceProvider& provider) {
  auto connection = co_await device::connect_service(provider, "com.apple.misagent");
  if (!connection) co_return fail(std::move(connection).error());
  auto payload = co_await device::misagent_copy_all(*connection);
  if (!payload) co_return fail(std::move(payload).error());
  std::vector<PhoneProfile> out;
  for (const auto& entry : *payload) {
    // A profile that does not parse is left out, and the rest of the list still counts.
    if (auto p = parse_profile(*entry.data())) out.push_back(std::move(*p));
  }
  co_return out;
}

asio::awaitable<Result<OwnAppLookup>> lookup_own(const device::DeviceProvider& provider,
                                                 std::vector<std::string> asked) {
  auto connection = co_await device::connect_installation_proxy(provider);
  if (!connection) co_return fail(std::move(connection).error());
  // Passes a copy of the ids, because the full list is returned beside the finds: an id that was
  // asked for but not found is how a removed app is recognised.
  auto found = co_await lookup_installed_apps(*connection, asked);
  if (!found) co_return fail(std::move(found).error());
  co_return OwnAppLookup{.asked = std::move(asked), .found = std::move(*found)};
}

std::optional<std::string> text_of(const plist::Dict& d, std::string_view key) {
  if (const std::string* s = d.get_string(key)) return *s;
  return std::nullopt;
}

std::optional<UtcTime> date_of(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  if (!v || !v->date()) return std::nullopt;
  return v->date()->time();
}

}  // namespace

// ---- phone queries ----

asio::awaitable<Result<std::optional<std::uint64_t>>> read_free_storage(
    const device::DeviceProvider& provider, std::chrono::seconds limit, Clock& clock) {
  co_return co_await with_timeout(clock, limit, free_storage(provider));
}

asio::awaitable<Result<std::vector<PhoneProfile>>> list_phone_profiles(
    const device::DeviceProvider& provider, std::chrono::seconds limit, Clock& clock) {
  co_return co_await with_timeout(clock, limit, profiles(provider));
}

// Returns the finds in the order of the ids given, without those the phone does not list. Empty
// ids and repeats are dropped first, so {"a", "", "a", "b"} asks for a and b and no app comes back
// twice.
asio::awaitable<Result<std::vector<InstalledApp>>> lookup_installed_apps(
    device::DeviceConnection& connection, std::vector<std::string> bundle_ids) {
  std::vector<std::string> ids;
  for (auto& id : bundle_ids) {
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  // Nothing to ask about is an empty success, and no request is sent.
  if (ids.empty()) co_return std::vector<InstalledApp>{};
  auto reply = co_await device::installation_proxy_lookup(connection, std::string("Any"), ids);
  if (!reply) co_return fail(std::move(reply).error());
  std::vector<InstalledApp> found;
  for (const auto& id : ids) {
    if (auto app = find_app_in_lookup(*reply, id)) found.push_back(std::move(*app));
  }
  co_return found;
}

// The entry is looked up by its key, then checked against the bundle id it carries itself: a
// different id there rejects it, while a missing one is accepted. Version and executable may each
// be absent in the result.
std::optional<InstalledApp> find_app_in_lookup(const std::map<std::string, plist::Value>& reply,
                                               std::string_view bundle_id) {
  const auto it = reply.find(std::string(bundle_id));
  if (it == reply.end() || !it->second.dict()) return std::nullopt;
  const plist::Dict& info = *it->second.dict();
  if (const std::string* own = info.get_string("CFBundleIdentifier"); own && *own != bundle_id) {
    return std::nullopt;
  }
  return InstalledApp{std::string(bundle_id), text_of(info, "CFBundleVersion"),
                      text_of(info, "CFBundleExecutable")};
}

// Offset of the first match. An empty needle matches at 0, even in empty bytes, which is why
// reaching the end counts as a miss only for a needle that has a length.
std::optional<std::size_t> find_bytes(std::span<const std::uint8_t> bytes,
                                      std::span<const std::uint8_t> needle) {
  if (needle.size() > bytes.size()) return std::nullopt;
  const auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (it == bytes.end() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

// A profile is a property list wrapped in binary data, so the XML is cut out by its text markers
// instead of decoding the wrapper. None when the input is over the size cap, a marker is missing,
// or the root is not a dictionary.
std::optional<plist::Dict> profile_plist_xml(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxProfileBytes) return std::nullopt;
  const auto start = find_bytes(bytes, bytes_of("<?xml"));
  if (!start) return std::nullopt;
  constexpr std::string_view kEnd = "</plist>";
  const auto end = find_bytes(bytes.subspan(*start), bytes_of(kEnd));
  if (!end) return std::nullopt;
  // The end offset counts from the XML's start, not from the start of the bytes. With the start at
  // 60 and the end marker found at 500, the slice is 508 bytes long, since the closing tag adds
  // its own 8.
  const auto xml = bytes.subspan(*start, *end + kEnd.size());
  auto parsed =
      plist::parse_xml(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()));
  if (!parsed || !parsed->dict()) return std::nullopt;
  return *parsed->dict();
}

// Only the UUID is required; the other fields stay empty when they are absent or of another type.
// Of several team identifiers the first is taken.
std::optional<PhoneProfile> parse_profile(std::span<const std::uint8_t> bytes) {
  const auto dict = profile_plist_xml(bytes);
  if (!dict) return std::nullopt;
  const std::string* uuid = dict->get_string("UUID");
  if (!uuid) return std::nullopt;
  PhoneProfile p;
  p.uuid = *uuid;
  if (const plist::Dict* ent = dict->get_dict("Entitlements")) {
    p.applicationIdentifier = text_of(*ent, "application-identifier");
  }
  if (const plist::Array* teams = dict->get_array("TeamIdentifier");
      teams && !teams->empty() && teams->front().string()) {
    p.teamIdentifier = *teams->front().string();
  }
  p.creationDate = date_of(*dict, "CreationDate");
  p.expirationDate = date_of(*dict, "ExpirationDate");
  return p;
}

std::optional<UtcTime> read_profile_expiry(const std::filesystem::path& app_dir) {
  const auto path = app_dir / "embedded.mobileprovision";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded into memory. A
  // missing file ends here too, through the error code.
  if (ec || size > kMaxProfileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const auto dict = profile_plist_xml(bytes);
  if (!dict) return std::nullopt;
  return date_of(*dict, "ExpirationDate");
}

// ---- the details reader ----

asio::awaitable<std::expected<PhoneDetails, std::string>> read_phone_details(state::AppState& state,
                                                                             ConnectedDevice device,
                                                                             bool read_crashes) {
  Clock& clock = state.clock;
  auto opened = co_await open_phone_by_udid(device, clock);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const PhoneProvider& provider = *opened;
  co_await start_wifi_heartbeat(provider, clock);

  const PhoneDetails prev = state::phone_details_for(state, device.udid).value_or(PhoneDetails{});
  // Starts from the previous details, so whatever a failed query does not overwrite keeps its last
  // known value.
  PhoneDetails next = prev;

  auto storage = co_await read_free_storage(provider, kQueryLimit, clock);
  if (storage) {
    next.freeStorageMb = *storage;
  } else {
    phone_log()->info("could not read the iPhone's storage: {}",
                      device_error_text(storage.error()));
    // Unlike the other answers, old storage is not kept after a failure: the number becomes
    // unknown.
    next.freeStorageMb.reset();
  }
  auto listed = co_await list_phone_profiles(provider, kQueryLimit, clock);
  if (listed) {
    next.profiles = std::move(*listed);
  } else {
    phone_log()->info("could not read the iPhone's profiles: {}",
                      device_error_text(listed.error()));
  }
  next.readAt = clock.steady_now();

  // After a failed profile read this works from the previous list. A failed lookup leaves the app
  // fields and their check time untouched.
  auto lookup = co_await find_own_apps(state, device.udid, next.profiles, provider);
  if (lookup) record_own_app_lookup(next, *lookup, clock.steady_now());

  if (read_crashes) {
    // The latest lookup's finds come last in ownApps: asked for first, they
    // are the ones the walk's cap on executables never leaves out.
    std::vector<std::string> executables;
    for (auto app = next.ownApps.rbegin(); app != next.ownApps.rend(); ++app)
      if (app->executable) executables.push_back(*app->executable);
    auto latest = co_await with_timeout(
        clock, kQueryLimit, device::read_latest_crash_times(provider, std::move(executables)));
    if (latest) {
      // Built afresh and swapped in whole, so an app without a crash time in this answer loses its
      // old one. Crash times are keyed by executable, and two apps sharing an executable name both
      // get the time.
      std::map<std::string, UtcTime> crashes;
      for (const auto& app : next.ownApps) {
        if (!app.executable) continue;
        if (const auto t = latest->find(*app.executable); t != latest->end())
          crashes[app.bundleId] = t->second;
      }
      next.crashes = std::move(crashes);
    } else {
      phone_log()->info("could not read the iPhone's crash reports: {}",
                        device_error_text(latest.error()));
    }
  }
  co_return next;
}

asio::awaitable<std::expected<OwnAppLookup, std::string>> find_own_apps(
    state::AppState& state, std::string udid, std::vector<PhoneProfile> profiles,
    const device::DeviceProvider& provider) {
  const auto records = state.installs.get();
  auto asked = state::device_install_bundle_ids(records, udid, profiles);
  auto found =
      co_await with_timeout(state.clock, kQueryLimit, lookup_own(provider, std::move(asked)));
  if (!found) {
    const std::string text = device_error_text(found.error());
    phone_log()->info("could not look up the Tolvo apps on the iPhone: {}", text);
    co_return std::unexpected(text);
  }
  // The same records that chose the ids also supply this phone's signed ids, which later keep
  // those apps from being pruned.
  for (const auto& r : records)
    if (state::same_id(r.udid, udid)) found->recorded.push_back(r.signedBundleId);
  co_return std::move(*found);
}

// Merges one lookup into the details, then prunes. With A and B asked, B found, and B and C in
// ownApps: A is marked absent, B present and seen, and ownApps becomes C, B. C then stays only if
// an install record or a profile still names it. The profiles must be stored in the details before
// this call, because the pruning reads them.
void record_own_app_lookup(PhoneDetails& details, const OwnAppLookup& lookup, MonoTime now) {
  const auto& asked = lookup.asked;
  const auto& found = lookup.found;
  const auto has = [&](const std::string& id) {
    return std::any_of(found.begin(), found.end(),
                       [&](const InstalledApp& a) { return a.bundleId == id; });
  };
  for (const auto& id : asked) details.onPhone[id] = has(id);
  for (const auto& app : found) details.seenApps.insert(app.bundleId);
  // Removes every asked app before the finds are appended, so a removed app disappears and a found
  // one is replaced, not doubled.
  std::erase_if(details.ownApps, [&](const InstalledApp& a) {
    return std::find(asked.begin(), asked.end(), a.bundleId) != asked.end();
  });
  details.ownApps.insert(details.ownApps.end(), found.begin(), found.end());
  details.appsCheckedAt = now;

  // A phone that lists other profiles at each read would otherwise grow
  // these for the life of the program. What is kept is bounded by the
  // latest profile list and the person's own install records. An app seen
  // once stays seen while its profile is on the phone, so it still shows
  // as removed when only its app is deleted.
  std::set<std::string, std::less<>> named(asked.begin(), asked.end());
  named.insert(lookup.recorded.begin(), lookup.recorded.end());
  for (const auto& p : details.profiles) {
    auto id = install::bundle_id_suffix(p);
    if (id && id->starts_with(state::kOwnBundlePrefix)) named.insert(std::move(*id));
  }
  std::erase_if(details.onPhone, [&](const auto& entry) { return !named.contains(entry.first); });
  std::erase_if(details.seenApps, [&](const std::string& id) { return !named.contains(id); });
  std::erase_if(details.ownApps,
                [&](const InstalledApp& a) { return !named.contains(a.bundleId); });
}

// Gives a day count only for profiles whose bundle id starts with the program's own prefix; one
// for com.example.app gives none.
std::optional<std::int64_t> own_profile_days(const PhoneProfile& profile) {
  const auto id = install::bundle_id_suffix(profile);
  if (!id || id->size() < 10 || !id->starts_with("one.tolvo.")) return std::nullopt;
  return install::days_between(profile);
}

}  // namespace zovazizor::devices
