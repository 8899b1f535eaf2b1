/*
 * Runs the program's tray, window, second-launch, autostart, notification and exit functions
 * against a FakeShell that records what it is asked to do. The fixture supplies the shell, the
 * runtime and an in-memory secret store, and each test builds a Program on them. Subsystems stay
 * empty except in the exit test, which fills tell_closing. The table tests for second launches and
 * autostart make a fresh shell per row, so no row sees the records of another.
 */
#include "app/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/fake_shell.hpp"
#include "base/log.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProgramTest : public ::testing::Test {
 protected:
  // A Program made in a test body is destroyed before the fixture's members, so the shell and
  // runtime it was given outlive it.
  testing::FakeShell shell;
  Runtime runtime{1, 1};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
};

TEST_F(ProgramTest, TrayMenuItems) {
  Program p(shell, runtime, secrets, {});
  ASSERT_TRUE(build_tray(p));
  shell.tray->on_menu("open");
  shell.tray->on_menu("quit");
  // Item ids match exactly: neither the capital letter here nor the trailing blank in the next
  // call adds an event.
  shell.tray->on_menu("Quit");
  shell.tray->on_menu("open ");
  EXPECT_THAT(shell.events(), ElementsAre("tray", "show", "exit 0"));
}

TEST_F(ProgramTest, OnlyALeftButtonReleaseOnTheIconShowsTheWindow) {
  Program p(shell, runtime, secrets, {});
  using K = TrayIconEvent::Kind;
  // Each row differs from the accepted event, a left Click with the button Up, in exactly one
  // field: the state, the button or the kind.
  const TrayIconEvent ignored[] = {
      {K::Click, MouseButton::Left, ButtonState::Down},
      {K::Click, MouseButton::Right, ButtonState::Up},
      {K::Click, MouseButton::Middle, ButtonState::Up},
      {K::DoubleClick, MouseButton::Left, ButtonState::Up},
      {K::Enter, MouseButton::Left, ButtonState::Up},
      {K::Move, MouseButton::Left, ButtonState::Up},
      {K::Leave, MouseButton::Left, ButtonState::Up},
  };
  for (const auto& e : ignored) on_tray_icon_event(p, e);
  EXPECT_THAT(shell.events(), IsEmpty());
  on_tray_icon_event(p, {K::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell.events(), ElementsAre("show"));
}

TEST_F(ProgramTest, NoWindowNothingToShow) {
  shell.window = false;
  Program p(shell, runtime, secrets, {});
  show_main_window(p);
  EXPECT_THAT(shell.events(), IsEmpty());
}

TEST_F(ProgramTest, SecondLaunchEmitsOneSchemeUrlAndShowsTheWindow) {
  Program p(shell, runtime, secrets, {});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
  };
  // The scheme matches in either case and needs no slashes, and the link is passed on as typed.
  // Two links in one launch count as none, but the window is still shown.
  const Case cases[] = {
      {{"prog", "tolvo-companion://open?app=a"},
       {"deep-link tolvo-companion://open?app=a", "show"}},
      {{"prog", "TOLVO-Companion:x"}, {"deep-link TOLVO-Companion:x", "show"}},
      {{"prog"}, {"show"}},
      {{"prog", "https://example.com"}, {"show"}},
      {{"prog", "tolvo-companion://a", "tolvo-companion://b"}, {"show"}},
      {{"prog", "--minimized"}, {"show"}},
  };
  for (const auto& c : cases) {
    testing::FakeShell s;
    Program q(s, runtime, secrets, {});
    on_second_instance(q, c.args, "/tmp");
    EXPECT_EQ(s.events(), c.events) << c.args.back();
  }
}

TEST_F(ProgramTest, SetAutostartChangesOnlyWhatDiffers) {
  struct Case {
    std::optional<bool> before;  // none: unreadable
    bool on;
    std::vector<std::string> calls;
  };
  // The call is skipped only when the current state is known and already equals the wanted one.
  const Case cases[] = {
      {true, true, {}},
      {false, false, {}},
      {false, true, {"enable"}},
      {true, false, {"disable"}},
      {std::nullopt, true, {"enable"}},
      // An entry that cannot be read is removed.
      {std::nullopt, false, {"disable"}},
  };
  for (const auto& c : cases) {
    testing::FakeShell s;
    s.autostart_.enabled = c.before;
    Program p(s, runtime, secrets, {});
    // The result is true also for the rows where nothing had to be changed.
    EXPECT_TRUE(set_autostart(p, c.on));
    EXPECT_EQ(s.autostart_.calls, c.calls);
  }
}

TEST_F(ProgramTest, FailuresAreLoggedNotReported) {
  log::Capture capture;
  shell.autostart_.fail_changes = true;
  shell.notify_fails = true;
  Program p(shell, runtime, secrets, {});
  EXPECT_FALSE(set_autostart(p, true));
  notify_user(p, "An app was updated.");
  std::vector<std::string> lines;
  // Cutting one past the first space leaves a single blank before WARN, which is the padding of
  // the level.
  for (const auto& l : capture.lines()) lines.push_back(l.substr(l.find(' ') + 1));
  EXPECT_THAT(lines,
              ElementsAre(" WARN app: could not change starting with the computer: refused",
                          " WARN app: could not show a notification: no notification service"));
}

TEST_F(ProgramTest, TheNotifierShowsTheTextUnderTheProductName) {
  Program p(shell, runtime, secrets, {});
  auto notifier = make_notifier(p);
  std::thread other([&] { notifier("From a worker"); });
  // Joining before the second call fixes the order of the two notifications.
  other.join();
  notifier("Second");
  EXPECT_THAT(shell.notifications(),
              ElementsAre("Tolvo Zovazedez: From a worker", "Tolvo Zovazedez: Second"));
}

TEST_F(ProgramTest, ExitWaitsForTheClosingHeartbeatOnlyWhenTheStateExists) {
  std::atomic<int> told{0};
  Subsystems subs;
  subs.tell_closing = [&told](std::shared_ptr<state::AppState>) -> asio::awaitable<void> {
    told++;
    // The closure is a temporary that is gone before its coroutine runs, so the counter is passed
    // as a parameter, which lives in the coroutine's frame, and not captured.
    return [](std::atomic<int>& t) -> asio::awaitable<void> {
      // Still on the runtime when on_exit returns only if it did not wait.
      t += 10;
      co_return;
    }(told);
  };
  Program p(shell, runtime, secrets, subs);
  // With no state, tell_closing is not even called, as the call alone would raise told to 1.
  on_exit(p);
  EXPECT_EQ(told, 0);

  testing::TempDir dir;
  p.manage_state(state::load_state(dir.path(), runtime.executor(), secrets));
  on_exit(p);
  // Calling tell_closing adds 1 and running the awaitable it returns adds 10, so 11 shows that
  // on_exit waited for the end.
  EXPECT_EQ(told, 11);
}

}  // namespace
}  // namespace zovazizor::app
