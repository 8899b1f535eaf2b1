/*
 * Turns the text of a build address into a normalised URL and admits it by scheme and host. The
 * text is split by hand into scheme, authority, path, query and fragment; the host is decoded,
 * converted to ASCII and, when numeric, reduced to four-part IPv4 form; then the pieces are
 * encoded, joined again and parsed by Boost.URL. The host rules run on that parsed result, which
 * is also what the caller receives, so the address judged and the address used are the same. The
 * bundle identifier test is separate and keeps no state either.
 */
#include "install/ipa_url.hpp"

#include <idn2.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/unicode_text.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

namespace {

// The host of the web service's built-in API address.
constexpr std::string_view kApiHost = "api." ZV_TOLVO_SITE_HOST;
constexpr char kHex[] = "0123456789ABCDEF";

using text::ascii_iequal;
using text::ascii_lower;

// The percent-encode sets of the URL standard.
bool c0_set(unsigned char c) {
  // Bytes of a multi-byte UTF-8 character are 0x80 or more, so they fall under the upper bound and
  // are escaped one by one.
  return c < 0x20 || c > 0x7e;
}
bool fragment_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// For http and https the apostrophe is escaped in a query as well.
bool special_query_set(unsigned char c) {
  return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}

// "%" is in none of the sets above, so escapes already in the text pass through unchanged instead
// of being escaped twice. A space (0x20) gives the digits 2 and 0, hence "%20".
template <class Pred>
std::string percent_encode(std::string_view part, Pred in_set) {
  std::string out;
  for (unsigned char c : part) {
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass only: "%2541" becomes "%41" and is not decoded again. A "%" without two hex digits
// after it is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One part of a numeric IPv4 host (decimal, 0x hex or 0 octal); none when
// it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero, as in the URL standard.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tested before the multiplication, so the value cannot wrap round to a small number that
    // would pass the range tests in `parse_ipv4`.
    if (value > (UINT64_MAX - d) / base) return UINT64_MAX;  // far too large either way
    value = value * base + d;
  }
  return value;
}

// A host whose last label is a number is an IPv4 address (or invalid).
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "127.0.0.1." is still numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even where `ipv4_number` finds no number: "08" is not valid octal,
  // yet it must reach `parse_ipv4` and be refused there, not pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// The host of a special URL as the standard serialises it; none when it is
// not a valid host.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto parsed = boost::urls::parse_authority(input);
    if (!parsed || parsed->host_type() != boost::urls::host_type::ipv6) return std::nullopt;
    return "[" + parsed->host_ipv6_address().to_string() + "]";
  }
  // Decoding comes before the IDNA conversion and the character test, so an escaped spelling of a
  // host is judged by what it stands for.
  const std::string decoded = percent_decode(input);
  // A decoded NUL would end the host for the C library below, so that
  // "api.host%00.elsewhere" passed as "api.host".
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  char* ascii = nullptr;
  // Non-transitional processing keeps letters such as "ß" instead of turning them into "ss". The
  // library allocates the result, so it is copied into `host` before it is freed.
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(decoded.c_str()),
                                reinterpret_cast<std::uint8_t**>(&ascii),
                                IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  std::string host = ascii_lower(ascii);
  idn2_free(ascii);
  if (host.empty()) return std::nullopt;
  // Code points a host may not hold (the standard's forbidden domain set).
  for (unsigned char c : host) {
    // Tested after decoding, so "%2F" or "%40" in a host is caught here. Otherwise the "/" or "@"
    // would move the border between host and path or user info when the address is put together
    // and parsed again.
    if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|')
      return std::nullopt;
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// "." and ".." segments resolved as the standard does (also written %2e).
std::string normalise_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // path begins with "/"
  while (true) {
    const auto slash = path.find('/', start);
    const std::string segment(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    const std::string lower = ascii_lower(segment);
    const bool last = slash == std::string_view::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      // At the root there is nothing to remove, so ".." cannot climb above it: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty last segment, so the path keeps its closing
      // slash: "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

// The address parsed and serialised as the URL standard does for the
// special schemes this check admits; none when it does not parse.
std::optional<boost::urls::url> parse_special(std::string_view input, bool& has_credentials) {
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, before
  // anything is split.
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // `rest` and the views cut from it point into `text`, which must stay unchanged from here on.
  // Any run of slashes and backslashes is skipped, even an empty one, so "https:host" and
  // "https:\\host" name the same host.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last "@" is the border, so in "x@y@host" the host is "host". An empty user and password,
  // as in ":@host", do not count as credentials and are dropped. The flag is written only here, so
  // the caller must start it as false.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto sep = userinfo.find(':');
    const auto user = userinfo.substr(0, sep);
    const auto password =
        sep == std::string_view::npos ? std::string_view{} : userinfo.substr(sep + 1);
    has_credentials = !user.empty() || !password.empty();
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // one.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  std::optional<std::uint16_t> port;
  // An empty port, as in "host:", means the default one.
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + std::uint32_t(c - '0');
      // Tested after each digit, so a long run of digits is refused before `value` can overflow.
      if (value > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = scheme == "https" ? 443 : 80;
    if (value != default_port) port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = rest;
  std::string_view query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment is cut off before the query is looked for, because a "?" after the "#" is part of
  // the fragment.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    has_fragment = true;
    path = path.substr(0, hash);
  }
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  std::string slashed(path);
  for (auto& c : slashed)
    if (c == '\\') c = '/';
  if (slashed.empty() || slashed.front() != '/') slashed.insert(slashed.begin(), '/');

  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  // Encoding first is harmless to the dot segments: "%" stays as it is, so "%2e" is still
  // recognised.
  out += normalise_path(percent_encode(slashed, path_set));
  if (has_query) out += "?" + percent_encode(query, special_query_set);
  if (has_fragment) out += "#" + percent_encode(fragment, fragment_set);

  auto parsed = boost::urls::parse_absolute_uri(out);
  if (!parsed) {
    // A fragment is not part of an absolute-URI in RFC 3986's grammar.
    auto with_fragment = boost::urls::parse_uri(out);
    if (!with_fragment) return std::nullopt;
    return boost::urls::url(*with_fragment);
  }
  // The parse result only refers to `out`; the `url` made from it owns its text and can outlive
  // this call.
  return boost::urls::url(*parsed);
}

std::expected<boost::urls::url, std::string> refused() {
  return std::unexpected(std::string(state::sentence::kOnlyTolvoApps));
}

}  // namespace

EnvReader process_env_reader() {
  return [](const char* name) -> std::optional<std::string> {
    // Copied into a string at once, since a later change to the environment may invalidate the
    // pointer.
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string_view builtin_api_host() {
  return kApiHost;
}

std::expected<boost::urls::url, std::string> check_ipa_url(std::string_view text,
                                                           const EnvReader& env) {
  const auto local_value = env("TOLVO_ZOVAZIZOR_LOCAL_IPA");
  const bool local_on = local_value && text::is_valid_utf8(*local_value) &&
                        ascii_iequal(text::trim(*local_value), "on");

  bool has_credentials = false;
  auto url = parse_special(text::trim(text), has_credentials);
  if (!url || has_credentials) return refused();
  const std::string host = ascii_lower(url->encoded_host());

  if (url->scheme() == "http") {
    if (local_on && (host == "localhost" || host == "127.0.0.1")) return std::move(*url);
    return refused();
  }
  if (host == kApiHost) return std::move(*url);
  auto hosts = env("TOLVO_ZOVAZIZOR_API_HOSTS");
  if (!hosts || !text::is_valid_utf8(*hosts)) return refused();
  // Entries are bare host names, compared whole and without regard to case. An international name
  // must be listed in its ASCII form, because `host` has been converted by now. Empty entries, as
  // in "a,,b", are skipped.
  std::string_view list = *hosts;
  while (true) {
    const auto comma = list.find(',');
    const auto piece = text::trim(list.substr(0, comma));
    if (!piece.empty() && ascii_iequal(piece, host)) return std::move(*url);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return refused();
}

std::optional<std::string> validate_bundle_id(std::string_view text) {
  const auto id = text::trim(text);
  if (id.empty() || id.size() > 100) return std::nullopt;
  const char first = id.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return std::nullopt;
  std::size_t parts = 1;
  std::size_t part_length = 0;
  for (char c : id) {
    if (c == '.') {
      // An empty part shows at the dot that ends it, which catches a leading or doubled dot; the
      // test after the loop catches a trailing one. "a.b" counts two parts and passes, "a" has one
      // and is refused.
      if (part_length == 0) return std::nullopt;
      ++parts;
      part_length = 0;
      continue;
    }
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
    ++part_length;
  }
  if (parts < 2 || part_length == 0) return std::nullopt;
  return std::string(id);
}

}  // namespace zovazizor::install
