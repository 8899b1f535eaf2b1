/*
 * Works out which private IPv4 networks this computer is on and what its Wi-Fi is called. The
 * network list comes from the platform's interfaces, filtered by range, prefix length and name,
 * with the outgoing address deciding the order. The Wi-Fi name comes from nmcli: read_wifi_name
 * answers from a locked cache while the entry is fresh, else runs the program under a time limit,
 * parses its output, cleans the name and stores the result. cached_wifi_name reads that same cache
 * without refreshing it.
 */
#include "network/network.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"
#include "base/unicode_text.hpp"
#include "platform/child_process.hpp"
#include "platform/child_wait.hpp"

namespace zovazizor::network {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

bool is_private_v4(const ip::address_v4& a) {
  // The mask keeps the top four bits of the second byte, the part a /12 fixes there: 172.31 gives
  // 31 & 0xF0 = 16 and matches, 172.32 gives 32 and does not.
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool in_network(const LocalNetwork& n, const ip::address_v4& a) {
  // Length 0 has to leave here: the mask below would shift a 32-bit value by 32, which is
  // undefined. For /24 the shift gives 256, less 1 is 255, and the complement is 0xFFFFFF00.
  if (n.prefix_length == 0) return true;
  const std::uint32_t mask =
      n.prefix_length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - n.prefix_length)) - 1u);
  return (n.address.to_uint() & mask) == (a.to_uint() & mask);
}

std::string interface_name_key(std::string_view name) {
  // The cast matters: std::isspace is undefined for a negative char, which a byte of a non-ASCII
  // name can be.
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  return text::ascii_lower(name);
}

bool is_virtual_interface(std::string_view name) {
  const std::string lower = interface_name_key(name);
  // After the names other systems give: Linux bridges of containers and
  // virtual machines, their guests' ends, overlay and tunnel devices.
  static constexpr std::array<std::string_view, 36> kPrefixes = {
      "utun",  "tun",     "tap",     "wg",      "zt",      "ppp",    "ipsec", "bridge", "awdl",
      "llw",   "anpi",    "vboxnet", "vmnet",   "veth",    "docker", "br-",   "virbr",  "lxcbr",
      "lxdbr", "incusbr", "podman",  "cni",     "flannel", "cilium", "cali",  "vxlan",  "weave",
      "kube-", "vnet",    "macvtap", "macvlan", "ipvlan",  "dummy",  "gre",   "ip6tnl", "sit"};
  // Matched anywhere in the name, while the list above counts only at its start, so "neptune0" is
  // not taken for a "tun" device. Entries must be lower case, and the declared sizes must equal
  // the number of entries: a spare slot would be an empty view, which matches every name.
  static constexpr std::array<std::string_view, 17> kParts = {
      "virtual",   "vethernet", "vmware",    "hyper-v",  "wsl",     "vpn",
      "tailscale", "zerotier",  "wireguard", "nordlynx", "openvpn", "loopback",
      "npcap",     "bluetooth", "parallels", "teredo",   "isatap"};
  for (auto p : kPrefixes)
    if (lower.starts_with(p)) return true;
  for (auto p : kParts)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::vector<LocalNetwork> local_ipv4_networks(const platform::NetworkInterfaces& interfaces) {
  std::optional<ip::address_v4> primary;
  if (auto p = interfaces.primary_address(); p && p->is_v4()) {
    const auto v4 = p->to_v4();
    const auto b = v4.to_bytes();
    // A link-local 169.254 address is let through here but not in the loop below, so it can only
    // surface as the /24 fallback.
    if (is_private_v4(v4) || (b[0] == 169 && b[1] == 254)) primary = v4;
  }
  std::vector<LocalNetwork> out;
  for (const auto& e : interfaces.addresses()) {
    if (!e.address.is_v4() || !e.up || e.point_to_point) continue;
    const auto v4 = e.address.to_v4();
    if (!is_private_v4(v4) || e.prefix_length < 8 || e.prefix_length > 30) continue;
    if (is_virtual_interface(e.name)) continue;
    out.push_back({v4, e.prefix_length});
  }
  std::stable_partition(out.begin(), out.end(),
                        [&](const LocalNetwork& n) { return primary && n.address == *primary; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() && primary) out.push_back({*primary, 24});
  return out;
}

namespace {

bool is_control(std::string_view ch) {
  if (ch.size() == 1) {
    const auto c = static_cast<unsigned char>(ch[0]);
    return c < 0x20 || c == 0x7F;
  }
  // U+0080 to U+009F: C2 80 to C2 9F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 &&
         static_cast<unsigned char>(ch[1]) >= 0x80 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

WifiNameCache& process_cache() {
  static WifiNameCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> wifi_name_value(std::string_view raw) {
  std::string kept;
  // Control characters go before the cut, so they do not use up the 64; the placeholders are
  // compared after it, on the cleaned text.
  for (auto ch : text::split_chars(text::trim(raw)))
    if (!is_control(ch)) kept += ch;
  std::string value(text::first_chars(kept, 64));
  if (value.empty() || text::ascii_iequal(value, "<redacted>") ||
      text::ascii_iequal(value, "<hidden>"))
    return std::nullopt;
  return value;
}

std::optional<std::string> parse_nmcli_wifi_name(std::string_view output) {
  const std::string text = text::replace_invalid_utf8(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // Terse fields: "IN-USE:SSID", a ":" or "\" inside a value escaped with "\".
    std::vector<std::string> fields(1);
    // Only the first unescaped colon splits; later ones stay in the name. "*:Home\:5G" becomes "*"
    // and "Home:5G", and a line without a colon leaves one field and is skipped.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        fields.back() += line[++i];
      } else if (line[i] == ':' && fields.size() == 1) {
        fields.emplace_back();
      } else {
        fields.back() += line[i];
      }
    }
    if (fields.size() != 2 || fields[0] != "*") continue;
    if (auto name = wifi_name_value(fields[1])) return name;
    if (end == text.size()) break;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string>> with_reach_timeout(const std::filesystem::path& program,
                                                        std::vector<std::string> args,
                                                        Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  platform::SpawnOptions spawn_options;
  spawn_options.die_with_parent = true;  // its own process group, killed as one
  auto child = platform::spawn_process(program, args, spawn_options);
  if (!child) co_return std::unexpected(std::move(child.error()));
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor,
                                        child->release_output());
  std::string collected;
  // Start to exit: the output up to its end, then the child's exit.
  auto collect = [&]() -> asio::awaitable<Result<std::optional<int>>> {
    std::array<char, 4096> buffer;
    for (;;) {
      // Reading goes on past the cap with the surplus dropped: a child whose pipe is no longer
      // drained could block on writing and never exit. End of file arrives as an error code, which
      // ends the loop.
      auto [ec, n] = co_await output.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (n > 0 && collected.size() < kChildOutputCap)
        collected.append(buffer.data(), std::min(n, kChildOutputCap - collected.size()));
      if (ec) break;
    }
    co_return co_await platform::async_wait(*child);
  };
  // collect borrows the child, the stream and the string from this frame. The race returns only
  // after the cancelled loser has finished, so they can be used again below.
  auto outcome = co_await (collect() || clock.sleep_for(kReachCommandLimit));
  if (outcome.index() != 0) {
    // The whole group: a shell script's own children go with it.
    (void)child->kill_group(SIGKILL);
    auto reaped = co_await platform::async_wait(*child);
    if (!reaped) (void)child->wait();  // killed: a short blocking reap
    co_return fail(TimeoutError{"the command took too long"});
  }
  // What can fail here is the waiting itself. The exit status is not looked at, so a program that
  // exits with an error still has its output returned.
  auto ended = std::get<0>(std::move(outcome));
  if (!ended) {
    (void)child->kill_group(SIGKILL);
    (void)child->wait();
    co_return std::unexpected(std::move(ended.error()));
  }
  co_return collected;
}

WifiNameCache& wifi_name_cache() {
  return process_cache();
}

asio::awaitable<std::optional<std::string>> read_wifi_name(Clock& clock, WifiNameCache& cache) {
  const MonoTime now = clock.steady_now();
  // Two layers of optional: the outer says whether the cache may answer, the inner is the name,
  // which can be none. A fresh "no name" is thus a hit, and a failed read is not repeated for 30
  // seconds.
  auto fresh = cache.with([&](WifiNameRead& r) -> std::optional<std::optional<std::string>> {
    if (r.at && now - *r.at < kWifiNameFresh) return r.name;
    return std::nullopt;
  });
  if (fresh) co_return *fresh;
  std::optional<std::string> name;
  if (auto nmcli = platform::find_on_path("nmcli")) {
    std::vector<std::string> args = {"-t",   "-f",   "IN-USE,SSID", "device",
                                     "wifi", "list", "--rescan",    "no"};
    auto output = co_await with_reach_timeout(*nmcli, std::move(args), clock);
    if (output) name = parse_nmcli_wifi_name(*output);
  }
  // Read again because the command may have taken seconds; the age counts from when the answer was
  // in hand.
  const MonoTime stored = clock.steady_now();
  cache.with([&](WifiNameRead& r) {
    r.at = stored;
    r.name = name;
  });
  co_return name;
}

std::optional<std::string> cached_wifi_name(WifiNameCache& cache) {
  return cache.with([](const WifiNameRead& r) { return r.name; });
}

}  // namespace zovazizor::network
