// The login state machine against the simulated authentication service, as
// short stories: the person's answers come from a script.
#include "signin/apple_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "apple_fixture.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using fakes::co_run;
using fakes::FakeGrandSlam;
using K = LoginState::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The person: records every prompt and answers by the script.
struct Person {
  // Each prompt is stored before the script is asked, so the index is size() - 1 and starts at 0
  // for the first prompt.
  std::vector<TwoFactorPrompt> prompts;
  // May stay empty. Calling an empty std::function throws, so a test without a script also claims
  // that no prompt comes.
  std::function<SignInAnswer(const TwoFactorPrompt&, std::size_t index)> answer;
};

// The parameters are copied into the coroutine's frame and stay valid while it is suspended.
// Captures of a lambda that is itself a coroutine would live in the lambda object, which might be
// gone by then.
asio::awaitable<SignInAnswer> ask(Person* person, TwoFactorPrompt prompt) {
  person->prompts.push_back(prompt);
  co_return person->answer(prompt, person->prompts.size() - 1);
}

TwoFactorCallback callback_of(Person& person) {
  // Keeps only a pointer, so the person must outlive the login. That way the test can read the
  // recorded prompts afterwards.
  return [p = &person](TwoFactorPrompt prompt) { return ask(p, std::move(prompt)); };
}

class AppleLoginTest : public testing::AppleFixture {
 protected:
  AppleAccount add(const std::string& email, FakeGrandSlam::TwoFactor two_factor,
                   bool pet = false) {
    apple.add_account(
        {.email = email, .password = kPassword, .two_factor = two_factor, .pet = pet});
    return account(email);
  }
  Status login(AppleAccount& a, Person& person) {
    // Runs the login to its end. The account is changed in place, so its login_state can be
    // checked afterwards.
    return co_run(io, login_apple_account(a, kPassword, callback_of(person), &pool));
  }
  // The code the service sent last.
  std::string last_code() const { return apple.codes_sent().back(); }
  // A code that is surely not the one the service sent.
  std::string wrong_code() const {
    // Changes only the last digit: 123450 becomes 123451, and 123456 becomes 123450. The length
    // and form stay right, so a refusal can only be about the value. A code must have been sent
    // before, as last_code() reads the last entry of the list.
    std::string c = last_code();
    c.back() = c.back() == '0' ? '1' : '0';
    return c;
  }
};

TEST_F(AppleLoginTest, AccountWithoutTwoFactorLogsInAtOnce) {
  AppleAccount a = add("plain@example.com", FakeGrandSlam::TwoFactor::None);
  Person person;
  ASSERT_TRUE(login(a, person));
  EXPECT_TRUE(person.prompts.empty());
  // One init request stands for one password login; a login with a second factor needs two, as the
  // next test shows.
  EXPECT_EQ(apple.init_requests(), 1);
  EXPECT_EQ(a.login_state, LoginState::of(K::LoggedIn));
}

TEST_F(AppleLoginTest, TrustedDeviceCodeThenASecondPasswordLogin) {
  AppleAccount a = add("device@example.com", FakeGrandSlam::TwoFactor::Device);
  // The code is looked up when the prompt arrives. It cannot be captured here, because the service
  // sends it only during the login.
  Person person{.answer = [this](auto&, std::size_t) { return CodeAnswer{last_code()}; }};
  auto done = login(a, person);
  ASSERT_TRUE(done) << done.error().full_text();
  ASSERT_EQ(person.prompts.size(), 1u);
  const TwoFactorPrompt& p = person.prompts[0];
  EXPECT_EQ(p.phone_numbers.size(), 2u);
  EXPECT_FALSE(p.note);
  EXPECT_FALSE(p.sent_by_sms);
  EXPECT_FALSE(p.method_failed);
  EXPECT_EQ(apple.pushes(), 1);
  // Accepting the code does not finish the login: the password login runs once more, which makes
  // the second init request.
  EXPECT_EQ(apple.init_requests(), 2);
  EXPECT_EQ(a.login_state, LoginState::of(K::LoggedIn));
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(AppleLoginTest, WrongDeviceCodeAsksAgainWithTheNoteOnce) {
  AppleAccount a = add("wrong@example.com", FakeGrandSlam::TwoFactor::Device);
  Person person{.answer = [this](auto&, std::size_t i) {
    return CodeAnswer{i == 0 ? wrong_code() : last_code()};
  }};
  ASSERT_TRUE(login(a, person));
  ASSERT_EQ(person.prompts.size(), 2u);
  EXPECT_FALSE(person.prompts[0].note);
  EXPECT_EQ(person.prompts[1].note, "-21669 - Incorrect verification code.");
  // The note was handed to the second prompt and must not stay in the account, or a later prompt
  // would repeat it.
  EXPECT_FALSE(a.two_factor_note);
  // Asking again sends no new push, so the code of the first push is still the right one for the
  // second answer.
  EXPECT_EQ(apple.pushes(), 1);
}

TEST_F(AppleLoginTest, SmsCodeLogsIn) {
  AppleAccount a = add("sms@example.com", FakeGrandSlam::TwoFactor::Sms);
  Person person{.answer = [this](auto&, std::size_t i) {
    return CodeAnswer{i == 0 ? wrong_code() : last_code()};
  }};
  auto done = login(a, person);
  ASSERT_TRUE(done) << done.error().full_text();
  ASSERT_EQ(person.prompts.size(), 2u);
  EXPECT_TRUE(person.prompts[0].sent_by_sms);
  // No number was chosen by the person: the login picked the one with id 1 and says so in the
  // prompt.
  EXPECT_EQ(person.prompts[0].sms_phone_id, 1u);
  // The note for a text is made of a title and a message, while the note for a device code begins
  // with the error number.
  EXPECT_EQ(person.prompts[1].note, "Incorrect verification code - Please enter the code again.");
  EXPECT_EQ(apple.texts(), 1);
  EXPECT_THAT(apple.problems(), IsEmpty());
}

// What the SMS request's refusals lead to; the person cancels at a prompt.
TEST_F(AppleLoginTest, SmsRequestOutcomes) {
  // prompted tells whether the person is asked at all. note and method_failed are compared only in
  // that case.
  struct Case {
    const char* name;
    FakeGrandSlam::TwoFactorFaults faults;
    bool prompted;
    std::optional<std::string> note;
    bool method_failed;
    const char* error;       // the outermost text
    const char* inner = "";  // somewhere in the chain
  };
  // A 412 is judged by its body: with the challenge still running a prompt follows as if a text
  // had been sent, while a cooling-down service ends the login. The codes -22979 and -22981 lead
  // to a prompt that shows the note. -28248 does so too but sets method_failed, so cancelling
  // there reports that no method was selected. A code outside these ends the login and is named in
  // the error.
  const std::vector<Case> cases = {
      {"412 with the challenge running",
       {.sms_412_active = true},
       true,
       std::nullopt,
       false,
       "No 2FA code provided, aborting"},
      // Apple's answers are a few KiB: one past the sign-in's limit is not
      // read, whatever it holds.
      {"412 with the challenge running, past the reply limit",
       {.sms_412_active = true, .sms_412_padding = kSignInReplyLimit},
       false,
       std::nullopt,
       false,
       "Failed to complete SMS 2FA",
       "Failed to read SMS 2FA response text"},
      {"412 while cooling down",
       {.sms_412_cooling = true},
       false,
       std::nullopt,
       false,
       "Failed to complete SMS 2FA",
       "SMS 2FA request failed with http status 412"},
      {"-22979",
       {.sms_request_error = "-22979"},
       true,
       "Verification failed - The code could not be sent.",
       false,
       "No 2FA code provided, aborting"},
      {"-22981",
       {.sms_request_error = "-22981"},
       true,
       "Verification failed - The code could not be sent.",
       false,
       "No 2FA code provided, aborting"},
      {"-28248",
       {.sms_request_error = "-28248"},
       true,
       "Verification failed - The code could not be sent.",
       true,
       "No 2FA method selected, aborting"},
      {"another code",
       {.sms_request_error = "-20000"},
       false,
       std::nullopt,
       false,
       "Failed to complete SMS 2FA",
       "SMS 2FA request failed (code -20000): Verification failed - The code could not be sent."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the login, as the text is requested in the course of it.
    apple.set_two_factor_faults(c.faults);
    // A new address for each case, r0, r1 and so on, so that no earlier attempt on the same
    // account can play a part.
    AppleAccount a = add("r" + std::to_string(n++) + "@example.com", FakeGrandSlam::TwoFactor::Sms);
    Person person{.answer = [](auto&, std::size_t) { return CancelSignIn{}; }};
    auto done = login(a, person);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_THAT(done.error().full_text(), HasSubstr(c.inner));
    // Apple's body never shows without DEBUG_SENSITIVE.
    EXPECT_THAT(done.error().full_text(), ::testing::Not(HasSubstr("trustedPhoneNumbers")));
    // This ASSERT also guards the access to prompts[0] below.
    ASSERT_EQ(person.prompts.size(), c.prompted ? 1u : 0u);
    if (c.prompted) {
      EXPECT_EQ(person.prompts[0].note, c.note);
      EXPECT_EQ(person.prompts[0].method_failed, c.method_failed);
    }
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
}

// Unlike a wrong code, these answers and refusals give no second chance: the login returns an
// error at once.
TEST_F(AppleLoginTest, AnswersThatEndTheLogin) {
  struct Case {
    const char* name;
    FakeGrandSlam::TwoFactor two_factor;
    FakeGrandSlam::TwoFactorFaults faults;
    std::function<SignInAnswer(std::size_t)> answer;
    const char* error;
  };
  // Number 7 is refused alike from a device prompt and from an SMS prompt. After -28248 no method
  // is in force, so a code cannot be matched to one. The error -20101 ends the login, where -21669
  // for a wrong device code asks again. In the last case the script would cancel and give "No 2FA
  // code provided, aborting", so the expected text shows that the failed push came first.
  const std::vector<Case> cases = {
      {"cancel",
       FakeGrandSlam::TwoFactor::Device,
       {},
       [](std::size_t) { return CancelSignIn{}; },
       "No 2FA code provided, aborting"},
      {"sms to an unknown number",
       FakeGrandSlam::TwoFactor::Device,
       {},
       [](std::size_t) { return SendBySms{7}; },
       "Selected trusted number ID not found in trusted numbers"},
      {"sms to an unknown number while a text is awaited",
       FakeGrandSlam::TwoFactor::Sms,
       {},
       [](std::size_t) { return SendBySms{7}; },
       "Selected trusted number ID not found in trusted numbers"},
      {"a code after the method failed",
       FakeGrandSlam::TwoFactor::Sms,
       {.sms_request_error = "-28248"},
       [](std::size_t) { return CodeAnswer{"123456"}; },
       "Cannot submit code without knowing which method to use"},
      {"device code refused otherwise",
       FakeGrandSlam::TwoFactor::Device,
       {.device_code_ec = -20101},
       [](std::size_t) { return CodeAnswer{"123456"}; },
       "Failed to verify trusted device 2FA"},
      {"sms code refused otherwise",
       FakeGrandSlam::TwoFactor::Sms,
       {.sms_code_error = "-20000"},
       [](std::size_t) { return CodeAnswer{"123456"}; },
       "Failed to verify SMS 2FA code"},
      {"device push failing",
       FakeGrandSlam::TwoFactor::Device,
       {.push_fails = true},
       [](std::size_t) { return CancelSignIn{}; },
       "Failed to complete trusted device 2FA"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apple.set_two_factor_faults(c.faults);
    AppleAccount a = add("e" + std::to_string(n++) + "@example.com", c.two_factor);
    // The scripts need only the index of the prompt, so the prompt itself is dropped here.
    Person person{.answer = [&c](auto&, std::size_t i) { return c.answer(i); }};
    auto done = login(a, person);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
  }
  EXPECT_THAT(apple.problems(), IsEmpty());
}

TEST_F(AppleLoginTest, SwitchingToATextAndBackToTheDevices) {
  AppleAccount a = add("switch@example.com", FakeGrandSlam::TwoFactor::Device);
  // The branches return different types, so the lambda must name SignInAnswer as its return type;
  // deduction would fail.
  Person person{.answer = [this](auto&, std::size_t i) -> SignInAnswer {
    if (i == 0) return SendBySms{2};
    if (i == 1) return SendToDevices{};
    return CodeAnswer{last_code()};
  }};
  auto done = login(a, person);
  ASSERT_TRUE(done) << done.error().full_text();
  ASSERT_EQ(person.prompts.size(), 3u);
  // The login sends a push, then the text to number 2, then a second push. That makes two pushes,
  // one text and three prompts, and the code accepted is the one from the second push.
  EXPECT_EQ(person.prompts[1].sms_phone_id, 2u);
  EXPECT_EQ(apple.texts(), 1);
  EXPECT_EQ(apple.pushes(), 2);
}

TEST_F(AppleLoginTest, ExtraStepPassesOnlyWithThePetToken) {
  // Both accounts meet the extra step and differ only in the pet argument: the first passes, the
  // second ends with an error that names the step.
  apple.set_login_faults({.au = "sa"});
  AppleAccount with = add("pet@example.com", FakeGrandSlam::TwoFactor::None, true);
  // Shared by both logins and without a script, so neither of them may prompt.
  Person person;
  EXPECT_TRUE(login(with, person));
  AppleAccount without = add("nopet@example.com", FakeGrandSlam::TwoFactor::None);
  auto done = login(without, person);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Additional authentication required: sa");
}

TEST_F(AppleLoginTest, EndlessPushesEndOnTheSixteenthPass) {
  AppleAccount a = add("again@example.com", FakeGrandSlam::TwoFactor::Device);
  Person person{.answer = [](auto&, std::size_t) { return SendToDevices{}; }};
  auto done = login(a, person);
  ASSERT_FALSE(done);
  // Eight pushes and seven prompts make up the 15 attempts. Sending and asking take turns and the
  // last attempt was a push, so the state named in the text is the one that waits for a code.
  EXPECT_EQ(done.error().text(),
            "Couldn't login after 15 attempts, aborting (current state: "
            "NeedsDevice2FAVerification)");
  EXPECT_EQ(apple.pushes(), 8);
  EXPECT_EQ(person.prompts.size(), 7u);
}

TEST_F(AppleLoginTest, SelectTrustedNumberNeedsTheList) {
  AppleAccount a = account("x@example.com");
  // No list of numbers has been loaded into this account yet, which must give an error and not be
  // read as an empty choice.
  EXPECT_FALSE(select_trusted_number(a, 1));
  a.trusted_numbers = std::vector<TrustedNumber>{{"+1 555 0100", "00", "sms", 4}};
  // The number is matched by its id and not by its place: the list has one entry, and 4 finds it.
  // The id travels on inside the new state.
  EXPECT_EQ(select_trusted_number(a, 4).value(), LoginState::sms(K::NeedsSMS2FA, 4));
  EXPECT_FALSE(select_trusted_number(a, 5));
}

}  // namespace
}  // namespace zovazizor::signin
