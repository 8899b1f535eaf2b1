// net-probe: the computer's side of the local network, reaching a paired
// phone over it, and the presence heartbeat.
//
//   net-probe networks
//       one JSON line: the outgoing address, the local private networks, the
//       neighbour table with each row marked admitted or not, the Wi-Fi
//       name, whether a VPN carries the outgoing traffic and the hashed
//       subnets; no traffic.
//   net-probe computer
//       the computer status as the window and the heartbeat report it,
//       without probing (the probe answers stay null).
//   net-probe reach UDID [--no-arp] [--candidates A,B]
//       the pair record through the multiplexer, the candidates and their
//       probes, then the phone's record or the sentence; --candidates probes
//       only those addresses.
//   net-probe heartbeat --base URL --token-file F [--ca PEM] [--short] [--closing]
//       posts one record built from an empty state: its everyMs (null when
//       the answer names none), or the failure's name.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "device/usbmux.hpp"
#include "devices/mux.hpp"
#include "devices/usb_report.hpp"
#include "network/candidates.hpp"
#include "network/computer.hpp"
#include "network/network.hpp"
#include "network/presence.hpp"
#include "network/reach.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/api_client.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"
#include "tools/data_folder.hpp"
#include "tools/probe.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace zovazizor;
using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: net-probe networks | computer |\n"
    "       net-probe reach UDID [--no-arp] [--candidates A,B] |\n"
    "       net-probe heartbeat --base URL --token-file FILE [--ca PEM] [--short] [--closing]\n";

constexpr probe::Option kOwn[] = {
    {"--no-arp"}, {"--candidates", "A,B"}, {"--short"}, {"--closing"}};
constexpr probe::Option kShared[] = {probe::kBase, probe::kCa, probe::kTokenFile};
constexpr auto kOptions = probe::join(kOwn, kShared);

// A reach failure's display text is its sentence.
struct ReachFailed {
  network::WifiReachFailure failure;
};
std::string to_string(const ReachFailed& f) {
  return std::string(network::wifi_reach_message(f.failure));
}

Status only_for(const probe::Args& args, std::string_view option, bool allowed) {
  if (args.has(option) && !allowed)
    return probe::bad_usage(std::string(option) + " does not go with this command");
  return {};
}

json networks() {
  const auto nets = network::local_ipv4_networks();
  json out;
  const auto primary = platform::system_network_interfaces().primary_address();
  out["primary"] = primary ? json(primary->to_string()) : json(nullptr);
  out["networks"] = json::array();
  for (const auto& n : nets)
    out["networks"].push_back(n.address.to_string() + "/" + std::to_string(n.prefix_length));
  out["neighbours"] = json::array();
  for (const auto& a : network::read_arp_table()) {
    bool admitted = nets.empty();
    for (const auto& n : nets)
      admitted = admitted || (network::in_network(n, a.ip) && a.ip != n.address);
    out["neighbours"].push_back({{"ip", a.ip.to_string()}, {"mac", a.mac}, {"admitted", admitted}});
  }
  const auto wifi = probe::run_async(network::read_wifi_name(default_clock()));
  out["wifiName"] = wifi ? json(*wifi) : json(nullptr);
  out["vpn"] = network::vpn_active();
  out["subnets"] = network::hashed_subnets();
  return out;
}

Result<json> computer() {
  asio::io_context io;
  auto dir = ZV_TRY(tools::DataFolder::open(std::nullopt, "net-probe"));
  auto state = state::load_state(dir.path(), io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  state->hooks.with([&](state::StateHooks& h) {
    h.detect_usb = [clock = &state->clock] { return devices::detect_usb(*clock); };
  });
  return state::serialize_computer_status(network::computer_status(*state));
}

Result<json> reach(const std::string& udid, bool use_arp, std::optional<std::string> candidates) {
  // The multiplexer named in the environment, as the other probes take it.
  if (std::getenv(std::string(device::kMuxAddressEnv).c_str()))
    devices::set_mux_route({devices::MuxRoute::Kind::Custom});
  // Before the runtime, so that it goes after every thread of the run.
  auto dir = ZV_TRY(tools::DataFolder::open(std::nullopt, "net-probe"));
  Runtime runtime(2, 1);
  auto state = state::load_state(dir.path(), runtime.executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  auto sources = network::default_reach_sources(state->clock);
  if (candidates) {
    std::vector<network::ArpNeighbour> listed;
    std::string rest = *candidates;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      boost::system::error_code ec;
      auto a = ip::make_address_v4(rest.substr(0, comma), ec);
      if (ec) return probe::bad_usage("not an IPv4 address: " + rest.substr(0, comma));
      listed.push_back({a, "00:00:00:00:00:00"});
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    sources.arp = [listed] { return listed; };
    sources.networks = [] { return std::vector<network::LocalNetwork>{}; };
    use_arp = true;
  }
  auto done = asio::co_spawn(own_strand(runtime.executor()),
                             network::reach_phone_on_wifi(*state, udid, use_arp, sources),
                             asio::use_future);
  auto result = done.get();
  runtime.stop();
  runtime.join();
  if (!result) return std::unexpected(ErrorChain::of(ReachFailed{result.error()}));
  return json{{"udid", result->udid},
              {"name", result->name},
              {"iosVersion", result->iosVersion},
              {"connection", result->connection}};
}

Result<json> heartbeat(const probe::Common& common, bool short_form, bool closing) {
  if (!common.base || !common.token_file)
    return probe::bad_usage("heartbeat takes --base URL and --token-file FILE");
  std::string ca_pem;
  if (common.ca) ca_pem = ZV_TRY_CTX(read_file(*common.ca), "cannot read " + *common.ca);
  std::string token = ZV_TRY_CTX(read_file(*common.token_file), "cannot read the token file");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return fail_msg("no device token");

  asio::io_context io;
  auto dir = ZV_TRY(tools::DataFolder::open(std::nullopt, "net-probe"));
  auto state = state::load_state(dir.path(), io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>());
  auto client = service::http_client(io.get_executor(), ca_pem);
  if (!client) return fail_msg("cannot build the web service's client");
  service::Api api{.client = std::move(*client)};
  api.base = [b = *common.base] { return b; };
  network::Presence record = network::presence_snapshot(*state, std::nullopt);
  if (closing) record.closing = true;
  auto sent =
      asio::co_spawn(io, network::send_presence(api, token, record, short_form), asio::use_future);
  io.run();
  auto outcome = sent.get();
  if (!outcome) return fail_msg(service::to_string(outcome.error()));
  return json{{"everyMs", outcome->everyMs ? json(*outcome->everyMs) : json(nullptr)}};
}

Result<json> run(const probe::Args& args) {
  const probe::Common common = probe::common(args);
  const auto& words = args.positional();
  const std::string& command = words[0];
  ZV_TRY(only_for(args, "--no-arp", command == "reach"));
  ZV_TRY(only_for(args, "--candidates", command == "reach"));
  for (auto option : {"--short", "--closing", "--base", "--ca", "--token-file"})
    ZV_TRY(only_for(args, option, command == "heartbeat"));

  if (command == "networks" && words.size() == 1) return networks();
  if (command == "computer" && words.size() == 1) return computer();
  if (command == "reach" && words.size() == 2)
    return reach(words[1], !args.has("--no-arp"), args.get("--candidates"));
  if (command == "heartbeat" && words.size() == 1)
    return heartbeat(common, args.has("--short"), args.has("--closing"));
  return probe::bad_usage("unknown command or wrong arguments: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 2, run);
}
