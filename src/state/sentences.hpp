// The user sentences: every fixed sentence the person can be shown for a
// failure, and the translation of an error chain into exactly one of them.
//
// The sentences double as keys (problem codes and help topics are looked up
// from their exact text), so each is written once, here, and every producer
// uses these constants.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/mobrix_error.hpp"
#include "signin/sideload_error.hpp"

// Apple's sites named inside sentences are build configuration (see
// src/state/CMakeLists.txt).
#if !defined(ZV_APPLE_DEVELOPER_HOST) || !defined(ZV_APPLE_PASSWORD_RESET_HOST) || \
    !defined(ZV_APPLE_ACCOUNT_HOST) || !defined(ZV_TOLVO_SITE_HOST)
#error "link against zv_state for the Apple site definitions"
#endif

namespace zovazizor::state {

// Apple's developer web site.
inline constexpr std::string_view kAppleDeveloperHost = ZV_APPLE_DEVELOPER_HOST;
// Apple's Apple ID password-reset site.
inline constexpr std::string_view kApplePasswordResetHost = ZV_APPLE_PASSWORD_RESET_HOST;
// Apple's Apple ID account site.
inline constexpr std::string_view kAppleAccountHost = ZV_APPLE_ACCOUNT_HOST;
// The Tolvo web service's site host (its web pages, not its API).
inline constexpr std::string_view kTolvoSiteHost = ZV_TOLVO_SITE_HOST;

namespace sentence {

// The start shared by both forms of the app-ID budget sentence (the pipeline
// adds its own ending naming the date the budget frees up).
#define ZV_FREE_APP_ID_LIMIT_START "A free Apple ID can register only 10 new apps a week"

// Computer and credential store.
inline constexpr std::string_view kCredentialStoreRefused =
    "This computer would not let Zovazedez store its signing key, so sign in to your computer "
    "again and retry.";
inline constexpr std::string_view kComputerDiskFull =
    "Zovazedez couldn't save the app on this computer, so check there is free disk space and try "
    "again.";
inline constexpr std::string_view kMacNeedsUpdate =
    "Your Mac needs an update before it can reach your iPhone, so install the update in System "
    "Settings and try again.";

// The app from Tolvo.
inline constexpr std::string_view kAppIncomplete =
    "The app from Tolvo is incomplete, so build it again in Tolvo and press Install on iPhone.";
inline constexpr std::string_view kDownloadStalled =
    "Downloading the app from Tolvo stalled, so check your internet connection and press Install "
    "again.";
inline constexpr std::string_view kDownloadFailed =
    "Zovazedez could not download the app from Tolvo, so check your internet connection and press "
    "Install again.";
inline constexpr std::string_view kBuildNotHandedOver =
    "Tolvo did not hand over the app (the link may have expired), so press Install on iPhone in "
    "Tolvo again.";
inline constexpr std::string_view kAppTooLarge = "This app is too large for Zovazedez to install.";
inline constexpr std::string_view kLocalCopyGone =
    "Zovazedez no longer has a copy of this app, so press Install on iPhone in Tolvo again.";
inline constexpr std::string_view kOnlyTolvoApps =
    "Zovazedez only installs apps downloaded from Tolvo.";
inline constexpr std::string_view kTolvoAppKeyFailed =
    "Zovazedez could not create a key for the Tolvo app, so try again.";
inline constexpr std::string_view kTolvoAppNotPrepared =
    "Zovazedez could not prepare the Tolvo app, so try again.";
inline constexpr std::string_view kCouldNotUnpack = "Zovazedez could not unpack the app.";
inline constexpr std::string_view kNotAnIphoneApp =
    "The download from Tolvo is not an iPhone app, so build it again in Tolvo and press Install on "
    "iPhone.";

// Network and Apple's services.
inline constexpr std::string_view kAppleUnreachable =
    "Zovazedez could not reach Apple, so check this computer's internet connection and try again.";
inline constexpr std::string_view kTooManyAttempts =
    "Apple has seen too many sign-in attempts for now, so wait a while and try again.";
inline constexpr std::string_view kSignInNoLongerAccepted =
    "Apple no longer accepts this sign-in, so sign out of Zovazedez and sign in again.";
inline constexpr std::string_view kAppleTurnedDownRequest =
    "Apple turned down Zovazedez's request, so try again in a few minutes, and sign out and back "
    "in if it keeps happening.";
inline constexpr std::string_view kAppleSignInServiceDown =
    "Apple's sign-in service is not letting Zovazedez in right now, so try again in a few minutes.";
inline constexpr std::string_view kSignInHelperUnreachable =
    "Zovazedez could not reach its sign-in helper, so try again in a few minutes.";
inline constexpr std::string_view kSomethingWentWrong =
    "Something went wrong while talking to Apple or your iPhone, so please try again.";

// Apple's sign-in service.
inline constexpr std::string_view kWrongEmailOrPassword =
    "That Apple ID email or password is not right, so check both and try again.";
inline constexpr std::string_view kWrongCode =
    "That code is not right, so check the newest code Apple sent and type it again.";
inline constexpr std::string_view kAppleIdLocked =
    "Apple has locked this Apple ID. Unlock it at " ZV_APPLE_PASSWORD_RESET_HOST
    ", then sign in again.";
inline constexpr std::string_view kSignInNotVerified =
    "Apple could not verify this sign-in from this computer, so try again in a few minutes.";
inline constexpr std::string_view kSignInWithAppleIdFirst =
    "Sign in with your Apple ID in Tolvo Zovazedez first.";
inline constexpr std::string_view kAppleEndedSignIn =
    "Apple ended Zovazedez's sign-in, so sign in with your Apple ID in Tolvo Zovazedez again.";
inline constexpr std::string_view kCodeNotEntered =
    "Sign-in stopped before a code was entered, so sign in again and type the 6-digit code Apple "
    "sends.";
inline constexpr std::string_view kTextedCodeRefused =
    "Apple didn't take the texted code, so ask for a new text and type the newest code.";
inline constexpr std::string_view kCannotTextCode =
    "Apple could not text a code right now, so sign in again and have the code sent to your "
    "devices.";
inline constexpr std::string_view kOneMoreStep =
    "Apple wants one more step for this Apple ID, so sign in once at " ZV_APPLE_ACCOUNT_HOST
    " and then try again here.";

// Apple's developer services.
inline constexpr std::string_view kUnder18 =
    "Apple does not let this Apple ID sign apps because its owner is under 18. Use an adult's "
    "Apple ID.";
inline constexpr std::string_view kAppleTermsUpdated =
    "Apple updated its terms, so sign in at " ZV_APPLE_DEVELOPER_HOST
    " with your Apple ID, tap Agree (it's free) and try again.";
inline constexpr std::string_view kDeveloperTermsNotAccepted =
    "This Apple ID has not accepted Apple's developer terms yet, so sign in once "
    "at " ZV_APPLE_DEVELOPER_HOST " and try again.";
inline constexpr std::string_view kTooManyCertificates =
    "Your Apple ID already has the most signing certificates Apple allows, so remove one under "
    "Advanced in Zovazedez and try again.";
inline constexpr std::string_view kAppleRefusedSigning =
    "Apple refused to sign the app for this Apple ID, so try again in a few minutes.";
inline constexpr std::string_view kCertificateRevoked =
    "Apple stopped accepting this computer's key for your apps, so sign out of Tolvo Zovazedez "
    "and sign in again.";
inline constexpr std::string_view kCapabilityRefused =
    "Apple wouldn't switch on something this app needs for your Apple ID, so try again in a few "
    "minutes.";
inline constexpr std::string_view kFreeAppIdLimitStart = ZV_FREE_APP_ID_LIMIT_START;
inline constexpr std::string_view kFreeAppIdLimit =
    ZV_FREE_APP_ID_LIMIT_START " and this one has used them up, so try again in a few days.";
inline constexpr std::string_view kFreeAppLimit =
    "A free Apple ID can keep only 3 of your own apps on a phone, so delete one from the iPhone "
    "and try again.";

// An own app the check-up found gone from the phone; {} is the app's name
// ("Your app" when it has none).
inline constexpr std::string_view kAppRemoved =
    "{} isn't on your iPhone anymore, so press Install to put it back.";

// The iPhone and its trust in this computer.
inline constexpr std::string_view kPhoneForgotComputer =
    "Your iPhone forgot this computer, so plug it in, unlock it and tap Trust.";
inline constexpr std::string_view kPhoneDisconnected =
    "Your iPhone was disconnected, so plug it back in and try again.";
inline constexpr std::string_view kDeveloperModeOff =
    "Developer Mode is off on your iPhone, so turn it on in Settings, Privacy & Security, and "
    "restart the phone.";
inline constexpr std::string_view kTrustPending =
    "Your iPhone is waiting for you to tap Trust, so unlock it, tap Trust and enter your "
    "passcode.";
inline constexpr std::string_view kTrustDenied =
    "Your iPhone said not to trust this computer, so unplug it, plug it back in and tap Trust.";
inline constexpr std::string_view kPhoneLocked =
    "Your iPhone is locked, so unlock it and try again.";
inline constexpr std::string_view kPhoneTooSlow =
    "Your iPhone took too long to answer, so unlock it, keep it near this computer and try again.";
inline constexpr std::string_view kPhoneStoppedAnswering =
    "Your iPhone stopped answering, so check the cable, unlock the iPhone and try again.";
inline constexpr std::string_view kMuxUnreachable =
    "This computer can't see your iPhone yet, so follow the steps in Tolvo Zovazedez to add "
    "iPhone support.";
inline constexpr std::string_view kPhoneNotConnected =
    "That iPhone is not connected, so plug it in with a cable and try again.";
inline constexpr std::string_view kSeveralPhones =
    "More than one iPhone is connected, so unplug the ones you do not want to use.";
inline constexpr std::string_view kNoPhone =
    "No iPhone is connected, so plug your iPhone into this computer with a cable and unlock it.";
inline constexpr std::string_view kPhoneStoppedAnsweringWifi =
    "Your iPhone stopped answering over the Wi-Fi, so unlock it, keep it near this computer and "
    "try again.";
inline constexpr std::string_view kCouldNotTalkToPhone =
    "Zovazedez could not talk to your iPhone, so unplug it, plug it back in and unlock it.";
inline constexpr std::string_view kTrustNotAgreed =
    "Your iPhone did not agree to trust this computer, so unplug it, plug it back in and tap "
    "Trust.";
inline constexpr std::string_view kTrustNotSaved =
    "Your iPhone trusted this computer but Zovazedez could not save that, so unplug it and try "
    "again.";
inline constexpr std::string_view kPlugInOnce =
    "Plug your iPhone into this computer with a cable once, so it can trust it.";
inline constexpr std::string_view kLostSightOfPhone =
    "Zovazedez lost sight of your iPhone, so unlock it and try again.";
inline constexpr std::string_view kNotOnThisWifi =
    "Zovazedez can't find your iPhone on this Wi-Fi, so unlock it, check it's on the same Wi-Fi "
    "as this computer, and try again.";
inline constexpr std::string_view kWifiNoAnswer =
    "Your iPhone is on this Wi-Fi but didn't answer Zovazedez, so unlock it, keep the screen on "
    "and try again.";

// The app on the iPhone.
inline constexpr std::string_view kPhoneDidNotTakeApp =
    "Your iPhone didn't take the app, so unlock it and try again.";
inline constexpr std::string_view kPhoneRejectedApp =
    "Your iPhone did not accept the app, so press Reinstall, and if that fails, sign out of "
    "Zovazedez and back in.";
inline constexpr std::string_view kAppNotKept =
    "Your iPhone didn't keep the app, so unlock it and press Install again.";
inline constexpr std::string_view kOlderVersionStill =
    "Your iPhone still has the older version of the app, so unlock it and press Install again.";
inline constexpr std::string_view kInstallUnchecked =
    "Zovazedez couldn't check that the app is on your iPhone, so unlock it, keep it near this "
    "computer and try again.";
inline constexpr std::string_view kIosTooOld =
    "This app needs a newer iPhone update, so update your iPhone and try again.";
inline constexpr std::string_view kPhoneFull =
    "Your iPhone is too full for this app, so free up some space on it and try again.";

// Time-outs of the install steps (the download step's is kDownloadStalled).
inline constexpr std::string_view kFindPhoneTookTooLong =
    "Looking for your iPhone took too long, so unlock it, check the cable or the Wi-Fi and try "
    "again.";
inline constexpr std::string_view kTrustTookTooLong =
    "Your iPhone did not answer the Trust question in time, so unlock it, tap Trust and try "
    "again.";
inline constexpr std::string_view kSignInTookTooLong =
    "Signing in to Apple took too long, so check this computer's internet connection and try "
    "again.";
inline constexpr std::string_view kSignTookTooLong =
    "Signing the app with Apple took too long, so check this computer's internet connection and "
    "try again.";
inline constexpr std::string_view kCopyTookTooLong =
    "Copying the app to your iPhone took too long, so unlock it, keep it near this computer and "
    "try again.";

// The link to the Tolvo account.
inline constexpr std::string_view kLinkNotKept =
    "This computer's keychain would not keep the link to your Tolvo account, so try again.";
inline constexpr std::string_view kLinkNotSaved =
    "Zovazedez could not save the link to your Tolvo account, so try again.";

// Window commands.
inline constexpr std::string_view kEnterSixDigitCode = "Enter the 6-digit code.";
inline constexpr std::string_view kNotWaitingForCode =
    "Zovazedez is not waiting for a code right now.";
inline constexpr std::string_view kSignInAlreadyEnded =
    "That sign-in has already ended, so start again.";
inline constexpr std::string_view kSettingNotSaved = "Zovazedez could not save that setting.";
inline constexpr std::string_view kLinkNotAllowed = "Zovazedez does not open that link.";
inline constexpr std::string_view kBrowserNotOpened = "Zovazedez could not open your browser.";
inline constexpr std::string_view kNoRecordOfApp =
    "Zovazedez has no record of that app on that iPhone.";
inline constexpr std::string_view kSignInFirst = "Sign in with your Apple ID first.";
inline constexpr std::string_view kConnectTolvoFirst =
    "Connect Tolvo Zovazedez to your Tolvo account first.";
inline constexpr std::string_view kPlugInIphone =
    "Plug your iPhone into this computer, then try again.";
inline constexpr std::string_view kPressConnectForTolvoApp =
    "Press Connect first, so Tolvo can send the Tolvo app.";
inline constexpr std::string_view kTolvoUnreachable =
    "Zovazedez couldn't reach Tolvo, so check the internet and try again.";
inline constexpr std::string_view kConnectIphoneFirst =
    "Connect your iPhone to this computer first.";
inline constexpr std::string_view kPressConnectAgain =
    "Press Connect again, so Tolvo can send the Tolvo app.";
inline constexpr std::string_view kTolvoAppNotReady =
    "Tolvo couldn't get the Tolvo app ready, so try again in a minute.";
inline constexpr std::string_view kConnectTookTooLong =
    "That took too long, so press Connect again.";

#undef ZV_FREE_APP_ID_LIMIT_START

// Every sentence above (kFreeAppIdLimitStart is a start, not a sentence).
inline constexpr std::array kAll = {
    kCredentialStoreRefused,
    kComputerDiskFull,
    kMacNeedsUpdate,
    kAppIncomplete,
    kDownloadStalled,
    kDownloadFailed,
    kBuildNotHandedOver,
    kAppTooLarge,
    kLocalCopyGone,
    kOnlyTolvoApps,
    kNotAnIphoneApp,
    kCouldNotUnpack,
    kSignInWithAppleIdFirst,
    kTolvoAppKeyFailed,
    kTolvoAppNotPrepared,
    kAppleUnreachable,
    kTooManyAttempts,
    kSignInNoLongerAccepted,
    kAppleTurnedDownRequest,
    kAppleSignInServiceDown,
    kSignInHelperUnreachable,
    kSomethingWentWrong,
    kWrongEmailOrPassword,
    kWrongCode,
    kAppleIdLocked,
    kSignInNotVerified,
    kAppleEndedSignIn,
    kCodeNotEntered,
    kTextedCodeRefused,
    kCannotTextCode,
    kOneMoreStep,
    kUnder18,
    kAppleTermsUpdated,
    kDeveloperTermsNotAccepted,
    kTooManyCertificates,
    kAppleRefusedSigning,
    kCertificateRevoked,
    kCapabilityRefused,
    kFreeAppIdLimit,
    kFreeAppLimit,
    kPhoneForgotComputer,
    kPhoneDisconnected,
    kDeveloperModeOff,
    kTrustPending,
    kTrustDenied,
    kPhoneLocked,
    kPhoneTooSlow,
    kPhoneStoppedAnswering,
    kMuxUnreachable,
    kPhoneNotConnected,
    kSeveralPhones,
    kNoPhone,
    kPhoneStoppedAnsweringWifi,
    kCouldNotTalkToPhone,
    kTrustNotAgreed,
    kTrustNotSaved,
    kPlugInOnce,
    kLostSightOfPhone,
    kNotOnThisWifi,
    kWifiNoAnswer,
    kPhoneDidNotTakeApp,
    kPhoneRejectedApp,
    kAppNotKept,
    kOlderVersionStill,
    kInstallUnchecked,
    kIosTooOld,
    kPhoneFull,
    kFindPhoneTookTooLong,
    kTrustTookTooLong,
    kSignInTookTooLong,
    kSignTookTooLong,
    kCopyTookTooLong,
    kLinkNotKept,
    kLinkNotSaved,
};

// The window commands' own sentences (answers to a command, never a job's
// or the check-up's problem).
inline constexpr std::array kWindowCommandSentences = {
    kEnterSixDigitCode,  kNotWaitingForCode, kSignInAlreadyEnded,      kSettingNotSaved,
    kLinkNotAllowed,     kBrowserNotOpened,  kNoRecordOfApp,           kSignInFirst,
    kConnectTolvoFirst,  kPlugInIphone,      kPressConnectForTolvoApp, kTolvoUnreachable,
    kConnectIphoneFirst, kPressConnectAgain, kTolvoAppNotReady,        kConnectTookTooLong,
};

// What every route that starts installs answers past the installs waiting
// it takes (kUnfinishedJobsMost): never a job's problem, as no job is made.
inline constexpr std::string_view kTooManyInstallsWaiting =
    "Zovazedez already has many installs waiting, so let them finish and press Install again.";

}  // namespace sentence

// Writes the chain to the log: one WARN line "operation failed: " followed by
// render_error_report of it, under the "errors" module.
void log_error(const ErrorChain& chain);

// The one-line report of a chain: its node lines (and "Caused by" lines),
// tree drawing removed, each cut to 300 characters (log::cut), joined by
// " <- "; with no such line, its first non-blank line, cut the same way.
std::string render_error_report(const ErrorChain& chain);
// The same from a chain's full text.
std::string render_error_report(std::string_view full_text);

// The user sentence for a failure of sign-in, Apple or network work. Logs
// the chain first.
std::string error_sentence(const ErrorChain& chain);

// The user sentence for a failed install. Logs the chain first.
std::string install_error_sentence(const ErrorChain& chain, bool over_wifi);

// The sentence for one Apple-layer error, if it has one. Refusals with codes
// not in the tables log a WARN line with Apple's message.
std::optional<std::string> apple_error_sentence(const signin::SideloadError& error);

// The sentence for one device-protocol error, if it has one.
std::optional<std::string> device_error_sentence(const device::MobrixError& error);

// The sentence for the first known phrase in a chain's text, if any.
std::optional<std::string> sentence_from_text(std::string_view text);

// True when the chain says the connection to the phone was lost. A failure
// of this computer's own files is not a lost connection.
bool is_connection_lost(const ErrorChain& chain);

// True when the chain says the network failed (DNS, connect, send, time-out,
// unreachable network or host).
bool is_network_error(const ErrorChain& chain);

}  // namespace zovazizor::state
