/*
 * Builds an ordered list of IP addresses at which a paired phone might be reached. ARP text is
 * parsed into address and MAC pairs, and stored sightings are matched to a pairing record by MAC
 * or by a keyed tag. The final step merges a remembered address, a sighting, the neighbours and an
 * optional subnet sweep, dropping repeats, so position in the list is priority. MACs are compared
 * as plain strings there, which works only because parsing gives them one normal form. The
 * sightings map is shared state and is read only inside its lock.
 */
#include "network/candidates.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::network {

namespace {

namespace ip = boost::asio::ip;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<ip::address_v4> parse_v4(std::string_view text) {
  // Dotted decimal only: four numbers 0-255.
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return std::nullopt;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The counter holds dots, not numbers, so three means four groups; the digits test catches a
  // trailing dot as in "1.2.3.".
  if (parts != 3 || digits == 0) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

// Gives one normal form, lowercase with two digits per group and colons between, so that results
// can be compared with ==. For example "0-1B-C-4-5-6" becomes "00:1b:0c:04:05:06".
std::optional<std::string> parse_mac(std::string_view text) {
  text = trimmed(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last group, which has no separator after it, is pushed
  // too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 6) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    if (p.empty() || p.size() > 2) return std::nullopt;
    for (char c : p)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (!out.empty()) out += ':';
    if (p.size() == 1) out += '0';
    for (char c : p) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Recognises tokens by their form, not their column, so lines with differing layouts parse alike.
// The first IPv4 address and the first MAC win; later ones, such as a netmask, are ignored.
std::optional<ArpNeighbour> parse_arp_line(std::string_view line) {
  std::optional<ip::address_v4> address;
  std::optional<std::string> mac;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    std::string_view token = line.substr(i, j - i);
    i = j;
    while (!token.empty() && (token.front() == '(' || token.front() == ')')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == '(' || token.back() == ')')) token.remove_suffix(1);
    if (token.empty()) continue;
    if (auto v4 = parse_v4(token)) {
      if (!address) address = *v4;
      continue;
    }
    if (!mac) mac = parse_mac(token);
  }
  if (!address || !mac) return std::nullopt;
  // Multicast (224 to 239) and broadcast entries do not stand for a single host, so they are
  // dropped.
  const auto first = address->to_bytes()[0];
  if (*mac == "ff:ff:ff:ff:ff:ff" || (first >= 224 && first <= 239) ||
      *address == ip::address_v4::broadcast())
    return std::nullopt;
  return ArpNeighbour{*address, *mac};
}

std::vector<ArpNeighbour> parse_proc_net_arp(std::string_view text) {
  std::vector<ArpNeighbour> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // The first line is discarded whatever it holds, so text passed in without a header loses its
    // first entry.
    if (header) {
      header = false;
      continue;
    }
    // IP address, HW type, Flags, HW address, Mask, Device.
    std::istringstream fields(line);
    std::string address, type, flags;
    if (!(fields >> address >> type >> flags)) continue;
    unsigned long value = 0;
    try {
      // Base 16 accepts the "0x" prefix; text that is not a number throws, and only that line is
      // skipped.
      value = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    // Without ATF_COM the entry is incomplete: no hardware address yet.
    if (!(value & 0x2)) continue;
    if (auto n = parse_arp_line(line)) out.push_back(*n);
  }
  return out;
}

std::vector<ArpNeighbour> read_arp_table(const std::filesystem::path& path) {
  std::ifstream in(path);
  // A table that can't be opened gives the same empty result as one with no neighbours.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_proc_net_arp(text.str());
}

// Derives a 32-byte key from the host id, computes an HMAC over the identifier and keeps the first
// 8 bytes, the length that find_phone_sighting requires of a decoded tag.
std::array<std::uint8_t, 8> sighting_auth_tag(std::string_view host_id,
                                              std::string_view identifier) {
  std::array<std::uint8_t, 8> tag{};
  auto key = crypto::hkdf_sha512(crypto::bytes_of(host_id), {}, {}, 32);
  if (!key) return tag;
  const auto mac = crypto::hmac_sha256(*key, crypto::bytes_of(identifier));
  std::copy_n(mac.begin(), 8, tag.begin());
  return tag;
}

std::optional<ip::address> find_phone_sighting(Locked<SightingMap>& sightings,
                                               const device::PairingFile& pair_record,
                                               MonoTime now) {
  const std::string_view mac = trimmed(pair_record.wifi_mac_address);
  const std::string& host_id = pair_record.host_id;
  return sightings.with([&](SightingMap& map) -> std::optional<ip::address> {
    for (const auto& [full_name, s] : map) {
      // The age is cut to whole seconds before the comparison. Expired entries are skipped here,
      // not erased.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - s.seen_at) >= kSightingLife)
        continue;
      bool matches = false;
      if (!mac.empty()) {
        std::string_view name = s.instance_name;
        // Without an '@', find returns npos and substr keeps the whole name.
        name = name.substr(0, name.find('@'));
        matches = text::ascii_iequal(name, mac);
      }
      // The tag check is a fallback for when the name didn't match, which avoids deriving a key
      // needlessly.
      if (!matches && !host_id.empty() && s.identifier && !s.auth_tags.empty()) {
        const auto expected = sighting_auth_tag(host_id, *s.identifier);
        for (const auto& tag : s.auth_tags) {
          auto decoded = base64_decode(trimmed(tag));
          if (decoded && decoded->size() == 8 &&
              std::equal(decoded->begin(), decoded->end(), expected.begin())) {
            matches = true;
            break;
          }
        }
      }
      if (!matches) continue;
      // IPv4 is preferred wherever it stands in the list, then IPv6 that isn't link-local. The
      // first matching sighting ends the search, even when it has no usable address.
      for (const auto& a : s.addresses)
        if (a.is_v4()) return a;
      for (const auto& a : s.addresses)
        if (a.is_v6() && !a.to_v6().is_link_local()) return a;
      return std::nullopt;
    }
    return std::nullopt;
  });
}

std::vector<ip::address_v4> sweep_hosts(const std::vector<LocalNetwork>& networks) {
  std::vector<ip::address_v4> out;
  std::size_t generated = 0;
  for (const auto& n : networks) {
    const int prefix = n.prefix_length < 23 ? 22 : n.prefix_length;
    const std::uint32_t size = prefix >= 32 ? 1u : (1u << (32 - prefix));
    const std::uint32_t base = n.address.to_uint() & ~(size - 1u);
    const std::uint32_t own = n.address.to_uint();
    std::vector<std::uint32_t> same24, others;
    // Leaves out the network and broadcast addresses, so a /31 or /32 yields nothing.
    for (std::uint32_t h = base + 1; size >= 2 && h < base + size - 1; ++h) {
      if (h == own) continue;
      ((h >> 8) == (own >> 8) ? same24 : others).push_back(h);
    }
    const std::size_t count = same24.size() + others.size();
    // The budget is shared by all networks in order, so earlier ones can use it up. Hosts in our
    // own /24 are taken first and are the last to be cut.
    const std::size_t room = generated >= kSweepBudget ? 0 : kSweepBudget - generated;
    std::size_t taken = 0;
    for (auto* group : {&same24, &others})
      for (auto h : *group)
        if (taken < room) {
          out.emplace_back(h);
          ++taken;
        }
    generated += count;
  }
  return out;
}

// Sources are added from most to least specific. The remembered address and the sighting skip the
// network filter that neighbours must pass.
std::vector<ip::address> collect_candidates(const std::optional<ip::address>& remembered,
                                            const std::optional<ip::address>& sighting,
                                            const std::vector<ArpNeighbour>& neighbours,
                                            const std::optional<std::string>& pair_mac,
                                            const std::vector<LocalNetwork>& networks, bool sweep) {
  std::vector<ip::address> out;
  auto add = [&out](const ip::address& a) {
    // A repeated address keeps its earlier, higher place, so the second pass over the neighbours
    // can't demote a MAC match.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  auto admitted = [&networks](const ip::address_v4& a) {
    // With no known networks there is nothing to filter by, so every neighbour is accepted.
    if (networks.empty()) return true;
    return std::ranges::any_of(
        networks, [&](const LocalNetwork& n) { return in_network(n, a) && a != n.address; });
  };
  if (remembered) add(*remembered);
  if (sighting) add(*sighting);
  if (pair_mac)
    for (const auto& n : neighbours)
      if (n.mac == *pair_mac && admitted(n.ip)) add(n.ip);
  for (const auto& n : neighbours)
    if (admitted(n.ip)) add(n.ip);
  if (sweep && !networks.empty())
    for (const auto& h : sweep_hosts(networks)) add(h);
  return out;
}

}  // namespace zovazizor::network
