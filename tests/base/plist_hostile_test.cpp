// Lists shaped to make a reader cost the square of their size, or memory far
// past what they are charged: each, at the size a build's list may have, is
// read (or refused) within a time limit and a memory ceiling.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/plist.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/in_child.hpp"
#include "fakes/peak_memory.hpp"

namespace zovazizor::plist::plist_hostile_tests {
namespace {

using testing::BinaryBuilder;
using testing::PeakMemory;

// The most a build's Info.plist may be (the unpack's and the signer's limit).
constexpr std::size_t kListLimit = 16u << 20;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// `n` keys, then each of them again: as many as the budget admits.
std::vector<std::uint8_t> keys_twice(int n) {
  std::string xml = "<plist><dict>";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; ++i)
      xml +=
          "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(round) + "</integer>";
  return bytes_of(xml + "</dict></plist>");
}

// "Ez" and "FY" add the same to a djb2 hash (h * 33 + c), so every key made
// of `pairs` of them has one djb2 value: 2^pairs keys in one bucket.
std::vector<std::uint8_t> djb2_keys(int pairs) {
  std::string xml = "<plist><dict>";
  for (std::uint32_t bits = 0; bits < (1u << pairs); ++bits) {
    xml += "<key>";
    for (int i = 0; i < pairs; ++i) xml += (bits >> i) & 1 ? "FY" : "Ez";
    xml += "</key><true/>";
  }
  return bytes_of(xml + "</dict></plist>");
}

// One string of references to predefined entities and characters, to the
// list's limit.
std::vector<std::uint8_t> entity_run() {
  std::string xml = "<plist><string>";
  constexpr std::string_view kRun = "&amp;&lt;&#38;&#x3E;";
  while (xml.size() + kRun.size() + 32 < kListLimit) xml += kRun;
  return bytes_of(xml + "</string></plist>");
}

// libstdc++'s std::hash of a 16-byte text: two rounds of a multiply-xor
// mix, each invertible, with a fixed seed; so for any first 8 bytes there
// are last 8 bytes that give a chosen hash.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

std::uint64_t inverse_of(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's steps double the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

std::uint64_t mix_block(std::uint64_t block) {
  const std::uint64_t v = block * kMul;
  return (v ^ (v >> 47)) * kMul;
}

std::uint64_t unmix_block(std::uint64_t mixed) {
  const std::uint64_t inv = inverse_of(kMul);
  const std::uint64_t y = mixed * inv;
  return (y ^ (y >> 47)) * inv;
}

// `n` distinct 16-byte keys (no NUL byte) sharing one std::hash value, in
// one binary dictionary whose values all name one `true`.
std::vector<std::uint8_t> std_hash_keys(std::uint32_t n) {
  const std::uint64_t inv = inverse_of(kMul);
  const std::uint64_t target = 0x0123456789abcdefULL;
  BinaryBuilder b(3);
  b.object({0xdf, 0x12, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  for (std::uint32_t i = 0; i < n; ++i) b.ref(1 + i);
  for (std::uint32_t i = 0; i < n; ++i) b.ref(1 + n);
  std::uint64_t first = 0x4141414141414141ULL;
  for (std::uint32_t made = 0; made < n; ++first) {
    const std::uint64_t h1 = ((kSeed ^ (16 * kMul)) ^ mix_block(first)) * kMul;
    const std::uint64_t second = unmix_block((target * inv) ^ h1);
    std::string key(16, '\0');
    for (int j = 0; j < 8; ++j) {
      key[static_cast<std::size_t>(j)] = static_cast<char>(first >> (8 * j));
      key[static_cast<std::size_t>(8 + j)] = static_cast<char>(second >> (8 * j));
    }
    if (key.find('\0') != std::string::npos) continue;
    b.object({0x50 | 0x0f, 0x10, 16}).raw(key);
    ++made;
  }
  b.object({0x09});
  return b.finish();
}

// An internal entity of 280 digits, named until the list's limit: in an
// integer, or in the root's attribute.
std::vector<std::uint8_t> entity_named_over(bool in_attribute) {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY c \"" +
                    std::string(280, '0') + "\">]>\n<plist";
  xml += in_attribute ? " version=\"" : "><integer>";
  while (xml.size() + 40 < kListLimit) xml += "&c;";
  xml += in_attribute ? "\"><true/></plist>" : "</integer></plist>";
  return bytes_of(xml);
}

// `dicts` dictionaries, each with one key twice, inside `levels` arrays.
std::vector<std::uint8_t> repeats_deep_down(int levels, int dicts) {
  std::string xml = "<plist>";
  for (int i = 0; i < levels; ++i) xml += "<array>";
  for (int i = 0; i < dicts; ++i) xml += "<dict><key>k</key><true/><key>k</key><false/></dict>";
  for (int i = 0; i < levels; ++i) xml += "</array>";
  return bytes_of(xml + "</plist>");
}

const Value* innermost(const Value& v) {
  const Value* at = &v;
  while (at->array() && at->array()->size() == 1 && at->array()->front().array())
    at = &at->array()->front();
  return at;
}

// Each shape, at the largest that a build's list may be or its budget
// admits, in a child: the reading ends within 60 s (it once took minutes)
// holding at most its ceiling (it once took gigabytes), as a read value
// checked here or a property-list error naming its reason.
TEST(PlistHostile, EachShapeEndsPromptlyInBoundedMemory) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    const char* error;  // none: read, and `check` holds
    std::function<bool(const Value&)> check;
  };
  const Case cases[] = {
      {"100,000 keys, each twice", [] { return keys_twice(100000); }, nullptr,
       [](const Value& v) {
         const Dict& d = *v.dict();
         return d.size() == 100000 && d.get_int("k77777") == 1 && d.was_repeated("k77777") &&
                d.position("k5") == 5u;
       }},
      {"131,072 keys of one djb2 value", [] { return djb2_keys(17); }, nullptr,
       [](const Value& v) {
         std::string last;
         for (int i = 0; i < 17; ++i) last += "FY";
         return v.dict()->size() == 131072 && v.dict()->position(last) == 131071u;
       }},
      {"16 MiB of references to entities and characters", entity_run, nullptr,
       [](const Value& v) {
         const std::string& s = *v.string();
         return s.size() > (3u << 20) && s.starts_with("&<&>&<") && s.ends_with("&<&>");
       }},
      {"131,072 binary keys of one std::hash value", [] { return std_hash_keys(131072); }, nullptr,
       [](const Value& v) { return v.dict()->size() == 131072; }},
      {"an internal entity named over 16 MiB", [] { return entity_named_over(false); },
       "not a property list", nullptr},
      {"the same in an attribute", [] { return entity_named_over(true); }, "not a property list",
       nullptr},
      {"90,000 repeats 500 arrays down", [] { return repeats_deep_down(500, 90000); }, nullptr,
       [](const Value& v) {
         const Array& items = *innermost(v)->array();
         return items.size() == 90000 && items[4].dict()->was_repeated("k") &&
                items[4].dict()->get_bool("k") == false;
       }},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes = c.make();
    ASSERT_LE(bytes.size(), kListLimit) << c.name;
    const int status = testing::run_in_child(
        [&] {
          PeakMemory meter(160 << 20);
          auto r = parse(bytes, RepeatedKeys::KeepLast);
          if (!c.error) return r ? (c.check(*r) ? 0 : 4) : 3;
          if (r) return 1;
          return r.error().full_text().find(c.error) != std::string::npos ? 0 : 2;
        },
        60);
    EXPECT_EQ(status, 0) << c.name
                         << " (1: read, 2: another error, 3: refused, 4: read wrong, 99: over "
                            "its memory ceiling, -1: still reading after 60 s)";
  }
}

// The keys above do share one std::hash value: the shape is what it says.
TEST(PlistHostile, TheCollidingKeysCollide) {
  const auto bin = std_hash_keys(4);
  std::vector<std::size_t> hashes;
  for (std::size_t at = 0; at + 18 <= bin.size(); ++at) {
    if (bin[at] != 0x5f || bin[at + 1] != 0x10 || bin[at + 2] != 16) continue;
    hashes.push_back(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bin.data() + at + 3), 16)));
  }
  ASSERT_EQ(hashes.size(), 4u);
  for (std::size_t h : hashes) EXPECT_EQ(h, hashes[0]);
}

}  // namespace
}  // namespace zovazizor::plist::plist_hostile_tests
