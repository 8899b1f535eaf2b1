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
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "device/usbmux.hpp"
#include "devices/mux.hpp"
#include "network/candidates.hpp"
#include "network/network.hpp"
#include "network/reach.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "tools/probe.hpp"

namespace zv = zovazizor;
namespace ip = boost::asio::ip;
using nlohmann::json;

namespace {

constexpr std::string_view kUsage =
    "usage: net-probe networks\n"
    "       net-probe reach UDID [--no-arp] [--candidates A,B]\n";

constexpr zv::probe::Option kOptions[] = {{"--no-arp"}, {"--candidates", "A,B"}};

// A reach failure's display text is its sentence.
struct ReachFailed {
  zv::network::WifiReachFailure failure;
};
std::string to_string(const ReachFailed& f) {
  return std::string(zv::network::wifi_reach_message(f.failure));
}

json networks() {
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
  return out;
}

zv::Result<std::vector<zv::network::ArpNeighbour>> parse_candidates(const std::string& text) {
  std::vector<zv::network::ArpNeighbour> listed;
  std::string rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    boost::system::error_code ec;
    auto a = ip::make_address_v4(rest.substr(0, comma), ec);
    if (ec) return zv::probe::bad_usage("not an IPv4 address: " + rest.substr(0, comma));
    listed.push_back({a, "00:00:00:00:00:00"});
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return listed;
}

zv::Result<json> reach(const std::string& udid, bool use_arp,
                       const std::optional<std::string>& candidates) {
  std::optional<std::vector<zv::network::ArpNeighbour>> listed;
  if (candidates) {
    auto parsed = parse_candidates(*candidates);
    if (!parsed) return std::unexpected(parsed.error());
    listed = std::move(*parsed);
  }
  // The multiplexer named in the environment, as the other probes take it.
  if (std::getenv(std::string(zv::device::kMuxAddressEnv).c_str()))
    zv::devices::set_mux_route({zv::devices::MuxRoute::Kind::Custom});
  zv::Runtime runtime(2, 1);
  const auto dir =
      std::filesystem::temp_directory_path() / ("net-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto state = zv::state::load_state(dir, runtime.executor(),
                                     std::make_shared<zv::platform::MemorySecretStore>());
  auto sources = zv::network::default_reach_sources(state->clock);
  if (listed) {
    sources.arp = [listed = *listed] { return listed; };
    sources.networks = [] { return std::vector<zv::network::LocalNetwork>{}; };
    use_arp = true;
  }
  auto done = boost::asio::co_spawn(
      runtime.executor(), zv::network::reach_phone_on_wifi(*state, udid, use_arp, sources),
      boost::asio::use_future);
  auto result = done.get();
  runtime.stop();
  runtime.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!result) return std::unexpected(zv::ErrorChain::of(ReachFailed{result.error()}));
  return json{{"udid", result->udid},
              {"name", result->name},
              {"iosVersion", result->iosVersion},
              {"connection", result->connection}};
}

zv::Result<json> run(const zv::probe::Args& args) {
  const auto& words = args.positional();
  if (words[0] == "networks" && words.size() == 1) {
    if (args.has("--no-arp") || args.get("--candidates"))
      return zv::probe::bad_usage("networks takes no options");
    return networks();
  }
  if (words[0] == "reach" && words.size() == 2)
    return reach(words[1], !args.has("--no-arp"), args.get("--candidates"));
  return zv::probe::bad_usage("unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  return zv::probe::main(argc, argv, kUsage, kOptions, 1, 2, run);
}
