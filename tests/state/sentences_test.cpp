// The translation of error chains into user sentences, walked table by table:
// each case builds a chain the way the lower layers build it and checks the
// sentence, and through it the problem code and help topic the window gets.
#include "state/sentences.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "state/problem_codes.hpp"

namespace zovazizor::state {
namespace {

using device::MobrixError;
using signin::SideloadError;
using K = MobrixError::Kind;
namespace s = sentence;
namespace pc = problem_code;
namespace ht = help_topic;

// ---- chain fixtures, shaped as the lower layers make them ----

ErrorChain mobrix(K kind) {
  // Goes through the device layer's own conversion instead of wrapping the error by hand, so the
  // tests see the nodes that real device failures have.
  return device::to_chain(MobrixError::of(kind));
}
// For this kind the text decides as well, because the same refusal can mean the app limit, a
// revoked certificate or something else.
ErrorChain verification_failed(std::string message) {
  return device::to_chain(
      MobrixError::with_text(K::ApplicationVerificationFailed, std::move(message)));
}
// A reset on the device connection. The conversion puts an IoError beneath the device error, so
// the chain has two nodes, unlike the bare IoError that io() makes.
ErrorChain socket_reset() {
  return device::to_chain(MobrixError::socket(std::error_code(ECONNRESET, std::system_category())));
}
// A refusal by the sign-in service. The number picks the sentence; the message matters for the log
// when the number is not a known one.
ErrorChain auth(std::int64_t code, std::string message = "refused") {
  return ErrorChain::of(SideloadError::auth(code, std::move(message)));
}
// The same for the developer service, which has its own table of numbers.
ErrorChain developer(std::int64_t code, std::string message = "refused") {
  return ErrorChain::of(SideloadError::developer(code, std::move(message)));
}
// An answer that arrived with an HTTP status. The address is a parameter because a helper named in
// it changes the sentence.
ErrorChain http_status(int status, std::string url = "https://gsa.apple.com/grandslam") {
  return ErrorChain::of(HttpError{HttpError::Kind::Status, status, std::move(url), ""});
}
// A request that failed without a usable answer, so it carries a kind but no status.
ErrorChain http(HttpError::Kind kind) {
  return ErrorChain::of(HttpError{kind, std::nullopt, "https://gsa.apple.com/grandslam", "boom"});
}
// local_file marks a failure on this computer's own files. It defaults to false, which lets an
// error such as EACCES be taken for a failure of the connection to the phone.
ErrorChain io(int err, bool local_file = false) {
  return ErrorChain::of(
      IoError{std::error_code(err, std::generic_category()), "writing", local_file});
}
// Buries the failure under two layers of context, so a translator that looked only at the
// outermost node would fail. The two texts must stay free of the phrases sentence_from_text knows,
// or they would decide the result themselves.
ErrorChain in_context(ErrorChain c) {
  return std::move(c).context("installing the app").context("running the install");
}

// What the window gets for a sentence.
struct Outcome {
  // Holds views, so it has to be filled from constants that outlive the test. An empty code has a
  // meaning in the phrase test below: only the sentence is checked.
  std::string_view sentence;
  ProblemCode code;
  HelpTopic topic;
};

struct Case {
  // Printed with each failed expectation, and in the device table also used to pick out the rows
  // that read differently during an install.
  std::string name;
  // A function rather than a finished chain, since in_context uses up what it is given and some
  // tests translate the same case two or three times.
  std::function<ErrorChain()> chain;
  Outcome want;
};

// Code and topic are looked up from the sentence that came out, not from the chain. This ties the
// two tables together: a sentence that problem_codes does not know would show up here.
void expect_outcome(const std::string& got, const Case& c) {
  EXPECT_EQ(got, c.want.sentence) << c.name;
  EXPECT_EQ(problem_code_for(got), c.want.code) << c.name;
  EXPECT_EQ(help_topic_for(got), c.want.topic) << c.name;
}

int count_starting(const std::vector<std::string>& lines, std::string_view start) {
  // Log lines carry time, level and module before the message.
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    // The colon and space before the text tie the match to the beginning of the message that
    // follows the module name.
    return l.find(std::string(": ") + std::string(start)) != std::string::npos;
  }));
}

// ---- Apple's codes ----

TEST(ErrorSentence, AppleCodeTablesGiveTheirSentences) {
  const Outcome down{s::kAppleSignInServiceDown, pc::kAppleDown, ht::kApple};
  const Outcome wrong{s::kWrongEmailOrPassword, pc::kAppleSignedOut, ht::kAppleSignIn};
  // The rows with an unlisted number show the fallback of each service: -20210 lies right beside
  // the known -20209 and still gets the general sentence, so numbers are compared exactly and not
  // by range. A wrapped device error is judged by the device table, and when that has nothing for
  // it the result is the general sentence.
  const std::vector<Case> cases = {
      {"auth -80045", [] { return auth(-80045); }, down},
      {"auth -45061", [] { return auth(-45061); }, down},
      {"auth -36607", [] { return auth(-36607); }, down},
      {"auth -22421", [] { return auth(-22421); }, {s::kTooManyAttempts, pc::kUnknown, ht::kApple}},
      {"auth -22406", [] { return auth(-22406); }, wrong},
      {"auth -20970", [] { return auth(-20970); }, wrong},
      {"auth -20101", [] { return auth(-20101); }, wrong},
      {"auth -21669", [] { return auth(-21669); }, {s::kWrongCode, pc::kUnknown, ht::kOther}},
      {"auth -20209",
       [] { return auth(-20209); },
       {s::kAppleIdLocked, pc::kAppleSignedOut, ht::kAppleSignIn}},
      {"auth other",
       [] { return auth(-20210); },
       {s::kSignInNotVerified, pc::kUnknown, ht::kApple}},
      {"developer 1102", [] { return developer(1102); }, {s::kUnder18, pc::kUnknown, ht::kApple}},
      {"developer 4550",
       [] { return developer(4550); },
       {s::kAppleTermsUpdated, pc::kAppleTerms, ht::kAppleTerms}},
      {"developer 7460",
       [] { return developer(7460); },
       {s::kTooManyCertificates, pc::kUnknown, ht::kOther}},
      {"developer other",
       [] { return developer(35); },
       {s::kAppleRefusedSigning, pc::kUnknown, ht::kApple}},
      {"invalid bundle",
       [] { return ErrorChain::of(SideloadError::invalid_bundle("no Info.plist")); },
       {s::kAppIncomplete, pc::kUnknown, ht::kOther}},
      {"plist parse error has no sentence",
       [] { return ErrorChain::of(SideloadError::plist_parse("bad")); },
       {s::kSomethingWentWrong, pc::kUnknown, ht::kPhone}},
      {"wrapped device error",
       [] { return ErrorChain::of(SideloadError::mobrix(MobrixError::of(K::UserDeniedPairing))); },
       {s::kTrustDenied, pc::kTrustDenied, ht::kPhone}},
      {"wrapped device error without sentence",
       [] { return ErrorChain::of(SideloadError::mobrix(MobrixError::of(K::NotFound))); },
       {s::kSomethingWentWrong, pc::kUnknown, ht::kPhone}},
  };
  for (const auto& c : cases) expect_outcome(error_sentence(in_context(c.chain())), c);
}

TEST(ErrorSentence, SiteHostsAppearInTheirSentences) {
  // The wording is spelled out here while the host comes from its constant, so the test fails if a
  // host is missing from its sentence or stands in the wrong place.
  EXPECT_EQ(error_sentence(auth(-20209)), "Apple has locked this Apple ID. Unlock it at " +
                                              std::string(kApplePasswordResetHost) +
                                              ", then sign in again.");
  EXPECT_EQ(error_sentence(developer(4550)),
            "Apple updated its terms, so sign in at " + std::string(kAppleDeveloperHost) +
                " with your Apple ID, tap Agree (it's free) and try again.");
  EXPECT_EQ(*sentence_from_text("additional authentication required"),
            "Apple wants one more step for this Apple ID, so sign in once at " +
                std::string(kAppleAccountHost) + " and then try again here.");
}

// A known number says enough by itself. For an unknown one the service's own message is the only
// clue to what happened, so it gets a log line in addition to the usual "operation failed" line.
TEST(ErrorSentence, KnownCodesLogOnlyTheFailureAndUnknownCodesLogApplesMessage) {
  {
    // Each block has a capture of its own, so the counts cover one translation at a time.
    log::Capture capture;
    EXPECT_EQ(error_sentence(developer(7460, "too many certs").context("signing the app")),
              s::kTooManyCertificates);
    EXPECT_EQ(count_starting(capture.lines(), "operation failed: "), 1);
    EXPECT_EQ(count_starting(capture.lines(), "developer service refused: "), 0);
  }
  {
    log::Capture capture;
    // 35 is not in the developer table: the person gets the general sentence, and the message,
    // which could have told more, goes to the log.
    EXPECT_EQ(error_sentence(developer(35, "Your session has expired")), s::kAppleRefusedSigning);
    EXPECT_EQ(count_starting(capture.lines(), "operation failed: "), 1);
    EXPECT_EQ(
        count_starting(capture.lines(), "developer service refused: Your session has expired"), 1);
  }
  {
    log::Capture capture;
    EXPECT_EQ(error_sentence(auth(-20210, "Something odd")), s::kSignInNotVerified);
    EXPECT_EQ(count_starting(capture.lines(), "sign-in refused: Something odd"), 1);
  }
  {
    log::Capture capture;
    // The install path reports its failure the same way, once, although it uses different rules to
    // choose the sentence.
    install_error_sentence(io(ECONNRESET), false);
    EXPECT_EQ(count_starting(capture.lines(), "operation failed: "), 1);
  }
}

TEST(ErrorSentence, ApplesMessageIsCutInTheLogLine) {
  const std::string message(1'000'000, 'm');
  // The longest run that may reach the log. The first check wants all 300 letters after the
  // prefix, and the loop looks for 301 in a row in any line, so together they fix the cut at
  // exactly 300.
  const std::string kept(300, 'm');
  {
    log::Capture capture;
    error_sentence(developer(35, message));
    EXPECT_EQ(count_starting(capture.lines(), "developer service refused: " + kept), 1);
    // Goes over all captured lines, because the "operation failed" line is built from the same
    // chain and must not carry the long message either.
    for (const auto& line : capture.lines())
      EXPECT_EQ(line.find(kept + "m"), std::string::npos) << line.substr(0, 80);
  }
  {
    log::Capture capture;
    error_sentence(auth(-20210, message));
    EXPECT_EQ(count_starting(capture.lines(), "sign-in refused: " + kept), 1);
    for (const auto& line : capture.lines())
      EXPECT_EQ(line.find(kept + "m"), std::string::npos) << line.substr(0, 80);
  }
}

TEST(ErrorSentence, OperationFailedLineHoldsTheOneLineReport) {
  log::Capture capture;
  error_sentence(mobrix(K::PasswordProtected).context("reading the phone"));
  const auto lines = capture.lines();
  // No second line: a device error brings no message from Apple to record. The assertion also
  // guards the lines[0] uses below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("WARN"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("errors"));
  // The report runs from the outermost context to the cause, with " <- " between nodes.
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("operation failed: ● reading the phone <- ● device is locked"));
}

// ---- device-protocol errors ----

TEST(ErrorSentence, DeviceVariantTableGivesItsSentences) {
  // Two different device errors mean the same thing to the person: the pairing no longer holds.
  const Outcome forgot{s::kPhoneForgotComputer, pc::kTrustLost, ht::kPhone};
  // The verification rows depend on letter case in different ways: "revoked" counts in any case,
  // the limit phrase only as the phone writes it. The typed error is settled before any phrase
  // search, so the capitalised limit phrase ends as a plain rejection, although sentence_from_text
  // alone would recognise it.
  const std::vector<Case> cases = {
      {"SessionInactive", [] { return mobrix(K::SessionInactive); }, forgot},
      {"InvalidHostID", [] { return mobrix(K::InvalidHostID); }, forgot},
      {"DeviceNotFound",
       [] { return mobrix(K::DeviceNotFound); },
       {s::kPhoneDisconnected, pc::kCopyDropped, ht::kPhone}},
      {"DeveloperModeNotEnabled",
       [] { return mobrix(K::DeveloperModeNotEnabled); },
       {s::kDeveloperModeOff, pc::kDeveloperModeOff, ht::kPhone}},
      {"PairingDialogResponsePending",
       [] { return mobrix(K::PairingDialogResponsePending); },
       {s::kTrustPending, pc::kTrustAsking, ht::kPhone}},
      {"UserDeniedPairing",
       [] { return mobrix(K::UserDeniedPairing); },
       {s::kTrustDenied, pc::kTrustDenied, ht::kPhone}},
      {"PasswordProtected",
       [] { return mobrix(K::PasswordProtected); },
       {s::kPhoneLocked, pc::kPhoneLocked, ht::kPhone}},
      {"Timeout", [] { return mobrix(K::Timeout); }, {s::kPhoneTooSlow, pc::kUnknown, ht::kPhone}},
      {"verification: install limit",
       [] {
         return verification_failed(
             "This app cannot be installed because the maximum number of installed apps was "
             "reached");
       },
       {s::kFreeAppLimit, pc::kFreeAppLimit, ht::kOther}},
      {"verification: revoked in any case",
       [] { return verification_failed("The signing certificate was REVOKED"); },
       {s::kCertificateRevoked, pc::kCertificateRevoked, ht::kApple}},
      // The limit phrase counts only in the case the phone writes it.
      {"verification: limit phrase in another case",
       [] { return verification_failed("Maximum Number Of Installed Apps"); },
       {s::kPhoneRejectedApp, pc::kPhoneRefused, ht::kPhone}},
      {"verification: anything else",
       [] { return verification_failed("A valid provisioning"); },
       {s::kPhoneRejectedApp, pc::kPhoneRefused, ht::kPhone}},
      {"a variant without sentence",
       [] { return mobrix(K::ServiceNotFound); },
       {s::kSomethingWentWrong, pc::kUnknown, ht::kPhone}},
  };
  // Every row is translated twice, for a general operation and for an install over the cable, with
  // a fresh chain each time.
  for (const auto& c : cases) {
    expect_outcome(error_sentence(in_context(c.chain())), c);
    expect_outcome(install_error_sentence(in_context(c.chain()), false), [&] {
      // Lost connections (and no sentence at all) read differently on the
      // install path; everything else is the same sentence.
      Case install = c;
      // The install path looks for a lost connection before it asks the device table, and a phone
      // that is gone or timed out counts as one.
      if (c.name == "DeviceNotFound" || c.name == "Timeout")
        install.want = {s::kPhoneStoppedAnswering, pc::kCopyDropped, ht::kPhone};
      // The last resort differs by path: the general path says that something went wrong, while an
      // install can say that the phone did not take the app.
      if (c.name == "a variant without sentence")
        install.want = {s::kPhoneDidNotTakeApp, pc::kPhoneRefused, ht::kPhone};
      return install;
    }());
  }
}

TEST(DeviceErrorSentence, VariantsOutsideTheTableGiveNone) {
  // No sentence from this table does not mean no sentence at all: the caller goes on with its
  // other rules. A socket failure, for example, has none here but is a lost connection on the
  // install path. DeviceLocked has none either; it is PasswordProtected that carries the
  // locked-phone sentence.
  for (K kind : {K::Socket, K::Tls, K::NotFound, K::DeviceLocked, K::GetProhibited,
                 K::InternalError, K::MisagentFailure, K::CanceledByUser})
    EXPECT_EQ(device_error_sentence(MobrixError::of(kind)), std::nullopt)
        << device::kind_name(kind);
  EXPECT_EQ(device_error_sentence(MobrixError::afc(device::AfcError::NoSpaceLeft)), std::nullopt);
}

// ---- other kinds found by the walk ----

TEST(ErrorSentence, CredentialStoreAndPropertyListFailures) {
  // A PlistError node means the app is incomplete, while a SideloadError made by plist_parse gets
  // no sentence of its own. The two look alike but are told apart by type.
  const std::vector<Case> cases = {
      {"credential store",
       [] { return ErrorChain::of(CredentialError{"locked collection"}); },
       {s::kCredentialStoreRefused, pc::kUnknown, ht::kOther}},
      {"property list",
       [] { return ErrorChain::of(PlistError{"unexpected end"}); },
       {s::kAppIncomplete, pc::kUnknown, ht::kOther}},
  };
  for (const auto& c : cases) expect_outcome(error_sentence(in_context(c.chain())), c);
}

TEST(ErrorSentence, FirstKnownNodeInDepthFirstOrderDecidesThroughSeveralLayers) {
  // outer
  // ├─ reading the reply <- Plist parse error (no sentence)
  // ╰─ talking to Apple <- asking the phone <- user denied pairing
  auto first = ErrorChain::of(SideloadError::plist_parse("truncated")).context("reading the reply");
  // The device error lies under two contexts in the second cause. The first cause has a recognised
  // type but no sentence for it, so the walk has to go on to the next branch instead of stopping
  // there.
  auto second =
      mobrix(K::UserDeniedPairing).context("asking the phone").context("talking to Apple");
  auto chain = ErrorChain::message("signing in");
  chain.add_cause(std::move(first));
  chain.add_cause(second);
  EXPECT_EQ(error_sentence(chain), s::kTrustDenied);

  // A credential failure deeper in the first cause comes before a developer
  // refusal in the second.
  auto both = ErrorChain::message("outer");
  both.add_cause(ErrorChain::of(CredentialError{"denied"}).context("a").context("b"));
  both.add_cause(developer(7460));
  EXPECT_EQ(error_sentence(both), s::kCredentialStoreRefused);

  // Known kinds win over phrases in the text.
  auto phrase_and_kind = mobrix(K::PasswordProtected).context("no developer teams");
  EXPECT_EQ(error_sentence(phrase_and_kind), s::kPhoneLocked);
}

// ---- phrases ----

TEST(SentenceFromText, PhrasesInTheirOrder) {
  // A text and what should come of it. Rows with an empty code only check which phrase wins when a
  // text contains two.
  struct PhraseCase {
    std::string text;
    Outcome want;
  };
  // The phrases are tried in a fixed order and the first hit is final. In "no developer teams; 429
  // too many requests" both would match, and the developer-team phrase wins because its rule comes
  // earlier. Moving a rule in the implementation can therefore change these last rows while the
  // single-phrase rows still pass.
  const std::vector<PhraseCase> cases = {
      {"There are Not Enough Available App IDs",
       {s::kFreeAppIdLimit, pc::kFreeAppIdLimit, ht::kOther}},
      {"MAXIMUM NUMBER OF INSTALLED APPS", {s::kFreeAppLimit, pc::kFreeAppLimit, ht::kOther}},
      {"Certificate was Revoked", {s::kCertificateRevoked, pc::kCertificateRevoked, ht::kApple}},
      {"Program License Agreement has been updated",
       {s::kAppleTermsUpdated, pc::kAppleTerms, ht::kAppleTerms}},
      {"No developer teams", {s::kDeveloperTermsNotAccepted, pc::kUnknown, ht::kAppleTerms}},
      {"HTTP 429 Too Many Requests", {s::kTooManyAttempts, pc::kUnknown, ht::kApple}},
      {"No 2FA code provided", {s::kCodeNotEntered, pc::kAppleSignedOut, ht::kAppleSignIn}},
      {"no 2fa method selected", {s::kCodeNotEntered, pc::kAppleSignedOut, ht::kAppleSignIn}},
      {"SMS 2FA code submission failed", {s::kTextedCodeRefused, pc::kUnknown, ht::kApple}},
      {"SMS 2FA request failed", {s::kCannotTextCode, pc::kUnknown, ht::kApple}},
      {"Failed to request SMS 2FA", {s::kCannotTextCode, pc::kUnknown, ht::kApple}},
      {"Capabilities could not be set", {s::kCapabilityRefused, pc::kUnknown, ht::kApple}},
      {"adding the App Group", {s::kCapabilityRefused, pc::kUnknown, ht::kApple}},
      {"Additional authentication required",
       {s::kOneMoreStep, pc::kAppleSignedOut, ht::kAppleSignIn}},
      // Earlier rows win.
      {"no developer teams; 429 too many requests", {s::kDeveloperTermsNotAccepted, {}, {}}},
      {"additional authentication required for the app group", {s::kCapabilityRefused, {}, {}}},
      {"not enough available app ids; maximum number of installed apps",
       {s::kFreeAppIdLimit, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = sentence_from_text(c.text);
    // Has to be an assertion, since *got is read on the next line.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want.sentence) << c.text;
    if (!c.want.code.empty()) {
      EXPECT_EQ(problem_code_for(*got), c.want.code) << c.text;
      EXPECT_EQ(help_topic_for(*got), c.want.topic) << c.text;
      // The same phrase reached through a chain, and on the install path.
      auto chain = in_context(ErrorChain::message(c.text));
      EXPECT_EQ(error_sentence(chain), c.want.sentence) << c.text;
      EXPECT_EQ(install_error_sentence(chain, false), c.want.sentence) << c.text;
    }
  }
  // Half a rule is not enough: "revoked" needs a certificate in the same text and the other way
  // round, "too many requests" needs its 429, and "app" is not yet "app group".
  for (std::string_view none : {"revoked", "a certificate", "", "too many requests", "app"})
    EXPECT_EQ(sentence_from_text(none), std::nullopt) << none;
}

TEST(SentenceFromText, LowerCasingIsUnicode) {
  // KELVIN SIGN lower-cases to an ASCII k.
  EXPECT_EQ(sentence_from_text("certificate REVO\u212AED"), s::kCertificateRevoked);
  // The accented capital at the end is outside ASCII and must not keep the phrase before it from
  // matching.
  EXPECT_EQ(sentence_from_text("NO DEVELOPER TEAMS \u00C9"), s::kDeveloperTermsNotAccepted);
}

// ---- HTTP failures ----

TEST(ErrorSentence, HttpFailures) {
  // A request that got no answer is blamed on this computer's internet connection, while an error
  // status is blamed on the service that sent it.
  const Outcome offline{s::kAppleUnreachable, pc::kComputerOffline, ht::kNoInternet};
  const Outcome helper{s::kSignInHelperUnreachable, pc::kAppleDown, ht::kApple};
  const Outcome nothing{s::kSomethingWentWrong, pc::kUnknown, ht::kPhone};
  // Names the sign-in helper in a context above the failure. The name is searched for in the whole
  // chain, so the HTTP error itself need not mention it.
  auto anisette = [](ErrorChain c) { return std::move(c).context("fetching anisette data"); };
  // The order of the rules shows in the rows with the helper named: a failed connection and a 429
  // keep their usual sentence, while 403 and 404 turn into the helper's. The name also counts in
  // the address and in any letter case. 400 and 499 bound the range of refused requests, 500 opens
  // that of service failures, and 302 and 600 lie outside both.
  const std::vector<Case> cases = {
      {"connect", [] { return http(HttpError::Kind::Connect); }, offline},
      {"timeout", [] { return http(HttpError::Kind::Timeout); }, offline},
      {"connect, helper named", [&] { return anisette(http(HttpError::Kind::Connect)); }, offline},
      {"429", [] { return http_status(429); }, {s::kTooManyAttempts, pc::kUnknown, ht::kApple}},
      {"429, helper named",
       [&] { return anisette(http_status(429)); },
       {s::kTooManyAttempts, pc::kUnknown, ht::kApple}},
      {"401",
       [] { return http_status(401); },
       {s::kSignInNoLongerAccepted, pc::kAppleSignedOut, ht::kAppleSignIn}},
      {"403",
       [] { return http_status(403); },
       {s::kSignInNoLongerAccepted, pc::kAppleSignedOut, ht::kAppleSignIn}},
      {"403, helper named", [&] { return anisette(http_status(403)); }, helper},
      {"400",
       [] { return http_status(400); },
       {s::kAppleTurnedDownRequest, pc::kUnknown, ht::kApple}},
      {"499",
       [] { return http_status(499); },
       {s::kAppleTurnedDownRequest, pc::kUnknown, ht::kApple}},
      {"404, helper named", [&] { return anisette(http_status(404)); }, helper},
      {"500",
       [] { return http_status(500); },
       {s::kAppleSignInServiceDown, pc::kAppleDown, ht::kApple}},
      {"503",
       [] { return http_status(503); },
       {s::kAppleSignInServiceDown, pc::kAppleDown, ht::kApple}},
      {"503 from the helper's address",
       [] { return http_status(503, "https://ani.example/v3/ANISETTE"); }, helper},
      {"302 is skipped", [] { return http_status(302); }, nothing},
      {"600 is skipped", [] { return http_status(600); }, nothing},
      {"302 then 500: the next status decides",
       [] {
         // The 302 comes first but has no sentence, so it is passed over and the 500 behind it
         // decides.
         auto c = ErrorChain::message("outer");
         c.add_cause(http_status(302));
         c.add_cause(http_status(500));
         return c;
       },
       {s::kAppleSignInServiceDown, pc::kAppleDown, ht::kApple}},
      {"send failure is a network error", [] { return http(HttpError::Kind::Send); }, offline},
      {"body failure is nothing known", [] { return http(HttpError::Kind::Body); }, nothing},
      {"no HTTP failure, helper named", [] { return ErrorChain::message("Anisette provisioning"); },
       helper},
      {"network phrase in the text",
       [] { return ErrorChain::message("dns error: failed to lookup address"); }, offline},
  };
  for (const auto& c : cases) expect_outcome(error_sentence(in_context(c.chain())), c);
}

TEST(IsNetworkError, KindsAndPhrases) {
  // Connect, Timeout and Send count as network trouble. Body does not, and neither does a status,
  // since a server that answers was reached.
  EXPECT_TRUE(is_network_error(in_context(http(HttpError::Kind::Connect))));
  EXPECT_TRUE(is_network_error(in_context(http(HttpError::Kind::Timeout))));
  EXPECT_TRUE(is_network_error(in_context(http(HttpError::Kind::Send))));
  EXPECT_FALSE(is_network_error(in_context(http(HttpError::Kind::Body))));
  EXPECT_FALSE(is_network_error(http_status(500)));
  // A later HTTP failure still counts after one that does not.
  auto c = ErrorChain::message("outer");
  // The first HTTP error settles nothing when it is not a network one; the search goes on to the
  // second.
  c.add_cause(http_status(500));
  c.add_cause(http(HttpError::Kind::Connect));
  EXPECT_TRUE(is_network_error(c));
  // Found in any letter case, which is why the phrases are written with mixed capitals here.
  for (std::string_view phrase :
       {"DNS error", "error sending request", "Connection refused", "operation timed out",
        "Network is unreachable", "No route to host"})
    EXPECT_TRUE(is_network_error(ErrorChain::message(std::string(phrase)))) << phrase;
  // A reset is left out on purpose of this list: on the install path the same words mean that the
  // phone went away.
  EXPECT_FALSE(is_network_error(ErrorChain::message("connection reset")));
}

// ---- the install path ----

TEST(InstallErrorSentence, LostConnectionsComeFirstAndReadByTheLink) {
  // Each entry is a way for the phone to drop off during a copy: by type, by I/O error or by text
  // alone. The bare EACCES belongs here because nothing marks it as coming from a local file.
  const std::vector<std::pair<std::string, std::function<ErrorChain()>>> lost = {
      {"device socket", [] { return socket_reset(); }},
      {"device timeout", [] { return mobrix(K::Timeout); }},
      {"device gone", [] { return mobrix(K::DeviceNotFound); }},
      {"I/O failure of the connection", [] { return io(ECONNRESET); }},
      {"I/O failure without origin (permission)", [] { return io(EACCES); }},
      {"text: broken pipe", [] { return ErrorChain::message("write: Broken pipe"); }},
      {"text: connection reset", [] { return ErrorChain::message("Connection Reset by peer"); }},
      {"text: socket io failed",
       [] { return ErrorChain::of(SideloadError::mobrix(MobrixError::socket({}))); }},
      // Before any device or Apple sentence.
      {"lost connection before a device sentence",
       [] {
         // The locked-phone error is met first in the walk and has a sentence, yet the broken pipe
         // behind it wins, so the whole chain is checked for a lost connection before any sentence
         // is looked up.
         auto c = mobrix(K::PasswordProtected).context("reading");
         c.add_cause(io(EPIPE));
         return c;
       }},
  };
  for (const auto& [name, chain] : lost) {
    // Checked apart from the sentence, so a failure shows whether the detection or the wording is
    // at fault.
    EXPECT_TRUE(is_connection_lost(in_context(chain()))) << name;
    // The chain member stays empty because expect_outcome reads only the name and the wanted
    // outcome; calling it would throw.
    expect_outcome(install_error_sentence(in_context(chain()), false),
                   {name, nullptr, {s::kPhoneStoppedAnswering, pc::kCopyDropped, ht::kPhone}});
    // Only the link differs from the call above: over Wi-Fi the person gets another sentence, with
    // the same code and topic.
    expect_outcome(install_error_sentence(in_context(chain()), true),
                   {name, nullptr, {s::kPhoneStoppedAnsweringWifi, pc::kCopyDropped, ht::kPhone}});
  }
}

TEST(InstallErrorSentence, LocalFileFailuresAreAboutThisComputerNotThePhone) {
  // ENOSPC, EDQUOT and EROFS speak of a disk, so they count as local even without the flag. EACCES
  // needs local_file set to true; without it the test above takes the same error for a lost phone.
  const std::vector<std::pair<std::string, std::function<ErrorChain()>>> local = {
      {"no space", [] { return io(ENOSPC); }},
      {"quota", [] { return io(EDQUOT); }},
      {"read-only file system", [] { return io(EROFS); }},
      {"data folder refused", [] { return io(EACCES, true); }},
      {"from the file helper",
       [] {
         // fail_file_io is given no flag, yet its EPERM must read as local: the helper's error is
         // enough to tell that a file on this computer was meant.
         return fail_file_io(std::error_code(EPERM, std::generic_category()), "creating work")
             .error();
       }},
  };
  for (const auto& [name, chain] : local) {
    EXPECT_FALSE(is_connection_lost(in_context(chain()))) << name;
    // The link to the phone must make no difference when the fault lies on this computer.
    for (bool wifi : {false, true})
      expect_outcome(install_error_sentence(in_context(chain()), wifi),
                     {name, nullptr, {s::kComputerDiskFull, pc::kComputerDiskFull, ht::kOther}});
  }
  // A device socket failure in the same chain still means the phone went away.
  auto both = ErrorChain::message("outer");
  // The disk failure comes first in the chain and still loses, so the order on the install path is
  // lost device connection, then local file failure, then device and Apple sentences.
  both.add_cause(io(ENOSPC));
  both.add_cause(socket_reset());
  EXPECT_TRUE(is_connection_lost(both));
  EXPECT_EQ(install_error_sentence(both, false), s::kPhoneStoppedAnswering);
  // The local failure outranks device and Apple sentences, as a lost
  // connection would.
  auto with_device = ErrorChain::message("outer");
  // The other half of that order: here the disk failure wins over the locked phone. Both chains
  // put it first, so it is the competitor alone that changes the result.
  with_device.add_cause(io(ENOSPC));
  with_device.add_cause(mobrix(K::PasswordProtected));
  EXPECT_EQ(install_error_sentence(with_device, false), s::kComputerDiskFull);
}

TEST(InstallErrorSentence, SkipsCredentialPropertyListAndHttpKinds) {
  // What an install says when no rule applies. The first three rows end here although
  // error_sentence has better answers for the same kinds: a 503 would there be Apple's sign-in
  // service being down.
  const Outcome fallback{s::kPhoneDidNotTakeApp, pc::kPhoneRefused, ht::kPhone};
  const std::vector<Case> cases = {
      {"credential store", [] { return ErrorChain::of(CredentialError{"denied"}); }, fallback},
      {"property list", [] { return ErrorChain::of(PlistError{"bad"}); }, fallback},
      {"HTTP 503", [] { return http_status(503); }, fallback},
      {"Apple refusal",
       [] { return developer(7460); },
       {s::kTooManyCertificates, pc::kUnknown, ht::kOther}},
      {"Apple refusal behind a context",
       [] { return developer(1102).context("registering"); },
       {s::kUnder18, pc::kUnknown, ht::kApple}},
      {"phone refusal with a phrase",
       [] {
         // This refusal comes as an installation proxy error, not as the typed verification error,
         // so its name and the limit phrase are only text. The phrase search has to find the app
         // limit in it.
         return ErrorChain::of(device::MobrixError::installation_proxy(
             {device::InstallationProxyError::Kind::OperationFailed,
              "ApplicationVerificationFailed: maximum number of installed apps"}));
       },
       {s::kFreeAppLimit, pc::kFreeAppLimit, ht::kOther}},
  };
  // All rows go over the cable; the link matters only for lost connections, and none of these is
  // one.
  for (const auto& c : cases)
    expect_outcome(install_error_sentence(in_context(c.chain()), false), c);
}

TEST(IsConnectionLost, OtherChainsAreNotLost) {
  // A locked phone has answered, so the connection to it still stands.
  EXPECT_FALSE(is_connection_lost(mobrix(K::PasswordProtected)));
  // A connection did fail here, but it was the one to a web server, so the phone must not be
  // blamed.
  EXPECT_FALSE(is_connection_lost(http(HttpError::Kind::Connect)));
  EXPECT_FALSE(is_connection_lost(ErrorChain::message("nothing here")));
}

// ---- the one-line report ----

TEST(RenderErrorReport, KeepsNodeLinesDropsAttachmentsAndFallsBack) {
  // A line is kept for its bullet and the tree drawing before the bullet is removed. The "at" line
  // has no bullet, so the place in the source is dropped.
  EXPECT_EQ(render_error_report("● outer\n  at src/a.cpp:12\n╰─● cause"), "● outer <- ● cause");
  // Without a bullet anywhere the first line that is not blank stands in. It is trimmed at both
  // ends only, so the two spaces between the words stay.
  EXPECT_EQ(render_error_report("\n  \n   some  words here  \nnext"), "some  words here");
  // Empty or blank input still gives some text, so the log line never ends in nothing.
  EXPECT_EQ(render_error_report(""), "unknown error");
  EXPECT_EQ(render_error_report(" \n\t\n"), "unknown error");
  // "Caused by" lines are kept, a shorter start of it is not.
  EXPECT_EQ(render_error_report("●\n│ Caused by: x\n│ Caused b"), "● <- Caused by: x");
  // Any mixture of drawing characters and spaces before the bullet goes, however deep the node
  // sits.
  EXPECT_EQ(render_error_report("├─╰─  ● deep"), "● deep");
}

TEST(RenderErrorReport, CutsLongLinesAtThreeHundredCharacters) {
  // Grows to 1000 bytes: 4 for the bullet and its space, then 498 letters of two bytes, which
  // makes 500 characters.
  std::string line = "● ";
  while (line.size() < 1000) line += "é";  // two bytes each
  const std::string report = render_error_report("╰─" + line);
  // The limit counts characters, not bytes. The bullet and the space are two of the 300, which
  // leaves 298 letters: 3 + 1 + 596 = 600 bytes. The branch drawing put in front is stripped
  // before counting, and a cut by bytes would keep only half as much.
  EXPECT_EQ(report, line.substr(0, 3 + 1 + 298 * 2));
  // The same limit with one-byte letters: 400 characters go in, and the bullet, the space and 298
  // letters come out.
  EXPECT_EQ(render_error_report("● " + std::string(398, 'x')), "● " + std::string(298, 'x'));
  // The first plain line, when no node line is found.
  EXPECT_EQ(render_error_report("  " + std::string(398, 'x') + "\nnext"), std::string(300, 'x'));
}

TEST(RenderErrorReport, OfARealChain) {
  auto inner = socket_reset();
  // An attachment is printed without a bullet, so it must not show in the expected report.
  inner.attach("at src/device/mux.cpp:40");
  auto chain = std::move(inner).context("reading the phone list");
  // Added after the context, so it becomes a second cause beside the socket failure and comes last
  // in the report. Its text has two lines, and only the one that carries the bullet is kept.
  chain.add_cause(ErrorChain::message("second\ncontinued"));
  // The system's wording for the reset is taken from the IoError in the chain rather than written
  // out, since it can differ between systems.
  EXPECT_EQ(render_error_report(chain),
            "● reading the phone list <- ● device socket io failed <- ● " +
                to_string(*chain.find<IoError>()) + " <- ● second");
}

}  // namespace
}  // namespace zovazizor::state
