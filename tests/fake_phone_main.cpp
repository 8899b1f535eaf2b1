// fake-phone: a simulated multiplexer with simulated phones, for manual runs
// and for the tool tests. Prints the address in USBMUXD_SOCKET_ADDRESS form
// on the first line of standard output, then serves until standard input
// closes or a SIGINT/SIGTERM arrives.
//
//   fake-phone [--unix PATH] [--phones N] [--network] [--afc-root DIR]
//              [--heartbeat-interval S] [--heartbeat-sleep-after N] [--locked]
//              [--afc-space BYTES] [--drop-afc-at N]... [--stall-afc-at N]
//              [--ios V] [--devmode on|off|none] [--tolvo-app] [--wifi-off]
//              [--storage BYTES] [--profile FILE]... [--app ID:VERSION:EXE]...
//              [--crash NAME]... [--wifi-address ADDR[:PORT]]...
//              [--listing normal|second-lookup|older-version|never|hang]
//              [--keep-installed] [--trust ask] [--unplugged] [--announce]
//
// With --afc-root each phone serves "com.apple.afc" over DIR/UDID and an
// installation proxy that installs from there, and
// "com.apple.crashreportcopymobile" over DIR/UDID.crashes. Every phone serves
// AMFI, the profile service (no profiles installed) and the heartbeat (Marco
// with an interval of S seconds, default 10, for as long as the computer
// answers Polo; with --heartbeat-sleep-after, the phone announces sleep one
// interval after the Nth answer).
//
// The phones run iOS V (default 17.2) and, with --devmode, report Developer
// Mode on or off in a session (none: the value is missing). Every phone
// serves an installation proxy (without --afc-root it only looks apps up);
// --tolvo-app puts the Tolvo app among its user apps. --wifi-off keeps the
// phones' Wi-Fi connections off whatever the computer asks.
//
// Faults: --locked locks every phone (no service starts); --afc-space makes
// the AFC disk full once BYTES are stored; --drop-afc-at drops the AFC
// connection at request N (0 = first, counted over all connections) as a
// pulled cable does: from then on the phone is listed on the network only.
// Given again, each further request named drops the connection too (the
// Wi-Fi link failing as well), the phone's listing unchanged. --stall-afc-at
// makes the phone stop answering at request N, the connection left open.
// Each drop and stall is told on standard error as it happens ("fake-phone:
// AFC dropped at request N", "fake-phone: AFC stalled at request N").
// The last three need --afc-root. While it serves, a line "stall-afc N" on
// standard input makes every phone's file service stall at its Nth request
// from then on (0 = the next), for a run that must stop at a chosen copy;
// answered "ok stall-afc".
// --listing says how the app list shows an app once installed: at once, only from the second
// lookup, with the version it had before, never, or not at all (a lookup is never answered).
//
// --keep-installed (needs --afc-root) copies every app a phone installs, as
// it received it, to DIR/UDID.installed/BUNDLE_ID.
//
// While it serves, a line "apps" on standard input is answered with one line
// "apps JSON": each phone's app list by UDID, each app's text values by
// bundle identifier. When it ends, what the phones refused as malformed is
// printed to standard error as lines "refused: ...".
//
// --wifi-address makes the next phone (in order) also answer as over the
// Wi-Fi: lockdown straight on ADDR, port PORT (default 62078; an IPv6
// address with a port is written [ADDR]:PORT), and the services it starts
// on ports of that address. With --network (or after a cable pull) that
// phone's network entry carries ADDR. Port 62078 is fixed for a real phone's
// lockdown, so outside a network namespace give a loopback address of a
// test's own.
//
// --announce (needs --wifi-address) announces each phone's Wi-Fi face over
// mDNS as a phone does: "_apple-mobdev2._tcp", the instance named after its
// Wi-Fi MAC address ("MAC@..."), port 62078, from an mDNS responder of its
// own on the network the address is on.
//
// The system's multiplexer runs only while a phone is on the cable. With
// --unix, "unplug" on standard input ends the multiplexer's listening and
// removes its socket file (the phones keep answering on their Wi-Fi faces),
// "plug" listens there again; --unplugged starts unplugged. Answered
// "ok unplug" and "ok plug".
//
// The person at the phones answers on standard input too, one line each:
//   trust          taps Trust: every phone trusts this computer and the
//                  multiplexer keeps its pair record, as the system's
//                  multiplexer does once the question is answered
//   devmode on|off turns Developer Mode on or off (as after the restart)
// With --trust ask the phones are plugged in with the Trust question up and
// no pair record: Pair requests are answered "pending" until "trust" comes.
// Without it Pair is accepted at once. Each answer is told on standard error
// ("fake-phone: answered LINE"); when it ends, what the phones and the
// multiplexer found malformed is printed there as "refused: ..." lines too.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "device/pairing_file.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_amfi.hpp"
#include "fakes/fake_heartbeat.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_misagent.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "network/mdns.hpp"
#include "network/wifi.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

// A whole decimal number, nothing else.
std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text) return std::nullopt;
  return v;
}

constexpr std::uint16_t kLockdownPort = 62078;

// The system multiplexer's own identity in the pair records it keeps.
constexpr const char* kMuxHostId = "2D4C6E80-1A3B-4C5D-8E9F-0A1B2C3D4E5F";
constexpr const char* kMuxBuid = "7A3F2C10-8D4E-4B6A-9C1D-2E5F6A7B8C9D";

// "ADDR", "ADDR:PORT" (IPv4) or "[ADDR]:PORT" (IPv6).
std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> wifi_endpoint(std::string text) {
  std::uint16_t port = kLockdownPort;
  std::string host = text;
  const auto colon = text.rfind(':');
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      const auto p = number(rest.c_str() + 1);
      if (!p || *p > 65535) return std::nullopt;
      port = static_cast<std::uint16_t>(*p);
    }
  } else if (colon != std::string::npos && text.find(':') == colon) {
    // One colon: IPv4 with a port (IPv6 has several).
    host = text.substr(0, colon);
    const auto p = number(text.c_str() + colon + 1);
    if (!p || *p > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*p);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return std::pair{address, port};
}

// Each phone's app list by UDID: each app's text values by bundle identifier.
std::string apps_json(const std::vector<std::string>& udids,
                      const std::vector<std::unique_ptr<zovazizor::fakes::FakeInstallProxy>>& all) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t p = 0; p < udids.size() && p < all.size(); ++p) {
    nlohmann::json apps = nlohmann::json::object();
    for (const auto& [id, info] : all[p]->apps()) {
      nlohmann::json fields = nlohmann::json::object();
      if (const auto* d = info.dict())
        for (const auto& [key, value] : *d)
          if (const auto* text = value.string()) fields[key] = *text;
      apps[id] = std::move(fields);
    }
    out[udids[p]] = std::move(apps);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int usage() {
  std::cerr << "usage: fake-phone [--unix PATH] [--phones N] [--network] [--afc-root DIR]\n"
               "                  [--heartbeat-interval S] [--heartbeat-sleep-after N] [--locked]\n"
               "                  [--afc-space BYTES] [--drop-afc-at N]... [--stall-afc-at N]\n"
               "                  [--ios V] [--devmode on|off|none] [--tolvo-app] [--wifi-off]\n"
               "                  [--storage BYTES] [--profile FILE]... [--app ID:VERSION:EXE]...\n"
               "                  [--crash NAME]... [--wifi-address ADDR[:PORT]]...\n"
               "                  [--listing normal|second-lookup|older-version|never|hang]\n"
               "                  [--keep-installed] [--trust ask] [--unplugged] [--announce]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zovazizor::fakes::FakeMux;
  FakeMux::Options options;
  int phones = 1;
  bool network = false;
  std::string afc_root;
  std::int64_t heartbeat_interval = 10;
  std::optional<std::size_t> heartbeat_sleep_after;
  bool locked = false;
  std::optional<std::uint64_t> afc_space;
  std::set<std::uint64_t> drop_afc_at;
  std::optional<std::uint64_t> stall_afc_at;
  std::string ios = "17.2";
  std::optional<bool> devmode;
  bool tolvo_app = false;
  bool wifi_off = false;
  bool keep_installed = false;
  std::optional<std::uint64_t> storage;
  std::vector<std::string> profiles, apps, crash_names;
  using Listing = zovazizor::fakes::FakeInstallProxy::Listing;
  Listing listing = Listing::Normal;
  std::vector<std::pair<boost::asio::ip::address, std::uint16_t>> wifi;
  bool trust_asked = false;
  bool unplugged = false;
  bool announce = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--unix" && i + 1 < argc) {
      options.unix_path = argv[++i];
    } else if (arg == "--phones" && i + 1 < argc) {
      phones = std::atoi(argv[++i]);
      if (phones < 0 || phones > 100) return usage();
    } else if (arg == "--afc-root" && i + 1 < argc) {
      afc_root = argv[++i];
    } else if (arg == "--network") {
      network = true;
    } else if (arg == "--heartbeat-interval" && i + 1 < argc) {
      const auto s = number(argv[++i]);
      if (!s || *s > 86400) return usage();
      heartbeat_interval = static_cast<std::int64_t>(*s);
    } else if (arg == "--heartbeat-sleep-after" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n > 1'000'000) return usage();
      heartbeat_sleep_after = static_cast<std::size_t>(*n);
    } else if (arg == "--locked") {
      locked = true;
    } else if (arg == "--afc-space" && i + 1 < argc) {
      if (!(afc_space = number(argv[++i]))) return usage();
    } else if (arg == "--drop-afc-at" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n) return usage();
      drop_afc_at.insert(*n);
    } else if (arg == "--stall-afc-at" && i + 1 < argc) {
      if (!(stall_afc_at = number(argv[++i]))) return usage();
    } else if (arg == "--ios" && i + 1 < argc) {
      ios = argv[++i];
    } else if (arg == "--devmode" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "on" || v == "off") {
        devmode = v == "on";
      } else if (v != "none") {
        return usage();
      }
    } else if (arg == "--tolvo-app") {
      tolvo_app = true;
    } else if (arg == "--keep-installed") {
      keep_installed = true;
    } else if (arg == "--wifi-off") {
      wifi_off = true;
    } else if (arg == "--storage" && i + 1 < argc) {
      if (!(storage = number(argv[++i]))) return usage();
    } else if (arg == "--profile" && i + 1 < argc) {
      profiles.push_back(argv[++i]);
    } else if (arg == "--app" && i + 1 < argc) {
      apps.push_back(argv[++i]);
    } else if (arg == "--crash" && i + 1 < argc) {
      crash_names.push_back(argv[++i]);
    } else if (arg == "--wifi-address" && i + 1 < argc) {
      const auto endpoint = wifi_endpoint(argv[++i]);
      if (!endpoint) return usage();
      wifi.push_back(*endpoint);
    } else if (arg == "--listing" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "normal") {
        listing = Listing::Normal;
      } else if (v == "second-lookup") {
        listing = Listing::FromSecondLookup;
      } else if (v == "older-version") {
        listing = Listing::OlderVersionKept;
      } else if (v == "never") {
        listing = Listing::Never;
      } else if (v == "hang") {
        listing = Listing::Hang;
      } else {
        return usage();
      }
    } else if (arg == "--unplugged") {
      unplugged = true;
    } else if (arg == "--announce") {
      announce = true;
    } else if (arg == "--trust" && i + 1 < argc) {
      if (std::string(argv[++i]) != "ask") return usage();
      trust_asked = true;
    } else {
      return usage();
    }
  }
  if ((afc_space || !drop_afc_at.empty() || stall_afc_at || !crash_names.empty() ||
       keep_installed) &&
      afc_root.empty())
    return usage();
  if (wifi.size() > static_cast<std::size_t>(phones)) return usage();
  if ((announce && wifi.empty()) || (unplugged && !options.unix_path)) return usage();
  // Profiles as the phone stores them (signed bytes), read once.
  std::vector<zovazizor::plist::Data> profile_bytes;
  for (const auto& file : profiles) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return usage();
    profile_bytes.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
  }
  // Each phone answers lockdown (values, Pair with an accepting Trust dialog,
  // sessions and services) behind the multiplexer.
  std::vector<std::unique_ptr<zovazizor::fakes::FakePhone>> lockdown;
  std::vector<std::unique_ptr<zovazizor::fakes::FakeAfc>> afc;
  std::vector<zovazizor::fakes::FakeAfc*> file_services;  // "com.apple.afc" only
  std::vector<std::unique_ptr<zovazizor::fakes::FakeInstallProxy>> installer;
  std::vector<std::unique_ptr<zovazizor::fakes::FakeAmfi>> amfi;
  std::vector<std::unique_ptr<zovazizor::fakes::FakeMisagent>> misagent;
  std::vector<std::unique_ptr<zovazizor::fakes::FakeHeartbeat>> heartbeat;
  // Declared after the fakes, so its thread (which runs their handlers) stops
  // before they go.
  FakeMux mux(options);
  mux.set_buid(kMuxBuid);
  std::vector<std::string> udids;  // by phone, as `installer`
  std::uint32_t next_id = 1;
  // The phone's entry as the multiplexer lists it over the Wi-Fi (at its
  // --wifi-address when it has one).
  auto network_entry = [&wifi](const std::string& udid, int p, std::uint32_t device_id) {
    std::vector<std::uint8_t> sockaddr;
    const bool on_wifi = static_cast<std::size_t>(p) < wifi.size();
    if (on_wifi && wifi[static_cast<std::size_t>(p)].first.is_v6()) {
      sockaddr = FakeMux::sockaddr_in6_bytes(wifi[static_cast<std::size_t>(p)].first.to_v6());
    } else if (on_wifi) {
      sockaddr = FakeMux::sockaddr_in_bytes(wifi[static_cast<std::size_t>(p)].first.to_v4());
    } else {
      sockaddr = FakeMux::sockaddr_in_bytes(
          boost::asio::ip::make_address_v4("192.168.1." + std::to_string(20 + p)));
    }
    return FakeMux::Phone{.udid = udid,
                          .device_id = device_id,
                          .connection_type = "Network",
                          .network_address = std::move(sockaddr)};
  };
  for (int p = 0; p < phones; ++p) {
    char udid[32];
    std::snprintf(udid, sizeof udid, "00008030-%016lX",
                  0x001A2B3C4D5E6F70ul + static_cast<unsigned long>(p));
    udids.emplace_back(udid);
    const std::uint32_t usb_id = next_id++;
    mux.add_phone({.udid = udid, .device_id = usb_id});
    lockdown.push_back(std::make_unique<zovazizor::fakes::FakePhone>(
        mux, udid, zovazizor::fakes::FakePhone::Options{.product_version = ios}));
    if (devmode) {
      lockdown.back()->set_value("com.apple.security.mac.amfi", "DeveloperModeStatus",
                                 zovazizor::plist::Value(*devmode));
    }
    lockdown.back()->keep_wifi_connections_off(wifi_off);
    lockdown.back()->set_trust_pending(trust_asked);
    if (storage) {
      lockdown.back()->set_value("com.apple.disk_usage", "AmountDataAvailable",
                                 zovazizor::plist::Value(static_cast<std::int64_t>(*storage)));
    }
    amfi.push_back(std::make_unique<zovazizor::fakes::FakeAmfi>());
    lockdown.back()->serve_service("com.apple.amfi.lockdown", amfi.back()->handler(), true);
    misagent.push_back(std::make_unique<zovazizor::fakes::FakeMisagent>());
    for (const auto& bytes : profile_bytes) misagent.back()->add_profile(bytes);
    lockdown.back()->serve_service("com.apple.misagent", misagent.back()->handler(), true);
    heartbeat.push_back(
        std::make_unique<zovazizor::fakes::FakeHeartbeat>(zovazizor::fakes::FakeHeartbeat::Repeat{
            .interval = heartbeat_interval, .sleep_after = heartbeat_sleep_after}));
    lockdown.back()->serve_service("com.apple.mobile.heartbeat", heartbeat.back()->handler(), true);
    lockdown.back()->set_locked(locked);
    if (afc_root.empty()) {
      installer.push_back(std::make_unique<zovazizor::fakes::FakeInstallProxy>(""));
      lockdown.back()->serve_service("com.apple.mobile.installation_proxy",
                                     installer.back()->handler(), true);
    } else {
      const auto root = std::filesystem::path(afc_root) / udid;
      std::filesystem::create_directories(root);
      afc.push_back(std::make_unique<zovazizor::fakes::FakeAfc>(root));
      afc.back()->set_space(afc_space);
      afc.back()->drop_at_requests(drop_afc_at);
      afc.back()->stall_at_request(stall_afc_at);
      // The first drop pulls the cable: only the Wi-Fi entry stays (added now
      // when there was none). Later drops are the Wi-Fi link failing.
      std::optional<FakeMux::Phone> moved;
      if (!network) moved = network_entry(udid, p, usb_id + 1000);
      auto pulled = std::make_shared<std::atomic<bool>>(false);
      afc.back()->on_drop([&mux, usb_id, moved, pulled](std::uint64_t request) {
        std::cerr << "fake-phone: AFC dropped at request " << request << std::endl;
        if (pulled->exchange(true)) return;
        mux.remove_phone(usb_id);
        if (moved) mux.add_phone(*moved);
      });
      afc.back()->on_stall([](std::uint64_t request) {
        std::cerr << "fake-phone: AFC stalled at request " << request << std::endl;
      });
      lockdown.back()->serve_service("com.apple.afc", afc.back()->handler(), false);
      file_services.push_back(afc.back().get());
      installer.push_back(std::make_unique<zovazizor::fakes::FakeInstallProxy>(root));
      if (keep_installed)
        installer.back()->keep_installed(std::filesystem::path(afc_root) /
                                         (std::string(udid) + ".installed"));
      lockdown.back()->serve_service("com.apple.mobile.installation_proxy",
                                     installer.back()->handler(), true);
      const auto crashes = std::filesystem::path(afc_root) / (std::string(udid) + ".crashes");
      std::filesystem::create_directories(crashes);
      for (const auto& name : crash_names) std::ofstream(crashes / name) << "report\n";
      afc.push_back(std::make_unique<zovazizor::fakes::FakeAfc>(crashes));
      lockdown.back()->serve_service("com.apple.crashreportcopymobile", afc.back()->handler(),
                                     false);
    }
    installer.back()->add_app(
        "com.apple.Preferences",
        zovazizor::plist::Dict{{"CFBundleName", "Settings"}, {"ApplicationType", "System"}});
    // ID:VERSION:EXECUTABLE
    for (const auto& app : apps) {
      const auto first = app.find(':');
      const auto second = app.find(':', first == std::string::npos ? first : first + 1);
      if (second == std::string::npos) return usage();
      installer.back()->add_app(
          app.substr(0, first),
          zovazizor::plist::Dict{{"CFBundleIdentifier", app.substr(0, first)},
                                 {"CFBundleVersion", app.substr(first + 1, second - first - 1)},
                                 {"CFBundleExecutable", app.substr(second + 1)},
                                 {"ApplicationType", "User"}});
    }
    if (tolvo_app) {
      installer.back()->add_app(
          "one.tolvo.ios",
          zovazizor::plist::Dict{{"CFBundleName", "Tolvo"}, {"ApplicationType", "User"}});
    }
    installer.back()->set_listing(listing);
    const bool on_wifi = static_cast<std::size_t>(p) < wifi.size();
    if (on_wifi) {
      const auto& [address, port] = wifi[static_cast<std::size_t>(p)];
      boost::system::error_code ec;
      const auto bound = lockdown.back()->serve_direct(address, port, ec);
      if (ec) {
        std::cerr << "fake-phone: cannot serve lockdown on " << address.to_string() << " port "
                  << port << ": " << ec.message() << "\n";
        return 1;
      }
      std::cerr << "fake-phone: " << udid << " answers lockdown on " << address.to_string()
                << " port " << bound << "\n";
    }
    if (network) mux.add_phone(network_entry(udid, p, next_id++));
  }
  // Each Wi-Fi face announced as the phone announces it; the responder lives
  // as long as the phones.
  std::shared_ptr<zovazizor::network::MdnsDaemon> responder;
  if (announce) {
    auto made = zovazizor::network::make_embedded_avahi_daemon("zv-fake-phone");
    if (!made) {
      std::cerr << "fake-phone: no mDNS responder: " << made.error().one_line() << "\n";
      return 1;
    }
    responder = *made;
    for (std::size_t p = 0; p < wifi.size(); ++p) {
      const auto& [address, port] = wifi[p];
      // The MAC address its pair record names (every phone here has the same).
      const std::string mac = zovazizor::fakes::FakePhone::Options{}.wifi_address;
      zovazizor::network::MdnsService face{
          .type = zovazizor::network::kPhoneServiceType,
          .instance = mac + "@fe80::a683:e7ff:fe00:" + std::to_string(1122 + p),
          .host = "",
          .port = port,
          .txt = {}};
      if (auto ok = responder->register_service(face); !ok) {
        std::cerr << "fake-phone: cannot announce " << address.to_string() << ": "
                  << ok.error().one_line() << "\n";
        return 1;
      }
      std::cerr << "fake-phone: " << udids[p] << " announced as " << face.instance << "\n";
    }
  }
  if (unplugged) mux.stop_listening();
  std::cout << mux.address_text() << std::endl;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // The person's answers (see the top of this file); false for another line.
  auto answer = [&](const std::string& line) {
    if (line == "trust") {
      for (auto& phone : lockdown) {
        auto record = phone->make_trusted_pairing(kMuxHostId, kMuxBuid);
        record.udid = phone->udid();
        mux.set_pair_record(phone->udid(),
                            zovazizor::device::pairing_file_to_bytes(std::move(record)).value());
        phone->set_trust_pending(false);
      }
    } else if (line == "unplug" || line == "plug") {
      if (!options.unix_path) return false;
      if (line == "unplug") {
        mux.stop_listening();
      } else {
        mux.listen_again();
      }
      std::cout << "ok " << line << std::endl;
    } else if (line == "devmode on" || line == "devmode off") {
      for (auto& phone : lockdown) {
        phone->set_value("com.apple.security.mac.amfi", "DeveloperModeStatus",
                         zovazizor::plist::Value(line == "devmode on"));
      }
    } else {
      return false;
    }
    std::cerr << "fake-phone: answered " << line << std::endl;
    return true;
  };
  std::string pending;
  while (!g_stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&in, 1, 200);
    if (r > 0) {
      char buf[256];
      const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "apps") {
          std::cout << "apps " << apps_json(udids, installer) << std::endl;
          continue;
        }
        if (answer(line)) continue;
        const auto ahead =
            line.starts_with("stall-afc ") ? number(line.c_str() + 10) : std::nullopt;
        if (!ahead) {
          std::cerr << "fake-phone: unknown command: " << line << "\n";
          std::cout << "error unknown command " << line << std::endl;
          continue;
        }
        for (auto* service : file_services) service->stall_at_request(service->requests() + *ahead);
        std::cout << "ok stall-afc" << std::endl;
      }
      if (pending.size() > 4096) pending.clear();
    }
  }
  for (const auto& i : installer)
    for (const auto& v : i->violations()) std::cerr << "refused: " << v << "\n";
  for (const auto& phone : lockdown)
    for (const auto& v : phone->violations()) std::cerr << "refused: " << v << "\n";
  for (const auto& v : mux.violations()) std::cerr << "refused: " << v << "\n";
  return 0;
}
