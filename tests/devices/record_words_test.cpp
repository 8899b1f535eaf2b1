// How a phone's version, trust and Developer Mode become the record's words,
// and how long a pending Trust answer shows.
#include <gtest/gtest.h>

#include "devices/devices.hpp"
#include "devices/devmode.hpp"

namespace zovazizor::devices {
namespace {

TEST(RecordWords, MajorVersion) {
  // Each row runs through both readings. They share the number rules: one leading plus is
  // accepted, a second plus, a minus or a letter is not, and 4294967296 is one more than 32 bits
  // hold. They differ in what failure gives, 0 or nullopt, and in white space: "17 .2" is cut at
  // the dot to "17 ", which only the reveal trims to 17.
  struct Case {
    const char* version;
    std::uint32_t record;                 // the record's rule
    std::optional<std::uint32_t> reveal;  // the reveal's own reading
  };
  const Case cases[] = {
      {"17.2", 17, 17},
      {"15.8", 15, 15},
      {"16", 16, 16},
      {"+16.1", 16, 16},
      {"", 0, std::nullopt},
      {"++16", 0, std::nullopt},
      {"16a.1", 0, std::nullopt},
      {"-16", 0, std::nullopt},
      {"4294967296.0", 0, std::nullopt},
      // Only the reveal trims white space.
      {" 17.2 ", 0, 17},
      {"17 .2", 0, 17},
  };
  for (const auto& c : cases) {
    // The quotes in the message make an empty or padded version visible.
    EXPECT_EQ(major_version(c.version), c.record) << '"' << c.version << '"';
    EXPECT_EQ(reveal_major_version(c.version), c.reveal) << '"' << c.version << '"';
  }
}

TEST(RecordWords, TrustWordTakesTheFirstMatchingRow) {
  using P = TrustPrompt;
  struct Case {
    bool trusted, lost;
    std::optional<P> prompt;
    std::string_view word;
  };
  // The rows that set two inputs fix the order: trusted beats both lost and a prompt, and lost
  // beats a prompt.
  const Case cases[] = {
      {true, false, P::Asking, "yes"},
      {true, true, std::nullopt, "yes"},
      {false, true, P::Denied, "lost"},
      {false, false, std::nullopt, "no"},
      {false, false, P::Asking, "asking"},
      {false, false, P::Denied, "denied"},
      {false, false, P::LockedBeforeTrust, "lockedBeforeTrust"},
  };
  for (const auto& c : cases) EXPECT_EQ(trust_word(c.trusted, c.lost, c.prompt), c.word);
}

TEST(RecordWords, DeveloperModeWord) {
  // Version 0, the record's value for an unreadable version, counts as below 16, so no mode is
  // needed.
  EXPECT_EQ(developer_mode_word(0, std::nullopt), "notNeeded");
  EXPECT_EQ(developer_mode_word(15, false), "notNeeded");
  EXPECT_EQ(developer_mode_word(16, std::nullopt), "unknown");
  EXPECT_EQ(developer_mode_word(17, true), "on");
  EXPECT_EQ(developer_mode_word(17, false), "off");
}

TEST(TrustPrompts, ShowFor180SecondsAndAreKeyedByTheExactUdid) {
  // Time moves only through advance, so the limits are tested to the second without waiting.
  ManualClock clock;
  set_trust_prompt("prompt-a", TrustPrompt::Asking, clock);
  clock.advance(std::chrono::seconds(100));
  set_trust_prompt("Prompt-A", TrustPrompt::Denied, clock);
  EXPECT_EQ(trust_prompt_of("prompt-a", clock), TrustPrompt::Asking);
  EXPECT_EQ(trust_prompt_of("Prompt-A", clock), TrustPrompt::Denied);
  EXPECT_EQ(trust_prompt_of("prompta", clock), std::nullopt);

  clock.advance(std::chrono::seconds(79));  // 179 s after the first
  EXPECT_EQ(trust_prompt_of("prompt-a", clock), TrustPrompt::Asking);
  // At exactly 180 s the first entry is gone, while the second is 80 s old and stays.
  clock.advance(std::chrono::seconds(1));
  // Any phone's read drops every old entry.
  EXPECT_EQ(trust_prompt_of("other", clock), std::nullopt);
  EXPECT_EQ(trust_prompt_of("prompt-a", clock), std::nullopt);
  EXPECT_EQ(trust_prompt_of("Prompt-A", clock), TrustPrompt::Denied);

  // Setting again restarts the 180 s; none removes.
  set_trust_prompt("Prompt-A", TrustPrompt::LockedBeforeTrust, clock);
  // Now 259 s after Prompt-A was first set, so only the restart keeps it showing.
  clock.advance(std::chrono::seconds(179));
  EXPECT_EQ(trust_prompt_of("Prompt-A", clock), TrustPrompt::LockedBeforeTrust);
  set_trust_prompt("Prompt-A", std::nullopt, clock);
  EXPECT_EQ(trust_prompt_of("Prompt-A", clock), std::nullopt);
}

}  // namespace
}  // namespace zovazizor::devices
