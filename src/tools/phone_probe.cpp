// phone-probe: a small command-line driver over the device layer, for tests
// and manual checks. Talks to the multiplexer named by USBMUXD_SOCKET_ADDRESS
// (or the default one), prints JSON lines on standard output and exits 0; on
// failure prints the error's display text on standard error and exits 1.
//
//   phone-probe list                           the phones the multiplexer sees
//   phone-probe pair UDID                      pairs (the phone asks its owner to
//                                              trust), saves the record through the
//                                              multiplexer, prints the HostID
//   phone-probe value UDID KEY [--domain D]    a lockdown value, read in a session
//   phone-probe upload UDID LOCAL_DIR REMOTE_DIR  copies a folder over AFC,
//                                              one JSON progress line per chunk
//   phone-probe install UDID REMOTE_PATH       installs a copied app (a path under
//                                              PublicStaging), one JSON line per step
//   phone-probe apps UDID                      the installed apps, as JSON
//   phone-probe phones [--passes N] [--data-dir DIR]
//                                              the program's phone list, one JSON
//                                              line per refresh: the records as the
//                                              window sees them plus wifi_address,
//                                              and the restarting phones
//   phone-probe find UDID                      the provider the program would use
//                                              for a phone on the cable
//   phone-probe details UDID [--crashes] [--wifi-address A]
//                                              one read of a phone's details on a
//                                              fresh state
//   phone-probe profile-expiry APP_DIR         the expiry of the folder's profile
//   phone-probe trust UDID                     the program's trust flow for a phone
//                                              on the cable
//   phone-probe open UDID [--wifi-address A]   the provider the program opens the
//                                              phone with (over the Wi-Fi with A)
//   phone-probe heartbeat UDID --wifi-address A --seconds S
//                                              opens the phone over the Wi-Fi,
//                                              starts its heartbeat and keeps it
//                                              S seconds: one JSON line per log
//                                              line of it, then whether it still
//                                              runs
//   phone-probe supervise --data-dir DIR [--sidecar-dir DIR] [--passes N]
//                         [--until-input-closes] [--no-builtin]
//                         [--system-mux ADDRESS] [--ports FIRST-LAST]
//                                              the multiplexer supervisor's passes
//                                              (3 s apart), one JSON line each: route,
//                                              port and sentence; its sidecar is
//                                              stopped at the end. N passes (1 by
//                                              default); --until-input-closes: passes
//                                              until standard input closes (at most
//                                              N, 1000 by default). The sidecar is
//                                              DIR/netmuxd (default: this program's
//                                              folder), the system multiplexer the
//                                              usual one unless ADDRESS is given
//   phone-probe usb [--sysfs DIR]              the USB driver report from the USB
//                                              devices of sysfs (or of DIR)
//   phone-probe checkup [--passes N] [--active] [--crashes] [--base URL]
//                       [--apple-url URL] [--fallback HOST:PORT]... [--ca PEM]
//                       [--data-dir DIR]
//                                              check-up passes on a fresh state with
//                                              the program's hooks, one JSON line
//                                              each: the phones worked on, their
//                                              records, the probes, the Apple ID
//                                              check and the problem. --active
//                                              passes come after a look (a nudge
//                                              and a phone-list read); the probe
//                                              targets default to the real ones
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/subsystems.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/pairing.hpp"
#include "device/provider.hpp"
#include "device/services.hpp"
#include "device/tls.hpp"
#include "device/usbmux.hpp"
#include "devices/devices.hpp"
#include "devices/devmode.hpp"
#include "devices/doctor.hpp"
#include "devices/hooks.hpp"
#include "devices/mux.hpp"
#include "devices/mux_sidecar.hpp"
#include "devices/mux_supervisor.hpp"
#include "devices/nudge.hpp"
#include "devices/phone.hpp"
#include "devices/probe_results.hpp"
#include "devices/session.hpp"
#include "devices/trust.hpp"
#include "devices/usb_report.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/api_client.hpp"
#include "signin/account_tier.hpp"
#include "signing/app_upload.hpp"
#include "state/app_state.hpp"
#include "state/phones.hpp"
#include "state/snapshot.hpp"
#include "tools/data_folder.hpp"
#include "tools/probe.hpp"

namespace {

namespace asio = boost::asio;
using namespace zovazizor;
using namespace zovazizor::device;
using namespace zovazizor::signing;

asio::awaitable<Result<nlohmann::json>> list_phones(MuxAddress address) {
  auto stream = co_await mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  MuxConnection connection(std::move(*stream), 0);
  auto devices = co_await mux_list_devices(connection);
  if (!devices) co_return fail(std::move(devices).error());
  auto out = nlohmann::json::array();
  for (const auto& d : *devices) {
    nlohmann::json entry = {{"udid", d.udid}, {"device_id", d.device_id}};
    switch (d.connection_type.kind) {
      case MuxConnectionType::Kind::Usb:
        entry["connection_type"] = "usb";
        break;
      case MuxConnectionType::Kind::Network:
        entry["connection_type"] = "network";
        entry["network_address"] = d.connection_type.address.to_string();
        break;
      case MuxConnectionType::Kind::Unknown:
        entry["connection_type"] = "unknown";
        entry["connection_detail"] = d.connection_type.text;
        break;
    }
    out.push_back(std::move(entry));
  }
  co_return out;
}

constexpr const char* kLabel = "tolvo-companion";

// USB first: pairing and sessions go to the phone on the cable when there is one.
asio::awaitable<Result<MuxDevice>> find_phone(const MuxAddress& address, const std::string& udid) {
  auto stream = co_await mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  MuxConnection connection(std::move(*stream), 0);
  auto devices = co_await mux_list_devices(connection);
  if (!devices) co_return fail(std::move(devices).error());
  std::optional<MuxDevice> found;
  for (auto& d : *devices) {
    if (d.udid != udid) continue;
    if (!found || d.connection_type.kind == MuxConnectionType::Kind::Usb) found = d;
  }
  if (!found) co_return mobrix_fail(MobrixError::of(MobrixError::Kind::DeviceNotFound));
  co_return *found;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

asio::awaitable<Result<nlohmann::json>> pair_phone(MuxAddress address, std::string udid) {
  auto device = co_await find_phone(address, udid);
  if (!device) co_return fail(std::move(device).error());
  std::string buid;
  {
    auto stream = co_await mux_open(address);
    if (!stream) co_return fail(std::move(stream).error());
    MuxConnection connection(std::move(*stream), 1);
    auto read = co_await mux_read_buid(connection);
    if (!read) co_return fail(std::move(read).error());
    buid = std::move(*read);
  }
  UsbmuxdProvider provider(address, 2, udid, device->device_id, kLabel);
  auto lockdown = co_await lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());
  const std::string host_id = upper(uuid_v4().to_hyphenated());
  auto paired = co_await lockdown_pair(*lockdown, host_id, buid, std::string("Tolvo Zovazedez"));
  if (!paired) co_return fail(std::move(paired).error());
  auto bytes = pairing_file_to_bytes(std::move(*paired));
  if (!bytes) co_return fail(std::move(bytes).error());
  auto stream = co_await mux_open(address);
  if (!stream) co_return fail(std::move(stream).error());
  MuxConnection connection(std::move(*stream), 3);
  if (auto saved = co_await mux_save_pair_record(connection, udid, std::move(*bytes)); !saved) {
    co_return fail(std::move(saved).error());
  }
  co_return nlohmann::json{{"host_id", host_id}};
}

// Data as base64 text, dates as seconds since 1970: JSON has neither.
nlohmann::json plist_json(const plist::Value& v) {
  using K = plist::Value::Kind;
  switch (v.kind()) {
    case K::Dict: {
      auto o = nlohmann::json::object();
      for (const auto& [k, item] : *v.dict()) o[k] = plist_json(item);
      return o;
    }
    case K::Array: {
      auto a = nlohmann::json::array();
      for (const auto& item : *v.array()) a.push_back(plist_json(item));
      return a;
    }
    case K::String:
      return *v.string();
    case K::Integer:
      if (v.integer()->is_unsigned) return v.integer()->bits;
      return v.integer()->as_signed();
    case K::Real:
      return *v.real();
    case K::Bool:
      return *v.boolean();
    case K::Date:
      return static_cast<std::int64_t>(std::floor(v.date()->seconds_since_2001())) + 978307200;
    case K::Data: {
      const auto& d = *v.data();
      std::string out(4 * ((d.size() + 2) / 3), '\0');
      static constexpr char kAlphabet[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::size_t o = 0;
      for (std::size_t i = 0; i < d.size(); i += 3) {
        const std::uint32_t n = std::uint32_t{d[i]} << 16 |
                                (i + 1 < d.size() ? std::uint32_t{d[i + 1]} << 8 : 0) |
                                (i + 2 < d.size() ? d[i + 2] : 0);
        out[o++] = kAlphabet[(n >> 18) & 63];
        out[o++] = kAlphabet[(n >> 12) & 63];
        out[o++] = i + 1 < d.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out[o++] = i + 2 < d.size() ? kAlphabet[n & 63] : '=';
      }
      return out;
    }
    case K::Uid:
      return v.uid()->value;
  }
  return nullptr;
}

asio::awaitable<Result<nlohmann::json>> read_value(MuxAddress address, std::string udid,
                                                   std::string key,
                                                   std::optional<std::string> domain) {
  auto device = co_await find_phone(address, udid);
  if (!device) co_return fail(std::move(device).error());
  UsbmuxdProvider provider(address, 1, udid, device->device_id, kLabel);
  auto pairing = co_await provider.pairing_file();
  if (!pairing) co_return fail(std::move(pairing).error());
  auto lockdown = co_await lockdown_connect(provider);
  if (!lockdown) co_return fail(std::move(lockdown).error());
  if (auto session = co_await lockdown_start_session(*lockdown, *pairing); !session) {
    co_return fail(std::move(session).error());
  }
  auto value = co_await lockdown_get_value(*lockdown, key, domain);
  if (!value) co_return fail(std::move(value).error());
  co_return plist_json(*value);
}

asio::awaitable<Result<nlohmann::json>> upload(MuxAddress address, std::string udid,
                                               std::string local, std::string remote) {
  auto device = co_await find_phone(address, udid);
  if (!device) co_return fail(std::move(device).error());
  UsbmuxdProvider provider(address, 1, udid, device->device_id, kLabel);
  auto connection = co_await connect_service(provider, "com.apple.afc");
  if (!connection) co_return fail(std::move(connection).error());
  AfcConnection afc{std::move(*connection)};
  const auto total = directory_size(local);
  std::uint64_t copied = 0;
  auto done = co_await upload_app_dir(
      afc, local, remote,
      [](double fraction) {
        probe::print_json({{"progress", fraction}});
      },
      copied, total ? static_cast<double>(*total) : 1.0);
  if (!done) co_return fail(std::move(done).error());
  co_return nlohmann::json{{"copied", copied}};
}

asio::awaitable<Result<nlohmann::json>> install_app(MuxAddress address, std::string udid,
                                                    std::string remote) {
  constexpr std::string_view kStaging = "PublicStaging/";
  if (!remote.starts_with(kStaging) || remote.size() == kStaging.size()) {
    co_return fail_msg("the remote path must be under PublicStaging/");
  }
  auto device = co_await find_phone(address, udid);
  if (!device) co_return fail(std::move(device).error());
  UsbmuxdProvider provider(address, 1, udid, device->device_id, kLabel);
  auto connection = co_await connect_installation_proxy(provider);
  if (!connection) co_return fail(std::move(connection).error());
  auto done = co_await installation_proxy_install(*connection, remote.substr(kStaging.size()),
                                                  [](std::uint64_t percent) {
                                                    probe::print_json({{"percent", percent}});
                                                  });
  if (!done) co_return fail(std::move(done).error());
  co_return nlohmann::json{{"status", "Complete"}};
}

asio::awaitable<Result<nlohmann::json>> list_apps(MuxAddress address, std::string udid) {
  auto device = co_await find_phone(address, udid);
  if (!device) co_return fail(std::move(device).error());
  UsbmuxdProvider provider(address, 1, udid, device->device_id, kLabel);
  auto connection = co_await connect_installation_proxy(provider);
  if (!connection) co_return fail(std::move(connection).error());
  auto apps = co_await installation_proxy_lookup(*connection, std::nullopt, std::nullopt);
  if (!apps) co_return fail(std::move(apps).error());
  auto out = nlohmann::json::object();
  for (const auto& [id, info] : *apps) out[id] = plist_json(info);
  co_return out;
}

// The route the program itself would take without a supervisor.
void choose_route() {
  devices::set_mux_route({std::getenv(std::string(kMuxAddressEnv).c_str())
                              ? devices::MuxRoute::Kind::Custom
                              : devices::MuxRoute::Kind::Apple});
}

// In the snapshot's key order, with the address the snapshot leaves out.
json::Json device_line(const devices::ConnectedDevice& d) {
  json::Json j = state::serialize_connected_device(d);
  j["wifi_address"] =
      d.wifi_address ? json::Json(d.wifi_address->to_string()) : json::Json(nullptr);
  return j;
}

// Refreshes `passes` times on a fresh state, printing each pass as it ends.
asio::awaitable<Result<nlohmann::json>> phones(std::shared_ptr<state::AppState> state,
                                               unsigned passes) {
  for (unsigned pass = 0; pass < passes; ++pass) {
    auto list = co_await devices::refresh_devices(*state);
    if (!list) co_return fail(std::move(list).error());
    json::Json line = {{"devices", json::Json::array()}, {"restarting", json::Json::array()}};
    for (const auto& d : *list) line["devices"].push_back(device_line(d));
    for (const auto& r : devices::collect_restarting_devices(*state)) {
      line["restarting"].push_back({{"udid", r.udid}, {"name", r.name}});
    }
    probe::print_json(line);
  }
  co_return nlohmann::json();
}

asio::awaitable<Result<nlohmann::json>> find(std::string udid) {
  auto found = co_await devices::find_usb_phone(std::move(udid));
  if (!found) co_return fail_msg(found.error());
  co_return nlohmann::json{{"provider", found->debug_text()}};
}

asio::awaitable<Result<nlohmann::json>> trust_phone(std::string udid) {
  auto outcome = co_await devices::pair_device(udid);
  if (!outcome) co_return fail_msg(outcome.error());
  co_return nlohmann::json{{"udid", udid}, {"trusted", true}};
}

asio::awaitable<Result<nlohmann::json>> open_phone(std::string udid,
                                                   std::optional<asio::ip::address> wifi_address) {
  devices::ConnectedDevice device;
  device.udid = std::move(udid);
  device.wifi_address = wifi_address;
  auto provider = co_await devices::open_phone_by_udid(device);
  if (!provider) co_return fail_msg(provider.error());
  co_return nlohmann::json{{"provider", provider->debug_text()}};
}

// The phone's heartbeat over the Wi-Fi, run for a while on real time. The
// task is detached, as in the program; stopping the loop at the end drops it
// with its connection.
Result<nlohmann::json> run_heartbeat(std::string udid, asio::ip::address wifi,
                                     std::chrono::seconds seconds) {
  choose_route();
  log::Capture capture;
  asio::io_context io;
  std::optional<std::string> failure;
  auto body = [&]() -> asio::awaitable<void> {
    devices::ConnectedDevice device;
    device.udid = udid;
    device.wifi_address = wifi;
    auto provider = co_await devices::open_phone_by_udid(device);
    if (!provider) {
      failure = provider.error();
      co_return;
    }
    co_await devices::start_wifi_heartbeat(*provider);
    asio::steady_timer timer(co_await asio::this_coro::executor, seconds);
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, body(), [&io](std::exception_ptr) { io.stop(); });
  io.run();
  if (failure) return fail_msg(*failure);
  bool running = true;
  for (const auto& line : capture.lines()) {
    if (line.find(" devices: ") == std::string::npos) continue;
    if (line.find("heartbeat ended: ") != std::string::npos ||
        line.find("could not start the iPhone's heartbeat") != std::string::npos) {
      running = false;
    }
    probe::print_json(nlohmann::ordered_json{{"log", line}});
  }
  return nlohmann::json{{"udid", udid}, {"seconds", seconds.count()}, {"running", running}};
}

// The display text of the device error when there is one, else the chain's.
std::string error_text(const ErrorChain& chain) {
  if (const auto* m = chain.find<MobrixError>()) {
    std::string text = to_string(*m);
    if (m->kind == MobrixError::Kind::Socket) text += ": " + m->text;
    return text;
  }
  return chain.one_line();
}

json::Json utc_text(const std::optional<UtcTime>& t) {
  if (!t) return nullptr;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*t);
  std::tm parts{};
  if (!::gmtime_r(&seconds, &parts)) return nullptr;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return nullptr;
  return std::string(text);
}

// One details read of a phone (over the Wi-Fi with an address), on a fresh
// state.
Result<nlohmann::json> run_details(std::string udid, bool crashes,
                                   std::optional<asio::ip::address> wifi) {
  auto folder = ZV_TRY(tools::DataFolder::open(std::nullopt, "phone-probe"));
  choose_route();
  asio::io_context io;
  auto state = state::load_state(folder.path(), io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  devices::install_state_hooks(*state);
  devices::ConnectedDevice device;
  device.udid = std::move(udid);
  device.connection = wifi ? "network" : "usb";
  device.wifi_address = wifi;
  // Over the Wi-Fi the read leaves the phone's heartbeat running detached;
  // the loop stops with the read rather than with the heartbeat.
  std::optional<std::expected<devices::PhoneDetails, std::string>> finished;
  asio::co_spawn(io, devices::read_phone_details(*state, device, crashes),
                 [&](std::exception_ptr error, auto outcome) {
                   if (!error) finished = std::move(outcome);
                   io.stop();
                 });
  io.run();
  folder.close();
  if (!finished) return fail_msg("the details read did not finish");
  auto read = std::move(*finished);
  if (!read) return fail_msg(read.error());
  json::Json out = {
      {"storage", read->freeStorageMb ? json::Json(*read->freeStorageMb) : json::Json(nullptr)},
      {"profiles", json::Json::array()},
      {"apps", json::Json::array()},
      {"on_phone", json::Json::object()},
      {"ever_found", json::Json::array()},
      {"last_crash", json::Json::object()}};
  for (const auto& p : read->profiles) {
    out["profiles"].push_back({{"uuid", p.uuid},
                               {"app_id", json::or_null(p.applicationIdentifier)},
                               {"team_id", json::or_null(p.teamIdentifier)},
                               {"created", utc_text(p.creationDate)},
                               {"expires", utc_text(p.expirationDate)}});
  }
  for (const auto& a : read->ownApps) {
    out["apps"].push_back({{"bundle_id", a.bundleId},
                           {"version", json::or_null(a.version)},
                           {"executable", json::or_null(a.executable)}});
  }
  for (const auto& [id, on] : read->onPhone) out["on_phone"][id] = on;
  for (const auto& id : read->seenApps) out["ever_found"].push_back(id);
  for (const auto& [id, t] : read->crashes) out["last_crash"][id] = utc_text(t);
  // Printed here so the keys keep their order.
  probe::print_json(out);
  return nullptr;
}

Result<nlohmann::json> run_phones(unsigned passes, std::optional<std::filesystem::path> data_dir) {
  auto folder = ZV_TRY(tools::DataFolder::open(data_dir, "phone-probe"));
  choose_route();
  asio::io_context io;
  auto state = state::load_state(folder.path(), io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  devices::install_state_hooks(*state);
  auto future = asio::co_spawn(io, phones(state, passes), asio::use_future);
  io.run();
  return future.get();
}

// Waits `limit` for standard input to close (what it says is read and
// dropped); true once it has closed, or cannot be read.
bool input_closes_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) return false;
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

// The supervisor's passes, as the program runs them on its thread, but a
// given number of them, or as many as fit until standard input closes.
Result<nlohmann::json> run_supervise(const probe::Args& args) {
  const auto data_dir = args.get(probe::kDataDir.name);
  if (!data_dir) return probe::bad_usage("supervise needs --data-dir");
  const bool until_input_closes = args.has("--until-input-closes");
  unsigned passes = until_input_closes ? 1000 : 1;
  if (const auto v = args.get("--passes")) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), passes);
    if (ec != std::errc() || end != v->data() + v->size() || passes == 0 || passes > 1000)
      return probe::bad_usage("--passes takes a number from 1 to 1000");
  }
  std::optional<MuxAddress> system_mux;
  if (const auto text = args.get("--system-mux")) {
    system_mux = parse_mux_address(*text);
    if (!system_mux) return probe::bad_usage("not a multiplexer address: " + *text);
  }
  auto pieces = devices::system_supervisor_pieces(system_mux);
  if (const auto dir = args.get("--sidecar-dir")) {
    pieces.executable_folder =
        [dir = std::filesystem::absolute(*dir)]() -> Result<std::filesystem::path> { return dir; };
  }
  if (const auto range = args.get("--ports")) {
    const auto dash = range->find('-');
    std::uint16_t first = 0, last = 0;
    const char* b = range->data();
    const char* e = b + range->size();
    const char* mid = dash == std::string::npos ? e : b + dash;
    auto r1 = std::from_chars(b, mid, first);
    auto r2 = mid == e ? r1 : std::from_chars(mid + 1, e, last);
    if (mid == e) last = first;
    if (r1.ec != std::errc() || r1.ptr != mid || r2.ec != std::errc() ||
        (mid != e && r2.ptr != e) || first == 0 || last < first)
      return probe::bad_usage("--ports takes FIRST-LAST (or one port)");
    pieces.first_port = first;
    pieces.last_port = last;
  }
  devices::MuxSupervisor supervisor(*data_dir, !args.has("--no-builtin"), std::move(pieces),
                                    devices::mux_supervisor_state());
  for (unsigned i = 1; i <= passes; ++i) {
    supervisor.run_pass();
    const auto route = devices::current_mux_route();
    const auto sentence = devices::mux_supervisor_state().sentence();
    nlohmann::ordered_json line;
    line["pass"] = i;
    line["route"] = std::string(devices::mux_route_word(route.kind));
    line["port"] = route.kind == devices::MuxRoute::Kind::BuiltIn
                       ? nlohmann::ordered_json(route.port)
                       : nlohmann::ordered_json(nullptr);
    line["sentence"] =
        sentence ? nlohmann::ordered_json(*sentence) : nlohmann::ordered_json(nullptr);
    probe::print_json(line);
    if (i == passes) break;
    if (!until_input_closes) {
      std::this_thread::sleep_for(devices::kSupervisorPause);
    } else if (input_closes_within(devices::kSupervisorPause)) {
      break;
    }
  }
  // The supervisor stops its sidecar as it goes.
  return nullptr;
}

// ---- the check-up ----

// The check-up's options after parsing.
struct CheckupOptions {
  unsigned passes = 1;
  bool active = false;
  bool crashes = false;
  std::optional<std::string> base;
  std::optional<std::string> apple_url;
  std::vector<std::pair<std::string, std::uint16_t>> fallbacks;
  std::string ca_pem;
  std::optional<std::filesystem::path> data_dir;
};

json::Json or_null_text(const std::optional<std::string>& t) {
  return t ? json::Json(*t) : json::Json(nullptr);
}

// What one pass left: the phones it worked on, every stored record, the
// probes, the Apple ID check and the one problem the window would show.
json::Json checkup_line(state::AppState& state, unsigned pass, bool changed,
                        const std::vector<std::string>& worked) {
  json::Json line;
  line["pass"] = pass;
  line["changed"] = changed;
  line["worked"] = worked;
  json::Json phones = json::Json::object();
  for (const auto& [udid, d] : state.checkup.details.get()) {
    json::Json apps = json::Json::array();
    for (const auto& a : d.ownApps) {
      apps.push_back({{"bundle_id", a.bundleId},
                      {"version", or_null_text(a.version)},
                      {"executable", or_null_text(a.executable)}});
    }
    json::Json on_phone = json::Json::object();
    for (const auto& [id, on] : d.onPhone) on_phone[id] = on;
    phones[udid] = {
        {"storage", d.freeStorageMb ? json::Json(*d.freeStorageMb) : json::Json(nullptr)},
        {"apps", std::move(apps)},
        {"on_phone", std::move(on_phone)}};
  }
  line["phones"] = std::move(phones);
  const auto probes = devices::probe_results();
  line["probes"] = {{"checked", probes.checked_at.has_value()},
                    {"internet", probes.internet},
                    {"apple", probes.apple},
                    {"tolvo", probes.tolvo}};
  const auto apple = state::apple_check(state);
  json::Json app_ids = nullptr;
  if (apple.app_ids) {
    app_ids = {{"left", apple.app_ids->left ? json::Json(*apple.app_ids->left) : json::Json()},
               {"max", apple.app_ids->max ? json::Json(*apple.app_ids->max) : json::Json()},
               {"identifiers", apple.app_ids->identifiers},
               {"next_expiry", utc_text(apple.app_ids->next_expiry)}};
  }
  line["apple"] = {
      {"checked", apple.checked_at.has_value()},
      {"tier", apple.tier ? json::Json(std::string(signin::to_string(*apple.tier))) : json::Json()},
      {"certificate_ok", apple.certificate_ok ? json::Json(*apple.certificate_ok) : json::Json()},
      {"app_ids", std::move(app_ids)}};
  const auto problem = state::current_problem(state);
  line["problem"] = problem ? state::serialize_problem(*problem) : json::Json(nullptr);
  return line;
}

struct PassDone {
  bool changed = false;
  std::vector<std::string> worked;
};

// One pass; an active one comes after a look at the window, which nudges the
// check-up and reads the phone list.
asio::awaitable<PassDone> checkup_pass(std::shared_ptr<state::AppState> state, bool active,
                                       bool crashes) {
  if (active) {
    devices::nudge_doctor(*state);
    auto list = co_await state::read_phones(*state);
    (void)list;
  }
  if (crashes) devices::request_crash_reports(*state);
  PassDone done;
  done.changed = co_await devices::doctor_pass(*state, &done.worked);
  co_return done;
}

Result<nlohmann::json> run_checkup(const CheckupOptions& o) {
  // Before the runtime, so that it goes after every thread of the run.
  auto folder = ZV_TRY(tools::DataFolder::open(o.data_dir, "phone-probe"));
  choose_route();
  Runtime runtime;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto subsystems = app::built_subsystems(secrets);
  auto state = state::load_state(folder.path(), runtime.executor(), secrets);
  if (subsystems.fill_state_hooks) subsystems.fill_state_hooks(state, runtime);
  state->hooks.with([&](state::StateHooks& h) {
    if (o.base) h.api_base = [base = *o.base] { return base; };
    if (!o.ca_pem.empty()) {
      h.http_client = [executor = state->executor, ca = o.ca_pem] {
        return service::http_client(executor, ca);
      };
    }
  });
  state->checkup.probe_targets.with([&](devices::ProbeTargets& t) {
    if (o.apple_url) t.apple_url = *o.apple_url;
    if (!o.fallbacks.empty()) t.fallbacks = o.fallbacks;
  });
  for (unsigned i = 1; i <= o.passes; ++i) {
    auto done = asio::co_spawn(own_strand(runtime.executor()),
                               checkup_pass(state, o.active, o.crashes), asio::use_future)
                    .get();
    probe::print_json(checkup_line(*state, i, done.changed, done.worked));
  }
  runtime.stop();
  runtime.join();
  return nullptr;
}

Result<CheckupOptions> checkup_options(const probe::Args& args) {
  CheckupOptions o;
  if (const auto v = args.get("--passes")) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), o.passes);
    if (ec != std::errc() || end != v->data() + v->size() || o.passes == 0 || o.passes > 1000)
      return probe::bad_usage("--passes takes a number from 1 to 1000");
  }
  o.active = args.has("--active");
  o.crashes = args.has("--crashes");
  o.base = args.get(probe::kBase.name);
  o.apple_url = args.get("--apple-url");
  for (const auto& text : args.all("--fallback")) {
    // HOST:PORT, the host of an IPv6 address in brackets.
    const auto colon = text.rfind(':');
    std::uint16_t port = 0;
    const char* begin = colon == std::string::npos ? nullptr : text.data() + colon + 1;
    const char* end = text.data() + text.size();
    auto parsed = begin ? std::from_chars(begin, end, port) : std::from_chars_result{};
    std::string host = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (!begin || parsed.ec != std::errc() || parsed.ptr != end || port == 0 || host.empty())
      return probe::bad_usage("--fallback takes HOST:PORT, not " + text);
    o.fallbacks.emplace_back(std::move(host), port);
  }
  if (const auto ca = args.get(probe::kCa.name)) {
    std::ifstream in(*ca, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return probe::bad_usage("could not read " + *ca);
    o.ca_pem = pem.str();
  }
  if (const auto dir = args.get(probe::kDataDir.name)) o.data_dir = *dir;
  return o;
}

constexpr std::string_view kUsage =
    "usage: phone-probe list\n"
    "       phone-probe pair UDID\n"
    "       phone-probe value UDID KEY [--domain DOMAIN]\n"
    "       phone-probe upload UDID LOCAL_DIR REMOTE_DIR\n"
    "       phone-probe install UDID REMOTE_PATH\n"
    "       phone-probe apps UDID\n"
    "       phone-probe phones [--passes N] [--data-dir DIR]\n"
    "       phone-probe find UDID\n"
    "       phone-probe trust UDID\n"
    "       phone-probe details UDID [--crashes] [--wifi-address ADDRESS]\n"
    "       phone-probe profile-expiry APP_DIR\n"
    "       phone-probe open UDID [--wifi-address ADDRESS]\n"
    "       phone-probe supervise --data-dir DIR [--sidecar-dir DIR] [--passes N]\n"
    "                             [--until-input-closes] [--no-builtin]\n"
    "                             [--system-mux ADDRESS] [--ports FIRST-LAST]\n"
    "       phone-probe usb [--sysfs DIR]\n"
    "       phone-probe checkup [--passes N] [--active] [--crashes] [--base URL] [--apple-url "
    "URL]\n"
    "                           [--fallback HOST:PORT]... [--ca PEM] [--data-dir DIR]\n"
    "       phone-probe heartbeat UDID --wifi-address ADDRESS --seconds S\n";

constexpr probe::Option kOptions[] = {{"--domain", "DOMAIN"},
                                      {"--passes", "N"},
                                      probe::kDataDir,
                                      {"--wifi-address", "ADDRESS"},
                                      {"--crashes"},
                                      {"--sidecar-dir", "DIR"},
                                      {"--no-builtin"},
                                      {"--until-input-closes"},
                                      {"--system-mux", "ADDRESS"},
                                      {"--ports", "FIRST-LAST"},
                                      {"--sysfs", "DIR"},
                                      {"--seconds", "S"},
                                      {"--active"},
                                      probe::kBase,
                                      {"--apple-url", "URL"},
                                      {"--fallback", "HOST:PORT", true},
                                      probe::kCa};

Result<nlohmann::json> run(const probe::Args& args) {
  const auto& words = args.positional();
  const std::string& command = words[0];
  const std::size_t n = words.size();
  const MuxAddress address = mux_address_from_env();
  if (args.has("--domain") && command != "value") {
    return probe::bad_usage("--domain is only for value");
  }
  if ((args.has("--passes") || args.has(probe::kDataDir.name)) && command != "phones" &&
      command != "supervise" && command != "checkup") {
    return probe::bad_usage("--passes and --data-dir are only for phones, supervise and checkup");
  }
  for (const char* option : {"--active", "--base", "--apple-url", "--fallback", "--ca"}) {
    if (args.has(option) && command != "checkup")
      return probe::bad_usage(std::string(option) + " is only for checkup");
  }
  for (const char* option :
       {"--sidecar-dir", "--no-builtin", "--until-input-closes", "--system-mux", "--ports"}) {
    if (args.has(option) && command != "supervise")
      return probe::bad_usage(std::string(option) + " is only for supervise");
  }
  if (args.has("--sysfs") && command != "usb") return probe::bad_usage("--sysfs is only for usb");
  if (args.has("--seconds") && command != "heartbeat") {
    return probe::bad_usage("--seconds is only for heartbeat");
  }
  if (args.has("--wifi-address") && command != "open" && command != "details" &&
      command != "heartbeat") {
    return probe::bad_usage("--wifi-address is only for open, details and heartbeat");
  }
  if (args.has("--crashes") && command != "details" && command != "checkup") {
    return probe::bad_usage("--crashes is only for details and checkup");
  }
  std::optional<asio::ip::address> wifi;
  if (const auto text = args.get("--wifi-address")) {
    boost::system::error_code ec;
    wifi = asio::ip::make_address(*text, ec);
    if (ec) return probe::bad_usage("not an IP address: " + *text);
  }
  if (command == "list" && n == 1) return probe::run_async(list_phones(address));
  if (command == "pair" && n == 2) return probe::run_async(pair_phone(address, words[1]));
  if (command == "value" && n == 3) {
    return probe::run_async(read_value(address, words[1], words[2], args.get("--domain")));
  }
  if (command == "upload" && n == 4) {
    return probe::run_async(upload(address, words[1], words[2], words[3]));
  }
  if (command == "install" && n == 3) {
    return probe::run_async(install_app(address, words[1], words[2]));
  }
  if (command == "apps" && n == 2) return probe::run_async(list_apps(address, words[1]));
  if (command == "find" && n == 2) {
    choose_route();
    return probe::run_async(find(words[1]));
  }
  if (command == "trust" && n == 2) {
    choose_route();
    return probe::run_async(trust_phone(words[1]));
  }
  if (command == "open" && n == 2) {
    choose_route();
    return probe::run_async(open_phone(words[1], wifi));
  }
  if (command == "heartbeat" && n == 2) {
    if (!wifi) return probe::bad_usage("heartbeat needs --wifi-address");
    unsigned seconds = 0;
    const auto v = args.get("--seconds");
    if (!v) return probe::bad_usage("heartbeat needs --seconds");
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    if (ec != std::errc() || end != v->data() + v->size() || seconds > 3600)
      return probe::bad_usage("--seconds takes a number from 0 to 3600");
    return run_heartbeat(words[1], *wifi, std::chrono::seconds(seconds));
  }
  if (command == "details" && n == 2) return run_details(words[1], args.has("--crashes"), wifi);
  if (command == "profile-expiry" && n == 2) {
    // A missing expiry prints null, unlike a body's null result.
    probe::print_json(utc_text(devices::read_profile_expiry(words[1])));
    return nullptr;
  }
  if (command == "phones" && n == 1) {
    unsigned passes = 1;
    if (const auto v = args.get("--passes")) {
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), passes);
      if (ec != std::errc() || end != v->data() + v->size() || passes == 0 || passes > 1000)
        return probe::bad_usage("--passes takes a number from 1 to 1000");
    }
    const auto dir = args.get(probe::kDataDir.name);
    return run_phones(passes, dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
  }
  if (command == "supervise" && n == 1) return run_supervise(args);
  if (command == "checkup" && n == 1) return run_checkup(ZV_TRY(checkup_options(args)));
  if (command == "usb" && n == 1) {
    if (const auto dir = args.get("--sysfs")) devices::set_usb_sysfs_root(*dir);
    return state::serialize_usb_report(devices::detect_usb());
  }
  return probe::bad_usage("unknown command or wrong arguments: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 4, run, error_text);
}
