/*
 * Derives a problem code and a help topic from nothing but the text of a user sentence.
 * problem_code_for tries whole-text matches, then the shared start of the app-ID limit sentences,
 * and last asks help_topic_for, where only the Apple sign-in topic yields a code. help_topic_for
 * is a ladder of tests in which the first hit decides, so the order of its lines is part of the
 * result. Rewording a sentence can therefore move it to another topic, and a sentence outside the
 * exact table to another code.
 */
#include "state/problem_codes.hpp"

#include <algorithm>

#include "base/unicode_text.hpp"
#include "state/sentences.hpp"

namespace zovazizor::state {

using text::first_chars;
using text::is_valid_utf8;
using text::split_chars;
using text::to_lower;
using text::trim;
namespace {

struct CodeRow {
  std::string_view sentence;
  ProblemCode code;
};

// Whole-text matches: a sentence that differs by a single byte is not known.
constexpr CodeRow kExact[] = {
    {sentence::kPhoneLocked, problem_code::kPhoneLocked},
    {sentence::kPhoneDidNotTakeApp, problem_code::kPhoneRefused},
    {sentence::kPhoneDisconnected, problem_code::kCopyDropped},
    {sentence::kAppNotKept, problem_code::kNotOnPhone},
    {sentence::kPhoneForgotComputer, problem_code::kTrustLost},
    {sentence::kIosTooOld, problem_code::kIosTooOld},
    {sentence::kSignInHelperUnreachable, problem_code::kAppleDown},
    {sentence::kPhoneFull, problem_code::kPhoneFull},
    {sentence::kPhoneStoppedAnswering, problem_code::kCopyDropped},
    {sentence::kOlderVersionStill, problem_code::kNotOnPhone},
    {sentence::kTrustDenied, problem_code::kTrustDenied},
    {sentence::kAppleUnreachable, problem_code::kComputerOffline},
    {sentence::kTrustPending, problem_code::kTrustAsking},
    {sentence::kAppleSignInServiceDown, problem_code::kAppleDown},
    {sentence::kComputerDiskFull, problem_code::kComputerDiskFull},
    {sentence::kDownloadStalled, problem_code::kDownloadStalled},
    {sentence::kPhoneStoppedAnsweringWifi, problem_code::kCopyDropped},
    {sentence::kFreeAppLimit, problem_code::kFreeAppLimit},
    {sentence::kDownloadFailed, problem_code::kDownloadStalled},
    {sentence::kDeveloperModeOff, problem_code::kDeveloperModeOff},
    {sentence::kCertificateRevoked, problem_code::kCertificateRevoked},
    {sentence::kPhoneRejectedApp, problem_code::kPhoneRefused},
    {sentence::kInstallUnchecked, problem_code::kNotOnPhone},
    {sentence::kMacNeedsUpdate, problem_code::kMacNeedsUpdate},
    {sentence::kAppleTermsUpdated, problem_code::kAppleTerms},
    // The install steps' time-outs.
    {sentence::kFindPhoneTookTooLong, problem_code::kTookTooLong},
    {sentence::kTrustTookTooLong, problem_code::kTookTooLong},
    {sentence::kSignInTookTooLong, problem_code::kTookTooLong},
    {sentence::kSignTookTooLong, problem_code::kTookTooLong},
    {sentence::kCopyTookTooLong, problem_code::kTookTooLong},
};

// Compared whole and in their original case. Most carry no phrase that the later tests would
// recognise as a sign-in matter, so they are listed by name.
constexpr std::string_view kAppleSignInSentences[] = {
    sentence::kWrongEmailOrPassword, sentence::kSignInNoLongerAccepted,
    sentence::kAppleEndedSignIn,     sentence::kCodeNotEntered,
    sentence::kOneMoreStep,
};

// Compares bytes, so callers that pass lowered text need a lower-case part too, the configured
// host names included.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

ProblemCode problem_code_for(std::string_view text) {
  for (const auto& row : kExact)
    if (row.sentence == text) return row.code;
  // Both forms: the fixed one and the pipeline's, which names the date.
  if (text.starts_with(sentence::kFreeAppIdLimitStart)) return problem_code::kFreeAppIdLimit;
  // kWrongEmailOrPassword has no row above, but its topic is appleSignIn, so it becomes
  // appleSignedOut. kTooManyAttempts has topic apple and stays unknown.
  return help_topic_for(text) == help_topic::kAppleSignIn ? problem_code::kAppleSignedOut
                                                          : problem_code::kUnknown;
}

HelpTopic help_topic_for(std::string_view text) {
  const std::string lower = to_lower(text);
  // Tested before the "apple" start below, which would otherwise claim kAppleTermsUpdated, as it
  // begins with "Apple updated its terms".
  if (contains(lower, kAppleDeveloperHost)) return help_topic::kAppleTerms;
  // Must also precede the "apple" start: kSignInNoLongerAccepted and kOneMoreStep both begin with
  // "Apple".
  if (std::find(std::begin(kAppleSignInSentences), std::end(kAppleSignInSentences), text) !=
      std::end(kAppleSignInSentences))
    return help_topic::kAppleSignIn;
  if (contains(lower, "sign in with your apple id") || contains(lower, kApplePasswordResetHost))
    return help_topic::kAppleSignIn;
  // kAppleUnreachable lands here: it names Apple, but it begins with the program's name and
  // advises checking the connection.
  if (contains(lower, "internet connection")) return help_topic::kNoInternet;
  if (lower.starts_with("apple")) return help_topic::kApple;
  // This sentence begins with the program's name, so the test for a leading "apple" misses it.
  if (text == sentence::kSignInHelperUnreachable) return help_topic::kApple;
  if (contains(lower, "your iphone")) return help_topic::kPhone;
  return help_topic::kOther;
}

}  // namespace zovazizor::state
