// The property-list writers: the binary layout, byte for byte; time linear
// in the document whatever its keys; the document charged to a budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "fakes/in_child.hpp"
#include "fakes/peak_memory.hpp"

namespace zovazizor::plist {
namespace plist_write_tests {

// Texts that all share one djb2 value: every mix of the pairs "Ez" and
// "FY" (each pair adds the same to the hash), `pairs` pairs long.
std::vector<std::string> djb2_colliding(int pairs) {
  std::vector<std::string> out;
  const std::uint32_t count = std::uint32_t{1} << pairs;
  out.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    std::string s;
    for (int i = 0; i < pairs; ++i) s += (n >> i) & 1 ? "FY" : "Ez";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\n') continue;
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// The bytes libplist 2.2 wrote for this dictionary, which the phone and our
// own readers have read: objects numbered as a walk from the top meets them
// (a dictionary, then each key and its value), equal scalars written once
// and a key kept apart from an equal string, texts beyond ASCII in UTF-16,
// reals as 4 bytes where they fit, a count of 15 or more as an integer
// object after the marker, the offset table and the trailer last.
TEST(PlistWrite, WritesTheBinaryLayoutByteForByte) {
  Dict d;
  d.set("name", "name");
  d.set("again", "name");
  d.set("\xC3\xBC", "\xC3\xA9\xF0\x9F\x98\x80");
  d.set("n", Array{1, 1, -1, 0.5, 0.1, true, Uid{7}, Data{1, 2}, Value(std::uint64_t{1} << 63)});
  d.set("long", std::string(15, 'x'));
  const auto expected = hex(
      "62 70 6c 69 73 74 30 30 d5 01 03 04 06 10 02 02 05 07 11 54 6e 61 6d 65 54 6e 61 6d 65 55 "
      "61 67 61 69 6e 61 00 fc 63 00 e9 d8 3d de 00 51 6e a9 08 08 09 0a 0b 0c 0d 0e 0f 10 01 13 "
      "ff ff ff ff ff ff ff ff 22 3f 00 00 00 23 3f b9 99 99 99 99 99 9a 09 80 07 42 01 02 14 00 "
      "00 00 00 00 00 00 00 80 00 00 00 00 00 00 00 54 6c 6f 6e 67 5f 10 0f 78 78 78 78 78 78 78 "
      "78 78 78 78 78 78 78 78 08 13 18 1d 23 26 2d 2f 39 3b 44 49 52 53 55 58 69 6e 00 00 00 00 "
      "00 00 01 01 00 00 00 00 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80");
  EXPECT_EQ(to_binary(Value(d)).value(), expected);
  ReadBudget budget;
  EXPECT_EQ(to_binary(d, budget).value(), expected);

  // Past 65,535 objects (and offsets) the references take three bytes.
  const auto wide = to_binary(Value(Array(70000, Value(Data{1})))).value();
  ASSERT_GT(wide.size(), 32u);
  EXPECT_EQ(wide[wide.size() - 26], 3) << "offset size";
  EXPECT_EQ(wide[wide.size() - 25], 3) << "reference size";
  EXPECT_EQ(parse(wide).value(), Value(Array(70000, Value(Data{1}))));
}

// Keys and texts that share one hash value cost no more to write than any
// others: each document is written in a child that is ended at its time
// limit (a writer that compared every key with every earlier one took
// minutes for these).
TEST(PlistWrite, WritesInLinearTimeWhateverTheKeys) {
  const int status = testing::run_in_child(
      [] {
        const auto texts = djb2_colliding(17);  // 131,072 texts of 34 bytes
        Dict d;
        for (const auto& t : texts) d.set(t, Value(t));
        const Value doc(std::move(d));
        auto bin = to_binary(doc);
        if (!bin) return 1;
        auto xml = to_xml(doc);
        if (!xml) return 2;
        // Every text is its own object, keys and strings apart.
        return bin->size() > 2 * texts.size() * 35 ? 0 : 3;
      },
      120);
  EXPECT_EQ(status, 0) << "(1, 2: refused, 3: texts merged, -1: still writing after 120 s)";
}

// A budget given to a writer pays for the document as it grows: what fits is
// written as without one, what does not is refused before the document
// holds more than was left.
TEST(PlistWrite, WritersChargeTheDocumentToTheBudget) {
  const Value doc(Dict{{"blob", Data(4u << 20, 0x5a)}, {"text", std::string(1u << 20, 'a')}});
  struct Case {
    const char* name;
    Result<std::vector<std::uint8_t>> (*write)(const Value&, ReadBudget&);
    std::vector<std::uint8_t> unbudgeted;
  };
  const auto xml_bytes = [](const Value& v, ReadBudget& b) -> Result<std::vector<std::uint8_t>> {
    auto xml = ZV_TRY(to_xml(v, b));
    return std::vector<std::uint8_t>(xml.begin(), xml.end());
  };
  const auto bin_bytes = [](const Value& v, ReadBudget& b) { return to_binary(v, b); };
  const std::string xml = to_xml(doc).value();
  const Case cases[] = {
      {"binary", bin_bytes, to_binary(doc).value()},
      {"XML", xml_bytes, std::vector<std::uint8_t>(xml.begin(), xml.end())},
  };
  for (const auto& c : cases) {
    ReadBudget plenty(64u << 20);
    auto written = c.write(doc, plenty);
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(*written, c.unbudgeted) << c.name;
    EXPECT_LE(plenty.left(), (64u << 20) - written->size()) << c.name;
    EXPECT_FALSE(plenty.ran_out()) << c.name;

    const std::uint64_t left = c.unbudgeted.size() / 2;
    ReadBudget short_budget(left);
    testing::PeakMemory meter;
    auto refused = c.write(doc, short_budget);
    ASSERT_FALSE(refused) << c.name;
    const PlistError* error = refused.error().find<PlistError>();
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->message, "property list too large to write") << c.name;
    EXPECT_TRUE(short_budget.ran_out()) << c.name;
    // Growing, the document holds its old room and its new one for a moment.
    if (testing::PeakMemory::available()) {
      EXPECT_LE(meter.peak(), static_cast<std::int64_t>(2 * left + (64 << 10))) << c.name;
    }
  }
}

}  // namespace plist_write_tests
}  // namespace zovazizor::plist
