// Problem codes and help topics of every fixed sentence, and the rules for
// sentences outside the fixed set.
#include "state/problem_codes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "state/sentences.hpp"

namespace zovazizor::state {
namespace {

namespace s = sentence;
namespace pc = problem_code;
namespace ht = help_topic;

// One expectation: the exact sentence and what both lookups must return for it. A new fixed
// sentence needs a row here, or the coverage test below fails.
struct Row {
  std::string_view sentence;
  ProblemCode code;
  HelpTopic topic;
};

// Every fixed sentence with the code and topic the window must get for it.
const Row kRows[] = {
    {s::kCredentialStoreRefused, pc::kUnknown, ht::kOther},
    {s::kComputerDiskFull, pc::kComputerDiskFull, ht::kOther},
    {s::kMacNeedsUpdate, pc::kMacNeedsUpdate, ht::kPhone},
    {s::kAppIncomplete, pc::kUnknown, ht::kOther},
    {s::kDownloadStalled, pc::kDownloadStalled, ht::kNoInternet},
    {s::kDownloadFailed, pc::kDownloadStalled, ht::kNoInternet},
    {s::kLocalCopyGone, pc::kUnknown, ht::kOther},
    {s::kOnlyTolvoApps, pc::kUnknown, ht::kOther},
    {s::kNotAnIphoneApp, pc::kUnknown, ht::kOther},
    {s::kTolvoAppKeyFailed, pc::kUnknown, ht::kOther},
    {s::kTolvoAppNotPrepared, pc::kUnknown, ht::kOther},
    {s::kAppleUnreachable, pc::kComputerOffline, ht::kNoInternet},
    {s::kTooManyAttempts, pc::kUnknown, ht::kApple},
    {s::kSignInNoLongerAccepted, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kAppleTurnedDownRequest, pc::kUnknown, ht::kApple},
    {s::kAppleSignInServiceDown, pc::kAppleDown, ht::kApple},
    {s::kSignInHelperUnreachable, pc::kAppleDown, ht::kApple},
    {s::kSomethingWentWrong, pc::kUnknown, ht::kPhone},
    {s::kWrongEmailOrPassword, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kWrongCode, pc::kUnknown, ht::kOther},
    {s::kAppleIdLocked, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kSignInNotVerified, pc::kUnknown, ht::kApple},
    {s::kAppleEndedSignIn, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kCodeNotEntered, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kTextedCodeRefused, pc::kUnknown, ht::kApple},
    {s::kCannotTextCode, pc::kUnknown, ht::kApple},
    {s::kOneMoreStep, pc::kAppleSignedOut, ht::kAppleSignIn},
    {s::kUnder18, pc::kUnknown, ht::kApple},
    {s::kAppleTermsUpdated, pc::kAppleTerms, ht::kAppleTerms},
    {s::kDeveloperTermsNotAccepted, pc::kUnknown, ht::kAppleTerms},
    {s::kTooManyCertificates, pc::kUnknown, ht::kOther},
    {s::kAppleRefusedSigning, pc::kUnknown, ht::kApple},
    {s::kCertificateRevoked, pc::kCertificateRevoked, ht::kApple},
    {s::kCapabilityRefused, pc::kUnknown, ht::kApple},
    {s::kFreeAppIdLimit, pc::kFreeAppIdLimit, ht::kOther},
    {s::kFreeAppLimit, pc::kFreeAppLimit, ht::kOther},
    {s::kPhoneForgotComputer, pc::kTrustLost, ht::kPhone},
    {s::kPhoneDisconnected, pc::kCopyDropped, ht::kPhone},
    {s::kDeveloperModeOff, pc::kDeveloperModeOff, ht::kPhone},
    {s::kTrustPending, pc::kTrustAsking, ht::kPhone},
    {s::kTrustDenied, pc::kTrustDenied, ht::kPhone},
    {s::kPhoneLocked, pc::kPhoneLocked, ht::kPhone},
    {s::kPhoneTooSlow, pc::kUnknown, ht::kPhone},
    {s::kPhoneStoppedAnswering, pc::kCopyDropped, ht::kPhone},
    {s::kMuxUnreachable, pc::kUnknown, ht::kPhone},
    {s::kPhoneNotConnected, pc::kUnknown, ht::kOther},
    {s::kSeveralPhones, pc::kUnknown, ht::kOther},
    {s::kNoPhone, pc::kUnknown, ht::kPhone},
    {s::kPhoneStoppedAnsweringWifi, pc::kCopyDropped, ht::kPhone},
    {s::kCouldNotTalkToPhone, pc::kUnknown, ht::kPhone},
    {s::kTrustNotAgreed, pc::kUnknown, ht::kPhone},
    {s::kTrustNotSaved, pc::kUnknown, ht::kPhone},
    {s::kPlugInOnce, pc::kUnknown, ht::kPhone},
    {s::kLostSightOfPhone, pc::kUnknown, ht::kPhone},
    {s::kNotOnThisWifi, pc::kUnknown, ht::kPhone},
    {s::kWifiNoAnswer, pc::kUnknown, ht::kPhone},
    {s::kPhoneDidNotTakeApp, pc::kPhoneRefused, ht::kPhone},
    {s::kPhoneRejectedApp, pc::kPhoneRefused, ht::kPhone},
    {s::kAppNotKept, pc::kNotOnPhone, ht::kPhone},
    {s::kOlderVersionStill, pc::kNotOnPhone, ht::kPhone},
    {s::kInstallUnchecked, pc::kNotOnPhone, ht::kPhone},
    {s::kIosTooOld, pc::kIosTooOld, ht::kPhone},
    {s::kPhoneFull, pc::kPhoneFull, ht::kPhone},
    {s::kFindPhoneTookTooLong, pc::kTookTooLong, ht::kPhone},
    {s::kTrustTookTooLong, pc::kTookTooLong, ht::kPhone},
    {s::kSignInTookTooLong, pc::kTookTooLong, ht::kNoInternet},
    {s::kSignTookTooLong, pc::kTookTooLong, ht::kNoInternet},
    {s::kCopyTookTooLong, pc::kTookTooLong, ht::kPhone},
    {s::kLinkNotKept, pc::kUnknown, ht::kOther},
    {s::kLinkNotSaved, pc::kUnknown, ht::kOther},
    {s::kBuildNotHandedOver, pc::kUnknown, ht::kOther},
    {s::kAppTooLarge, pc::kUnknown, ht::kOther},
    {s::kCouldNotUnpack, pc::kUnknown, ht::kOther},
    {s::kSignInWithAppleIdFirst, pc::kAppleSignedOut, ht::kAppleSignIn},
};

// Checks the table in two directions: the lookups give each row its code and topic, and the rows
// match s::kAll, so a sentence added to one side alone is noticed.
TEST(ProblemCodes, EveryFixedSentenceHasItsCodeAndTopic) {
  for (const auto& row : kRows) {
    EXPECT_EQ(problem_code_for(row.sentence), row.code) << row.sentence;
    EXPECT_EQ(help_topic_for(row.sentence), row.topic) << row.sentence;
  }
  // The rows above cover the whole sentence table, each sentence once.
  std::map<std::string_view, int> seen;
  for (const auto& row : kRows) ++seen[row.sentence];
  // A sentence listed twice makes the map smaller than the array, so this comparison finds
  // duplicate rows.
  EXPECT_EQ(seen.size(), std::size(kRows));
  // Equal sizes here, together with the count of one for each entry below, tie the rows to the
  // program's own table.
  EXPECT_EQ(seen.size(), s::kAll.size());
  for (auto sentence : s::kAll) EXPECT_EQ(seen.count(sentence), 1u) << sentence;
}

// The program runs on Linux: no sentence sends a person to Windows, its
// store or its driver.
TEST(SentenceTable, NoSentenceSpeaksOfWindows) {
  // The search is case-sensitive and finds a word anywhere in the sentence, so a lower-case
  // "windows" would pass.
  const std::regex windows_words("Windows|Microsoft|Apple Devices|winget");
  for (std::string_view sentence : s::kAll)
    EXPECT_FALSE(std::regex_search(sentence.begin(), sentence.end(), windows_words)) << sentence;
}

TEST(ProblemCodes, OnlyTheWholeTextMatches) {
  for (const auto& row : kRows) {
    // These three codes cannot show a near miss. Text that matches nothing also gives kUnknown,
    // kAppleSignedOut can come from the help topic without an exact match, and kFreeAppIdLimit
    // goes by the start of the sentence, so a trailing space would still match.
    if (row.code == pc::kUnknown || row.code == pc::kAppleSignedOut ||
        row.code == pc::kFreeAppIdLimit)
      continue;
    const std::string sentence(row.sentence);
    // Three near misses: a space after, a space before, and the last byte cut off. Each must lose
    // the code, which rules out matching by prefix, by substring or after trimming.
    EXPECT_NE(problem_code_for(sentence + " "), row.code) << sentence;
    EXPECT_NE(problem_code_for(" " + sentence), row.code) << sentence;
    EXPECT_NE(problem_code_for(sentence.substr(0, sentence.size() - 1)), row.code) << sentence;
  }
}

// This sentence can end in a date that changes, so only its fixed start is compared. The start
// alone is enough, but it must stand at the very beginning: one leading space gives kUnknown.
TEST(ProblemCodes, FreeAppIdBudgetInBothForms) {
  EXPECT_EQ(problem_code_for(std::string(s::kFreeAppIdLimitStart) +
                             ", so Zovazedez can sign this app again on Thursday 9 March."),
            pc::kFreeAppIdLimit);
  EXPECT_EQ(problem_code_for(s::kFreeAppIdLimitStart), pc::kFreeAppIdLimit);
  EXPECT_EQ(problem_code_for(" " + std::string(s::kFreeAppIdLimitStart)), pc::kUnknown);
}

// When no fixed sentence matches, the topic is worked out from the wording and the code follows
// from the topic: in these cases the appleSignIn topic gives kAppleSignedOut and the other topics
// give kUnknown.
TEST(ProblemCodes, SentencesOutsideTheTableGoByTheirHelpTopic) {
  struct Case {
    std::string sentence;
    ProblemCode code;
    HelpTopic topic;
  };
  const std::string dev(kAppleDeveloperHost);
  // The cases mark the edges of each rule. "Apple" counts in any letter case but only at the
  // start, so "Ask Apple later." is other and "Appl" is too short, while "your iPhone" and
  // "internet connection" are found further inside the text, also in any case.
  const Case cases[] = {
      {"", pc::kUnknown, ht::kOther},
      {"Sign in with your Apple ID first.", pc::kAppleSignedOut, ht::kAppleSignIn},
      {"Reset it at " + std::string(kApplePasswordResetHost) + ".", pc::kAppleSignedOut,
       ht::kAppleSignIn},
      // The developer site comes before every other rule.
      {"Visit " + dev + " and check your internet connection.", pc::kUnknown, ht::kAppleTerms},
      {"Check the Internet Connection.", pc::kUnknown, ht::kNoInternet},
      {"APPLE is busy.", pc::kUnknown, ht::kApple},
      {"Apple", pc::kUnknown, ht::kApple},
      {"Appl", pc::kUnknown, ht::kOther},
      {"Ask Apple later.", pc::kUnknown, ht::kOther},
      {"Unplug YOUR IPHONE.", pc::kUnknown, ht::kPhone},
      {"Zovazedez only installs apps downloaded from Tolvo.", pc::kUnknown, ht::kOther},
      {"Your app isn't on your iPhone anymore, so press Install to put it back.", pc::kUnknown,
       ht::kPhone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem_code_for(c.sentence), c.code) << c.sentence;
    EXPECT_EQ(help_topic_for(c.sentence), c.topic) << c.sentence;
  }
}

TEST(ProblemCodes, SignInSentencesMatchOnlyExactly) {
  // Exactly one of the sign-in sentences: appleSignIn even though it begins
  // with "Apple"; with a byte more it falls through to the later rules.
  EXPECT_EQ(help_topic_for(s::kSignInNoLongerAccepted), ht::kAppleSignIn);
  EXPECT_EQ(help_topic_for(std::string(s::kSignInNoLongerAccepted) + " "), ht::kApple);
  // Without the exact match no later rule takes this text, so it ends at other, while the sentence
  // above is still caught by its first word.
  EXPECT_EQ(help_topic_for(std::string(s::kWrongEmailOrPassword) + " "), ht::kOther);
}

// Every fixed sentence is written once in the program's source; producers
// use the constants. Literals split over lines are joined before searching,
// and sentences built around a site host are searched by their fixed start.
TEST(SentenceTable, NoSentenceIsWrittenTwiceInTheSource) {
  namespace fs = std::filesystem;
  // Pairs of path and text, with split literals already joined, so that each file is read once and
  // then searched for every sentence.
  std::vector<std::pair<std::string, std::string>> files;
  // Matches a closing quote, any whitespace including line breaks, and the next opening quote.
  // Removing that turns "Apple has " followed by "locked" on the next line into one piece of text.
  const std::regex split_literal("\"\\s*\"");
  // Only src is walked, so the sentences spelled out in tests do not count as second copies.
  // ZV_SOURCE_DIR has to come from the build.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZV_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    // Script and page files are searched too, since a sentence copied into the window's own code
    // would drift from the constant just the same.
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".js" && ext != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files.emplace_back(entry.path().string(), std::regex_replace(text.str(), split_literal, ""));
  }
  // Stops here if nothing was collected; otherwise every sentence below would fail for the same
  // reason.
  ASSERT_FALSE(files.empty());
  std::vector<std::string> needles;
  for (std::string_view sentence : s::kAll) {
    std::string needle(sentence);
    // In the source the host is a constant of its own, so the whole sentence never stands there as
    // one literal. The text is cut before the host: for the terms sentence the search is for
    // "Apple updated its terms, so sign in at ". A sentence that began with a host would leave an
    // empty needle, which matches everywhere.
    for (std::string_view host : {kAppleDeveloperHost, kApplePasswordResetHost, kAppleAccountHost})
      if (auto at = needle.find(host); at != std::string::npos) needle.resize(at);
    // The start is a constant shared by the plain and the dated form, so that is the part written
    // once.
    if (sentence == s::kFreeAppIdLimit) needle = s::kFreeAppIdLimitStart;
    needles.push_back(needle);
  }
  // Overlapping hits count, and a path is recorded for each hit, so two copies in one file show up
  // as that path twice. A sentence whose whole text also stands inside another one would be
  // counted twice and fail.
  for (const auto& needle : needles) {
    std::vector<std::string> where;
    for (const auto& [path, text] : files)
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        where.push_back(path);
    // Exactly one: a second hit is a copy, and no hit means the sentence is put together in a way
    // the joining above does not undo.
    EXPECT_EQ(where.size(), 1u) << "\"" << needle << "\" is written in:\n"
                                << ::testing::PrintToString(where);
  }
}

}  // namespace
}  // namespace zovazizor::state
