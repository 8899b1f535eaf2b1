// Problem codes and help topics: the short words the window keys its advice
// and help pages on, derived from a user sentence by its exact text.
#pragma once

#include <array>
#include <string_view>

namespace zovazizor::state {

// A word of the window's problem vocabulary.
using ProblemCode = std::string_view;

namespace problem_code {
inline constexpr ProblemCode kNotOnPhone = "notOnPhone";
inline constexpr ProblemCode kCopyDropped = "copyDropped";
inline constexpr ProblemCode kPhoneRefused = "phoneRefused";
inline constexpr ProblemCode kTookTooLong = "tookTooLong";
inline constexpr ProblemCode kTrustLost = "trustLost";
inline constexpr ProblemCode kTrustDenied = "trustDenied";
inline constexpr ProblemCode kTrustAsking = "trustAsking";
inline constexpr ProblemCode kPhoneLocked = "phoneLocked";
inline constexpr ProblemCode kPhoneFull = "phoneFull";
inline constexpr ProblemCode kIosTooOld = "iosTooOld";
inline constexpr ProblemCode kMacNeedsUpdate = "macNeedsUpdate";
inline constexpr ProblemCode kDeveloperModeOff = "developerModeOff";
inline constexpr ProblemCode kComputerOffline = "computerOffline";
inline constexpr ProblemCode kComputerDiskFull = "computerDiskFull";
inline constexpr ProblemCode kDownloadStalled = "downloadStalled";
inline constexpr ProblemCode kAppleDown = "appleDown";
inline constexpr ProblemCode kAppleTerms = "appleTerms";
inline constexpr ProblemCode kAppleSignedOut = "appleSignedOut";
inline constexpr ProblemCode kCertificateRevoked = "certificateRevoked";
inline constexpr ProblemCode kFreeAppIdLimit = "freeAppIdLimit";
inline constexpr ProblemCode kFreeAppLimit = "freeAppLimit";
inline constexpr ProblemCode kUnknown = "unknown";
// Set directly by the check-up, never derived from a sentence.
inline constexpr ProblemCode kAppleSignInFailed = "appleSignInFailed";
inline constexpr ProblemCode kWindowsDriver = "windowsDriver";
inline constexpr ProblemCode kAppRemoved = "appRemoved";
}  // namespace problem_code

// Which kind of help fits a sentence.
using HelpTopic = std::string_view;

namespace help_topic {
inline constexpr HelpTopic kAppleTerms = "appleTerms";
inline constexpr HelpTopic kAppleSignIn = "appleSignIn";
inline constexpr HelpTopic kNoInternet = "noInternet";
inline constexpr HelpTopic kApple = "apple";
inline constexpr HelpTopic kPhone = "phone";
inline constexpr HelpTopic kOther = "other";
}  // namespace help_topic

// The problem code of a user sentence, by its exact text; "unknown" when the
// sentence is not a known one (unless its help topic is appleSignIn).
// The result refers to static storage.
ProblemCode problem_code_for(std::string_view sentence);

// The help topic of a user sentence, from its wording. The result refers to
// static storage.
HelpTopic help_topic_for(std::string_view sentence);

}  // namespace zovazizor::state
