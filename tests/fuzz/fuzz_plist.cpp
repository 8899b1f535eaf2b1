// Any bytes as a property list (an app's Info.plist, a phone's reply) and as
// a provisioning profile, through every reader the program has for them.
// What the writer accepts it must also read back: a list written as XML
// parses again, one written as binary parses to the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/plist.hpp"
#include "devices/phone.hpp"
#include "signing/codesign/provisioning_profile.hpp"

using namespace zovazizor;

namespace {

bool has_nan(const plist::Value& v) {
  if (auto r = v.real()) return std::isnan(*r);
  if (const auto* a = v.array())
    for (const auto& item : *a)
      if (has_nan(item)) return true;
  if (const auto* d = v.dict())
    for (const auto& [k, item] : *d)
      if (has_nan(item)) return true;
  return false;
}

void round_trip(const plist::Value& v) {
  if (auto xml = plist::to_xml(v)) {
    if (!plist::parse_xml(*xml, plist::RepeatedKeys::KeepLast)) std::abort();
  }
  if (auto bin = plist::to_binary(v)) {
    auto again = plist::parse_binary(*bin, plist::RepeatedKeys::KeepLast);
    if (!again) std::abort();
    if (!has_nan(v) && !(*again == v)) {
      // Both forms, so the report shows what changed.
      auto shown = [](const plist::Value& x) {
        auto t = plist::to_xml(x);
        return t ? *t : std::string("(no XML)");
      };
      std::fprintf(stderr, "read:\n%s\nread back:\n%s\n", shown(v).c_str(), shown(*again).c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The most a build's Info.plist may be.
  if (size > (16u << 20)) return -1;
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto repeated : {plist::RepeatedKeys::Refuse, plist::RepeatedKeys::KeepLast}) {
    auto v = plist::parse(bytes, repeated);
    if (v && repeated == plist::RepeatedKeys::KeepLast) round_trip(*v);
  }
  (void)signing::decode_provisioning_profile(bytes);
  (void)devices::parse_profile(bytes);
  return 0;
}
