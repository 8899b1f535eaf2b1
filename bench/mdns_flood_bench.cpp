// The embedded mDNS responder under a flood from the LAN, as the program runs
// it where no system daemon answers: announcing the computer and browsing
// for phones on one end of a veth pair, while a neighbour at the other end
// (a namespace of its own) multicasts crafted responses: TXT records of
// 1-byte strings in 64 KB datagrams, 9,000-byte datagrams of them (the most
// an mDNS packet may be), and datagrams of 500 address records. Then a
// phone announces itself there. Prints one JSON line per flood with the
// process's resident peak before and after it, and whether the phone was
// then found.
//
// Runs inside a user and network namespace of its own (nothing reaches the
// machine's network); each flood is bounded in datagrams and each wait in
// time. Run it from a release build: bench-mdns-flood [--datagrams N].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.hpp"
#include "fakes/mdns_flood.hpp"
#include "fakes/netns.hpp"
#include "network/mdns.hpp"
#include "network/wifi.hpp"

using namespace zovazizor;

namespace {

double mb(unsigned long long bytes) {
  return static_cast<double>(bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  heap::share_one_arena();
  int datagrams = 300;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--datagrams") == 0 && i + 1 < argc) datagrams = std::atoi(argv[++i]);
  datagrams = std::clamp(datagrams, 1, 5000);
  if (!fakes::reexec_in_netns(argv, 900)) {
    std::fprintf(stderr, "no network namespace could be made (unshare -rnm)\n");
    return 1;
  }
  fakes::NetnsThread peer;
  if (!peer.ok() || fakes::sh("ip link add zv0 type veth peer name zv1") != 0 ||
      fakes::sh("ip link set zv0 addrgenmode none && ip addr add 10.76.0.1/24 dev zv0 && "
                "ip link set zv0 up") != 0 ||
      fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())) != 0 || peer.run([] {
        return fakes::sh(
            "ip link set lo up && ip link set zv1 addrgenmode none && "
            "ip addr add 10.76.0.2/24 dev zv1 && ip link set zv1 up");
      }) != 0) {
    std::fprintf(stderr, "the veth pair could not be made\n");
    return 1;
  }

  auto computer = network::make_embedded_avahi_daemon("tolvo-companion-1a2b3c4d");
  if (!computer) {
    std::fprintf(stderr, "%s\n", computer.error().one_line().c_str());
    return 1;
  }
  const network::MdnsService own{.type = "_tolvo-zovazizor._tcp",
                                 .instance = "Tolvo Zovazedez 1a2b3c4d",
                                 .host = "tolvo-companion-1a2b3c4d.local.",
                                 .port = 40001,
                                 .txt = {{"id", "1a2b3c4d-0000"}, {"v", "1"}}};
  std::mutex m;
  std::map<std::string, int> phones;
  if (!(*computer)->register_service(own) ||
      !(*computer)->browse(network::kPhoneServiceType, [&](const network::BrowseEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == network::BrowseEvent::Kind::Resolved) ++phones[e.instance];
      })) {
    std::fprintf(stderr, "the responder did not announce or browse\n");
    return 1;
  }
  auto flooder = peer.run([] { return std::make_unique<fakes::MdnsFlooder>("10.76.0.2"); });
  if (!flooder->ok()) return 1;

  struct Flood {
    const char* name;
    std::function<std::string(int)> datagram;
  };
  const std::vector<Flood> floods = {
      {"txt-64k", [](int n) { return fakes::mdns_txt_of_tiny_strings(n, 65'000); }},
      {"txt-9000", [](int n) { return fakes::mdns_txt_of_tiny_strings(100'000 + n, 8'972); }},
      {"addresses", [](int n) { return fakes::mdns_many_addresses(n, 500); }},
  };
  for (const auto& flood : floods) {
    const auto before = heap::resident();
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // A few at a time, so the whole flood is never held here.
    for (int n = 0; n < datagrams; n += 10) {
      std::vector<std::string> some;
      for (int k = n; k < std::min(datagrams, n + 10); ++k) some.push_back(flood.datagram(k));
      sent += flooder->send(some);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto after = heap::resident();
    std::printf(
        "{\"flood\":\"%s\",\"datagrams\":%zu,\"seconds\":%.1f,\"peakBeforeMB\":%.1f,"
        "\"peakAfterMB\":%.1f,\"residentAfterMB\":%.1f}\n",
        flood.name, sent, seconds, mb(before.peak), mb(after.peak), mb(after.now));
    std::fflush(stdout);
  }

  const network::MdnsService phone{.type = network::kPhoneServiceType,
                                   .instance = "02:5e:11:22:33:44@fe80::5e:11ff:fe22:3344",
                                   .host = "",
                                   .port = 62078,
                                   .txt = {{"identifier", "3C1A0F2E-77D4-4B1C-9E0A-5F6B7C8D9E0F"}}};
  auto announcer = peer.run([] { return network::make_embedded_avahi_daemon("zv-phone"); });
  if (!announcer || !(*announcer)->register_service(phone)) return 1;
  bool found = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!found && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    found = phones.contains(phone.instance);
  }
  std::printf("{\"phoneFoundAfterTheFloods\":%s,\"peakMB\":%.1f}\n", found ? "true" : "false",
              mb(heap::resident().peak));
  return found ? 0 : 1;
}
