// net-probe: the computer's side of the local network, and reaching a paired
// phone over it.
//
//   net-probe networks
//       one JSON line: the outgoing address, the local private networks and
//       the neighbour table with each row marked admitted or not; no traffic.
//   net-probe reach UDID [--no-arp] [--candidates A,B]
//       the pair record through the multiplexer, the candidates and their
//       probes, then the phone's record or the sentence; --candidates probes
//       only those addresses.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "network/candidates.hpp"
#include "network/network.hpp"
#include "network/reach.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"

namespace zv = zovazizor;
namespace ip = boost::asio::ip;
using nlohmann::json;

namespace {

int usage() {
  std::cerr << "usage: net-probe networks\n"
               "       net-probe reach UDID [--no-arp] [--candidates A,B]\n";
  return 2;
}

int networks() {
  const auto nets = zv::network::local_ipv4_networks();
  json out;
  const auto primary = zv::platform::system_network_interfaces().primary_address();
  out["primary"] = primary ? json(primary->to_string()) : json(nullptr);
  out["networks"] = json::array();
  for (const auto& n : nets)
    out["networks"].push_back(n.address.to_string() + "/" + std::to_string(n.prefix_length));
  out["neighbours"] = json::array();
  for (const auto& a : zv::network::read_arp_table()) {
    bool admitted = nets.empty();
    for (const auto& n : nets)
      admitted = admitted || (zv::network::in_network(n, a.ip) && a.ip != n.address);
    out["neighbours"].push_back({{"ip", a.ip.to_string()}, {"mac", a.mac}, {"admitted", admitted}});
  }
  std::cout << out.dump() << std::endl;
  return 0;
}

int reach(const std::string& udid, bool use_arp, std::optional<std::string> candidates) {
  zv::Runtime runtime(2, 1);
  const auto dir =
      std::filesystem::temp_directory_path() / ("net-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto state = zv::state::load_state(dir, runtime.executor(),
                                     std::make_shared<zv::platform::MemorySecretStore>());
  auto sources = zv::network::default_reach_sources(state->clock);
  if (candidates) {
    std::vector<zv::network::ArpNeighbour> listed;
    std::string rest = *candidates;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      boost::system::error_code ec;
      auto a = ip::make_address_v4(rest.substr(0, comma), ec);
      if (ec) return usage();
      listed.push_back({a, "00:00:00:00:00:00"});
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    sources.arp = [listed] { return listed; };
    sources.networks = [] { return std::vector<zv::network::LocalNetwork>{}; };
    use_arp = true;
  }
  auto done = boost::asio::co_spawn(
      runtime.executor(), zv::network::reach_phone_on_wifi(*state, udid, use_arp, sources),
      boost::asio::use_future);
  auto result = done.get();
  int code = 0;
  if (result) {
    std::cout << json{{"udid", result->udid},
                      {"name", result->name},
                      {"iosVersion", result->iosVersion},
                      {"connection", result->connection}}
                     .dump()
              << std::endl;
  } else {
    std::cerr << zv::network::wifi_reach_message(result.error()) << "\n";
    code = 1;
  }
  runtime.stop();
  runtime.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "networks" && args.size() == 1) return networks();
  if (args[0] == "reach" && args.size() >= 2) {
    bool use_arp = true;
    std::optional<std::string> candidates;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--no-arp") {
        use_arp = false;
      } else if (args[i] == "--candidates" && i + 1 < args.size()) {
        candidates = args[++i];
      } else {
        return usage();
      }
    }
    return reach(args[1], use_arp, candidates);
  }
  return usage();
}
