/*
 * Checks how links of the tolvo-companion scheme are recognised, parsed and turned into a pending
 * request to open an app. is_deep_link looks at the prefix alone, pick_deep_link takes the first
 * usable link of a list, and handle_deep_links stores that target in the state's opening field and
 * calls the given function to show the window. Recognising and accepting are separate steps: a
 * link with the right scheme but a bad app ID shows the window and stores nothing.
 */
#include "state/deep_links.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

using Links = std::vector<std::string>;

TEST(DeepLinkPrefix, AnyLetterCaseAtTheStartOnly) {
  struct Case {
    std::string_view text;
    bool link;
  };
  // The colon belongs to the prefix, so the bare scheme name is refused. The match has to start at
  // the first character, so a leading space or a link inside another address's query doesn't
  // count.
  const Case cases[] = {
      {"tolvo-companion:", true},
      {"TOLVO-Companion://open?app=a", true},
      {"tolvo-companion", false},
      {"https://x/?u=tolvo-companion://open?app=a", false},
      {" tolvo-companion://open?app=a", false},
      {"tolvo_companion://open?app=a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_deep_link(c.text), c.link) << c.text;
}

TEST(DeepLinkPick, AcceptsRejectsTrimsAndDecodes) {
  // The longest ID that is accepted: 64 characters pass, and the row with one more gives nothing.
  const std::string id64(64, 'a');
  // Too long a name is cut and not refused: 100 characters become 80.
  const std::string name100(100, 'n');
  struct Case {
    std::string link;
    std::optional<DeepLinkTarget> want;
  };
  // The ID is checked after decoding: "%64emo" becomes "demo" and passes, while "a+b" becomes "a
  // b" and fails. A name is cleaned instead of refused. In "+%C2%85Caf%C3%A9%7F+" each plus
  // becomes a space, the control characters U+0085 and U+007F are dropped, and the trimmed rest is
  // "Café". In the row with "ap\tp" the tab and the line break vanish first, which leaves the key
  // "app" with the value "x"; the "app" after "#" belongs to the fragment and is not read.
  const Case cases[] = {
      {"tolvo-companion://open?app=demo-app_1&name=My+App", DeepLinkTarget{"demo-app_1", "My App"}},
      {"tolvo-companion://open?app=demo", DeepLinkTarget{"demo", ""}},
      {"tolvo-companion://open?name=x&app=A9", DeepLinkTarget{"A9", "x"}},
      {"tolvo-companion://open?app=" + id64, DeepLinkTarget{id64, ""}},
      {"tolvo-companion://open?app=" + id64 + "a", std::nullopt},
      {"tolvo-companion://open?app=a.b", std::nullopt},
      {"tolvo-companion://open?app=a+b", std::nullopt},  // a space after decoding
      {"tolvo-companion://open?app=", std::nullopt},
      {"tolvo-companion://open?App=demo", std::nullopt},  // keys keep their case
      {"tolvo-companion://open", std::nullopt},
      {"tolvo-companion://open?app=%64emo", DeepLinkTarget{"demo", ""}},
      // The last "app" pair is the one checked and used.
      {"tolvo-companion://open?app=first&app=second", DeepLinkTarget{"second", ""}},
      {"tolvo-companion://open?app=good&app=bad.one", std::nullopt},
      {"tolvo-companion://open?app=x&name=one&name=two", DeepLinkTarget{"x", "two"}},
      // Percent escapes decoded, "+" read as a space, an escaped "+" kept.
      {"tolvo-companion://open?app=x&name=a%2Bb+c%20d", DeepLinkTarget{"x", "a+b c d"}},
      {"tolvo-companion://open?app=x&name=" + name100, DeepLinkTarget{"x", std::string(80, 'n')}},
      // Control characters are dropped, the rest kept; white space trimmed.
      {"tolvo-companion://open?app=x&name=a%09b%0Ac", DeepLinkTarget{"x", "abc"}},
      {"tolvo-companion://open?app=x&name=+++", DeepLinkTarget{"x", ""}},
      {"tolvo-companion://open?app=x&name=+%C2%85Caf%C3%A9%7F+",
       DeepLinkTarget{"x", "Caf\xC3\xA9"}},
      // Bytes that are not UTF-8 become the replacement character.
      {"tolvo-companion://open?app=x&name=a%FFb", DeepLinkTarget{"x",
                                                                 "a\xEF\xBF\xBD"
                                                                 "b"}},
      // What the URL standard takes raw survives: spaces, letters beyond
      // ASCII, "|", "\"", a "%" without two hex digits, tabs and line breaks
      // (dropped), blanks around the link, a fragment.
      {"tolvo-companion://open?app=x&name=My App", DeepLinkTarget{"x", "My App"}},
      {"tolvo-companion://open?name=Caf\xC3\xA9 \xE2\x9C\x93&app=x",
       DeepLinkTarget{"x", "Caf\xC3\xA9 \xE2\x9C\x93"}},
      {"tolvo-companion://open?app=x&name=a|b\"c\"<d>{e}^`[f]\\",
       DeepLinkTarget{"x", "a|b\"c\"<d>{e}^`[f]\\"}},
      {"tolvo-companion://open?app=x&name=100% sure %4", DeepLinkTarget{"x", "100% sure %4"}},
      {"tolvo-companion://open?app=x&name=50%25", DeepLinkTarget{"x", "50%"}},
      {"tolvo-companion://open?ap\tp=x\n&name=n#app=bad.id \x01", DeepLinkTarget{"x", "n"}},
      {"tolvo-companion:not a url?app=x", DeepLinkTarget{"x", ""}},
      {"tolvo-companion://open?app=a b", std::nullopt},  // the id itself stays strict
  };
  for (const auto& c : cases) {
    // Each row goes in as a list of one, so no other link can hide a refusal.
    const Links links{c.link};
    EXPECT_EQ(pick_deep_link(links), c.want) << c.link;
  }
}

TEST(DeepLinkPick, TheFirstUsableLinkWins) {
  // The web address has the wrong scheme and the second link a bad ID, so both are passed over.
  // "one" then wins, and "two" is not considered.
  EXPECT_EQ(
      pick_deep_link(Links{"https://example.com", "tolvo-companion://open?app=bad.id",
                           "tolvo-companion://open?app=one", "tolvo-companion://open?app=two"}),
      (DeepLinkTarget{"one", ""}));
}

class DeepLinksTest : public StateTest {};

TEST_F(DeepLinksTest, OnlyLinksWithTheSchemeShowTheWindow) {
  auto state = load();
  int shown = 0;
  auto show = [&] { ++shown; };
  // An option and an ordinary web address, as a command line may hold them, neither show the
  // window nor store a request.
  handle_deep_links(state.get(), Links{"--minimized", "https://tolvo.one"}, show);
  EXPECT_EQ(shown, 0);
  // The scheme alone is enough to show the window. The dot makes the ID invalid, so no request is
  // stored.
  handle_deep_links(state.get(), Links{"tolvo-companion://open?app=bad.id"}, show);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(state->opening.get());
}

TEST_F(DeepLinksTest, AWinningLinkReplacesThePendingRequest) {
  auto state = load();
  handle_deep_links(state.get(), Links{"tolvo-companion://open?app=one&name=One"}, {});
  // Puts 5 seconds between the two links, so that the last check can tell the second arrival time
  // from the first.
  clock.advance(std::chrono::seconds(5));
  handle_deep_links(state.get(), Links{"tolvo-companion://open?app=two"}, {});
  auto req = state->opening.get();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->appId, "two");
  // The second link has no name. An empty one here shows that the request was replaced as a whole
  // and "One" wasn't carried over.
  EXPECT_EQ(req->name, "");
  EXPECT_EQ(req->received_at, clock.steady_now());
}

TEST_F(DeepLinksTest, WithoutAStateTheRequestIsDroppedButTheWindowShown) {
  int shown = 0;
  // A null state is allowed: there is nowhere to put the request, yet the window still comes up.
  handle_deep_links(nullptr, Links{"tolvo-companion://open?app=one"}, [&] { ++shown; });
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace zovazizor::state
