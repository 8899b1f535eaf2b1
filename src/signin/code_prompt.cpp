#include "signin/code_prompt.hpp"

#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

// What the waiting prompt and its one sender share.
struct Channel {
  std::mutex mutex;
  std::optional<SignInAnswer> answer;
  bool sender_gone = false;    // dropped, with or without an answer
  bool receiver_gone = false;  // the prompt stopped waiting
  Signal arrived;

  // False when the prompt no longer waits.
  bool send(SignInAnswer a) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone || answer) return false;
      answer = std::move(a);
    }
    arrived.raise();
    return true;
  }
  void drop() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    arrived.raise();
  }
  // True once there is an answer or none can come any more.
  bool settled() {
    std::lock_guard lock(mutex);
    return answer || sender_gone;
  }
  // Stops waiting; gives the answer when one arrived in time.
  std::optional<SignInAnswer> close() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    return answer;
  }
};

// Owned by every copy of the sender function; the last copy going away means
// no answer will come through it.
struct SenderEnd {
  explicit SenderEnd(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  ~SenderEnd() { channel->drop(); }
  std::shared_ptr<Channel> channel;
};

// Sign-outs waiting for the Apple session, by state. A prompt puts its
// sender into the slot before it looks here, and a sign-out counts itself
// here before it takes the sender out, so one of the two always sees the
// other.
struct SignOutCounts {
  std::mutex mutex;
  std::map<const state::AppState*, std::uint32_t> waiting;
};
SignOutCounts& sign_out_counts() {
  static SignOutCounts counts;
  return counts;
}
bool sign_out_waiting(const state::AppState& state) {
  auto& counts = sign_out_counts();
  std::lock_guard lock(counts.mutex);
  return counts.waiting.contains(&state);
}

// Runs however the prompt's wait ends, a cancellation of its caller (which
// unwinds the frame without running the code after the wait) included: the
// channel is closed, so a late answer is refused rather than taken in by
// nobody, and a cancelled prompt does not leave its needsCode status behind.
struct PromptEnd {
  std::shared_ptr<Channel> channel;
  state::AppState& app;
  const std::string& email;
  bool finished = false;

  PromptEnd(std::shared_ptr<Channel> c, state::AppState& s, const std::string& e)
      : channel(std::move(c)), app(s), email(e) {}
  PromptEnd(const PromptEnd&) = delete;
  PromptEnd& operator=(const PromptEnd&) = delete;
  ~PromptEnd() {
    (void)channel->close();
    if (finished) return;
    try {
      if (state::sign_in_status(app).state == state::sign_in_word::kNeedsCode)
        state::set_sign_in_status(
            app, state::new_sign_in_status(state::sign_in_word::kFailed, email,
                                           std::string(state::sentence::kCodeNotEntered)));
    } catch (...) {
      // Nothing may escape a destructor that runs while unwinding.
    }
  }
};

std::vector<state::PhoneNumber> phone_numbers(const TwoFactorPrompt& prompt) {
  std::vector<state::PhoneNumber> out;
  for (const auto& n : prompt.phone_numbers) out.push_back({n.id, n.number_with_dial_code});
  return out;
}

bool contains_incorrect(std::string_view note) {
  std::string lower(note);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("incorrect") != std::string::npos;
}

}  // namespace

std::optional<std::string> code_prompt_message(const TwoFactorPrompt& prompt) {
  if (prompt.method_failed)
    return "That way of getting a code did not work, so choose another one below.";
  if (!prompt.note) return std::nullopt;
  if (prompt.note->find("-21669") != std::string::npos || contains_incorrect(*prompt.note))
    return std::string(state::sentence::kWrongCode);
  if (prompt.sent_by_sms) return "Apple did not send a new text, so type the last code it sent.";
  return "Apple did not take that, so press Send again and type the new code.";
}

asio::awaitable<SignInAnswer> prompt_for_code(std::string email, TwoFactorPrompt prompt,
                                              state::AppState& state) {
  using namespace asio::experimental::awaitable_operators;
  auto channel = std::make_shared<Channel>();
  auto end = std::make_shared<SenderEnd>(channel);
  state::CodePromptSender sender = [end](SignInAnswer a) {
    return end->channel->send(std::move(a));
  };
  end.reset();
  PromptEnd ending(channel, state, email);
  // The older sender is dropped outside the slot's lock: dropping it wakes
  // the prompt that waited on it.
  auto older = state.code_prompt.exchange(std::move(sender));
  older.reset();
  const bool signing_out = sign_out_waiting(state);

  if (!prompt.method_failed && prompt.note)
    log::module("signin")->warn("two-factor prompt note from Apple: {}", log::cut(*prompt.note));

  state::SignInStatus status = state::new_sign_in_status(state::sign_in_word::kNeedsCode, email,
                                                         code_prompt_message(prompt));
  status.phoneNumbers = phone_numbers(prompt);
  status.codeSentBySms = prompt.sent_by_sms;
  state::set_sign_in_status(state, std::move(status));

  const auto deadline = state.clock.steady_now() + std::chrono::seconds(kCodePromptSeconds);
  // Each wake-up is an answer, a dropped sender, or the deadline; a stale
  // notification is skipped by checking the channel again.
  // A sign-out waiting for the session ends this sign-in now: it put its
  // Cancel into the slot before this sender was there.
  for (int round = 0; round < 8 && !signing_out && !channel->settled(); ++round) {
    if (state.clock.steady_now() >= deadline) break;
    auto waited = co_await (channel->arrived.wait() || state.clock.sleep_until(deadline));
    if (waited.index() == 1) break;
  }
  std::optional<SignInAnswer> answer = channel->close();
  ending.finished = true;

  state::set_sign_in_status(
      state, state::new_sign_in_status(state::sign_in_word::kSigningIn, email, std::nullopt));
  if (answer) co_return std::move(*answer);
  co_return SignInAnswer{CancelSignIn{}};
}

SignOutWaiting::SignOutWaiting(state::AppState& state) : state_(&state) {
  auto& counts = sign_out_counts();
  std::lock_guard lock(counts.mutex);
  ++counts.waiting[state_];
}

SignOutWaiting::~SignOutWaiting() {
  auto& counts = sign_out_counts();
  std::lock_guard lock(counts.mutex);
  auto it = counts.waiting.find(state_);
  if (it != counts.waiting.end() && --it->second == 0) counts.waiting.erase(it);
}

std::optional<std::string> answer_sign_in(state::AppState& state, SignInAnswer answer) {
  auto sender = state.code_prompt.exchange(std::nullopt);
  if (!sender) return std::string(state::sentence::kNotWaitingForCode);
  const bool delivered = (*sender)(std::move(answer));
  sender.reset();
  if (!delivered) return std::string(state::sentence::kSignInAlreadyEnded);
  return std::nullopt;
}

}  // namespace zovazizor::signin
