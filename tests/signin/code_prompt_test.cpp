// The two-factor prompt on a hand-driven clock: what it publishes, its
// 600-second wait, replacement by a newer prompt, and the refusals of
// answers that find no waiting prompt.
#include "signin/code_prompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/sign_in_commands.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::signin::code_prompt_tests {
namespace {

namespace asio = boost::asio;

// Some rows meet two conditions at once, which fixes the order of the checks: a failed method wins
// over a note that says "Incorrect", and a note that says INCORRECT wins over the wording for a
// text not sent again.
TEST(CodePromptMessage, FirstRowThatApplies) {
  struct Case {
    const char* name;
    TwoFactorPrompt prompt;
    std::optional<std::string> message;
  };
  const std::string wrong =
      "That code is not right, so check the newest code Apple sent and type it again.";
  const std::vector<Case> cases = {
      {"method failed, note present",
       {.note = "-21669 - Incorrect", .method_failed = true},
       "That way of getting a code did not work, so choose another one below."},
      {"no note", {}, std::nullopt},
      {"wrong device code", {.note = "-21669 - The code was wrong."}, wrong},
      {"incorrect in any case", {.note = "Code INCORRECT - try again", .sent_by_sms = true}, wrong},
      {"text not sent again",
       {.note = "Too many - Wait", .sent_by_sms = true},
       "Apple did not send a new text, so type the last code it sent."},
      {"anything else",
       {.note = "Refused - Nope"},
       "Apple did not take that, so press Send again and type the new code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_prompt_message(c.prompt), c.message);
  }
}

// The members are declared in the order the constructor needs them: state is built from io, clock
// and dir, so it comes last and is destroyed first.
class CodePromptTest : public ::testing::Test {
 protected:
  CodePromptTest()
      : state(state::load_state(dir.path(), io.get_executor(),
                                std::make_shared<platform::MemorySecretStore>(), clock)) {}

  // Starts a prompt; its answer lands in `out`.
  void start(std::optional<SignInAnswer>& out, TwoFactorPrompt prompt = {}) {
    // The completion handler writes through a reference, so out must live as long as io may still
    // run the prompt. An exception leaves out empty, which looks the same as a prompt still
    // waiting.
    asio::co_spawn(io, prompt_for_code("anna@example.com", std::move(prompt), *state),
                   [&out](std::exception_ptr e, SignInAnswer a) {
                     if (!e) out = std::move(a);
                   });
    pump();
  }
  // Runs what is ready now.
  void pump() {
    // An io context that ran out of work is stopped, and poll would then return 0 at once; restart
    // lets it run handlers again.
    io.restart();
    // poll runs ready handlers without blocking for later ones. The loop goes on until a round
    // runs nothing, and stops after 20 rounds at the latest.
    for (int i = 0; i < 20 && io.poll() > 0;) ++i;
  }
  // False for an empty optional too, so a prompt still waiting does not pass for a cancelled one.
  static bool is_cancel(const std::optional<SignInAnswer>& a) {
    return a && std::holds_alternative<CancelSignIn>(*a);
  }

  asio::io_context io;
  ManualClock clock;
  zovazizor::testing::TempDir dir;
  std::shared_ptr<state::AppState> state;
};

TEST_F(CodePromptTest, PublishesNeedsCodeAndDeliversTheAnswer) {
  std::optional<SignInAnswer> out;
  start(out, {.phone_numbers = {{"+1 (•••) •••-••12", "12", "sms", 1}},
              .note = "-21669 - wrong",
              .sms_phone_id = 1,
              .sent_by_sms = true});
  auto status = state::sign_in_status(*state);
  EXPECT_EQ(status.state, "needsCode");
  EXPECT_EQ(status.email, "anna@example.com");
  EXPECT_EQ(status.message,
            "That code is not right, so check the newest code Apple sent and type it again.");
  ASSERT_EQ(status.phoneNumbers.size(), 1u);
  EXPECT_EQ(status.phoneNumbers[0].id, 1u);
  EXPECT_EQ(status.phoneNumbers[0].number, "+1 (•••) •••-••12");
  EXPECT_TRUE(status.codeSentBySms);
  EXPECT_FALSE(out);

  // No sentence back means the answer was accepted. The waiting coroutine picks it up on the io
  // context, so the test pumps before it reads out.
  EXPECT_EQ(answer_sign_in(*state, CodeAnswer{"123456"}), std::nullopt);
  pump();
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<CodeAnswer>(*out).code, "123456");
  status = state::sign_in_status(*state);
  EXPECT_EQ(status.state, "signingIn");
  EXPECT_FALSE(status.message);
  EXPECT_TRUE(status.phoneNumbers.empty());
  // The sender went with the first answer.
  EXPECT_EQ(answer_sign_in(*state, SendToDevices{}), state::sentence::kNotWaitingForCode);
}

TEST_F(CodePromptTest, SixHundredSecondsWithoutAnswerGiveCancel) {
  std::optional<SignInAnswer> out;
  start(out);
  // One second short of the limit, to pin the boundary: 599 seconds leave the prompt waiting, and
  // 599 + 1 = 600 end it.
  clock.advance(std::chrono::seconds(599));
  pump();
  EXPECT_FALSE(out);
  clock.advance(std::chrono::seconds(1));
  pump();
  EXPECT_TRUE(is_cancel(out));
  EXPECT_EQ(state::sign_in_status(*state).state, "signingIn");
  // The sender stays until an answer finds the prompt gone.
  EXPECT_EQ(answer_sign_in(*state, CodeAnswer{"123456"}), state::sentence::kSignInAlreadyEnded);
  // The refusal above removed the sender, so the same call now finds no prompt at all and gets the
  // other sentence.
  EXPECT_EQ(answer_sign_in(*state, CodeAnswer{"123456"}), state::sentence::kNotWaitingForCode);
}

TEST_F(CodePromptTest, ANewerPromptCancelsTheOlder) {
  std::optional<SignInAnswer> first, second;
  start(first);
  start(second);
  EXPECT_TRUE(is_cancel(first));
  EXPECT_FALSE(second);
  // The first prompt already holds its cancel, so this answer has to reach the second; phone id 2
  // shows that it arrived whole.
  EXPECT_EQ(answer_sign_in(*state, SendBySms{2}), std::nullopt);
  pump();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<SendBySms>(*second).phone_id, 2u);
}

TEST_F(CodePromptTest, ACancelledWaitClosesThePromptAndEndsItsStatus) {
  using namespace asio::experimental::awaitable_operators;
  bool ended = false;
  // As an install's sign-in limit does: the prompt loses a race.
  auto limited = [this]() -> asio::awaitable<void> {
    auto prompt = prompt_for_code("anna@example.com", TwoFactorPrompt{}, *state);
    auto limit = clock.sleep_for(std::chrono::seconds(60));
    // The side that finishes first cancels the other, and the race completes once both have ended.
    // The 60-second limit is well inside the prompt's own 600, so here it is the prompt that gets
    // cancelled.
    co_await (std::move(prompt) || std::move(limit));
  };
  asio::co_spawn(io, limited, [&](std::exception_ptr) { ended = true; });
  pump();
  EXPECT_EQ(state::sign_in_status(*state).state, "needsCode");
  clock.advance(std::chrono::seconds(60));
  pump();
  ASSERT_TRUE(ended);
  const auto status = state::sign_in_status(*state);
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.email, "anna@example.com");
  EXPECT_EQ(status.message, state::sentence::kCodeNotEntered);
  // A code typed now reaches nothing, and is told so.
  EXPECT_EQ(answer_sign_in(*state, CodeAnswer{"123456"}), state::sentence::kSignInAlreadyEnded);
}

TEST_F(CodePromptTest, APromptStartingWhileASignOutWaitsEndsThatSignInAtOnce) {
  // A sign-in holds the Apple session between two prompts (Apple is asked
  // for a new code) when the person signs out.
  Signal asks_again;
  std::optional<SignInAnswer> out;
  // Captures the test's locals by reference, so the coroutine has to end before they go; the pump
  // after asks_again.raise() sees to that.
  auto signing_in = [&]() -> asio::awaitable<void> {
    // The guard lives until this coroutine returns, so a sign-out started meanwhile cannot take
    // the session.
    auto guard = co_await state->apple_session_lock.lock();
    co_await asks_again.wait();
    auto prompt = prompt_for_code("anna@example.com", TwoFactorPrompt{}, *state);
    out = co_await std::move(prompt);
  };
  asio::co_spawn(io, signing_in, asio::detached);
  pump();
  bool signed_out = false;
  asio::co_spawn(io, sign_out(*state),
                 [&](std::exception_ptr, std::optional<std::string>) { signed_out = true; });
  pump();
  // The sign-out answers at once; the session goes when the sign-in lets go.
  EXPECT_TRUE(signed_out);
  // Lets the sign-in go on to its next prompt with the sign-out already asked for. That prompt
  // gives a cancel with no answer typed and no time passed, and the guard is released as the
  // coroutine ends.
  asks_again.raise();
  pump();
  EXPECT_TRUE(is_cancel(out));
  EXPECT_TRUE(signed_out);
  EXPECT_EQ(state::sign_in_status(*state).state, "signedOut");
  // The next sign-in's prompt waits as usual.
  std::optional<SignInAnswer> next;
  // The earlier sign-out must not reach this prompt; if it did, next would hold a cancel right
  // after start.
  start(next);
  EXPECT_FALSE(next);
  EXPECT_EQ(answer_sign_in(*state, CodeAnswer{"654321"}), std::nullopt);
  pump();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<CodeAnswer>(*next).code, "654321");
}

TEST_F(CodePromptTest, NoPromptRefusesTheAnswer) {
  EXPECT_EQ(answer_sign_in(*state, CancelSignIn{}), state::sentence::kNotWaitingForCode);
}

}  // namespace
}  // namespace zovazizor::signin::code_prompt_tests
