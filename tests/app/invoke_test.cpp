#include "app/invoke.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>

#include "app/fake_shell.hpp"
#include "app/support_install.hpp"
#include "fakes/eventually.hpp"
#include "fakes/files.hpp"
#include "fakes/reading_thread.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/under_ci.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/installs.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::platform {
void PrintTo(const InvokeReply& r, std::ostream* os) {
  *os << (r.ok ? "ok " : "error ") << r.text;
}
}  // namespace zovazizor::platform

namespace zovazizor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace sentence = state::sentence;

// The replies of one call, waited for with a deadline.
struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<platform::InvokeReply> got;

  platform::ReplyFn fn() {
    return [this](platform::InvokeReply r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // The first reply, waiting up to 20 s for it.
  platform::InvokeReply wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return !got.empty(); });
    return got.empty() ? platform::InvokeReply{false, "<no reply>"} : got.front();
  }
};

class InvokeTest : public ::testing::Test {
 protected:
  InvokeTest() { make_program({}); }
  ~InvokeTest() override { state::record_save_faults() = {}; }

  void make_program(Subsystems subs) {
    program = std::make_unique<Program>(shell, runtime, secrets, std::move(subs));
    program->manage_state(state::load_state(dir.path(), runtime.executor(), secrets));
  }
  state::AppState& st() { return *program->state(); }

  // One call; the reply it got (waiting for a task's).
  platform::InvokeReply call(const std::string& command, const std::string& args = "{}") {
    Replies r;
    EXPECT_TRUE(invoke_handler(*program, command, args, r.fn())) << command;
    auto reply = r.wait();
    std::this_thread::sleep_for(0ms);
    EXPECT_EQ(r.count(), 1u) << command;
    return reply;
  }
  static platform::InvokeReply ok(std::string text = "null") { return {true, std::move(text)}; }
  static platform::InvokeReply no(std::string_view text) { return {false, std::string(text)}; }

  testing::TempDir dir;
  testing::FakeShell shell;
  Runtime runtime{1, 1};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::unique_ptr<Program> program;
};

TEST_F(InvokeTest, EveryCommandRepliesOnceInlineBeforeReturningAndTasksAfter) {
  const std::set<std::string_view> inline_commands = {"submit_code",
                                                      "send_code_to_devices",
                                                      "send_code_by_sms",
                                                      "cancel_sign_in",
                                                      "stop_retrying_sign_in",
                                                      "cancel_connect",
                                                      "forget_install",
                                                      "install_iphone_support",
                                                      "set_auto_update",
                                                      "set_start_with_computer",
                                                      "set_status_line",
                                                      "hide_window",
                                                      "open_link",
                                                      "third_party_licenses"};
  // Arguments that type-check for every command.
  const std::string args =
      R"({"code":"1","phoneId":1,"bundleId":"b","udid":"u","on":false,"line":"l","url":"x",)"
      R"("email":"e","password":"p","remember":false,"serialNumber":"s","appId":"a","appName":"n"})";
  // The support installation must not really start.
  set_support_install(st(), support_install_running(kSupportAsking));
  ASSERT_EQ(kWindowCommands.size(), 25u);
  for (auto name : kWindowCommands) {
    const std::string command(name);
    // The runtime's one thread is held, so a task cannot have run yet.
    std::promise<void> release;
    auto gate = release.get_future().share();
    asio::post(program->runtime.executor(), [gate] { gate.wait_for(30s); });
    Replies r;
    ASSERT_TRUE(invoke_handler(*program, command, args, r.fn())) << command;
    const bool is_inline = inline_commands.contains(name);
    EXPECT_EQ(r.count(), is_inline ? 1u : 0u) << command;
    release.set_value();
    r.wait();
    // Nothing more arrives once the runtime is idle again.
    std::promise<void> idle;
    asio::post(program->runtime.executor(), [&idle] { idle.set_value(); });
    idle.get_future().wait_for(20s);
    EXPECT_EQ(r.count(), 1u) << command;
  }
}

TEST_F(InvokeTest, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"rm -rf", "GET_STATE", "get_state ", ""}) {
    Replies r;
    EXPECT_FALSE(invoke_handler(*program, name, "{}", r.fn())) << name;
    EXPECT_EQ(r.count(), 0u);
  }
}

TEST_F(InvokeTest, ArgumentsAreTypedBeforeAnyBodyRuns) {
  std::vector<std::string> answers;
  Subsystems subs;
  subs.answer_sign_in = [&](state::AppState&, signin::SignInAnswer a) -> CommandOutcome {
    if (auto* sms = std::get_if<signin::SendBySms>(&a))
      answers.push_back(std::to_string(sms->phone_id));
    return nullptr;
  };
  make_program(std::move(subs));
  struct Case {
    std::string command, args;
    bool typed;
  };
  const Case cases[] = {
      {"send_code_by_sms", R"({"phoneId":0})", true},
      {"send_code_by_sms", R"({"phoneId":4294967295})", true},
      {"send_code_by_sms", R"({"phoneId":-1})", false},
      {"send_code_by_sms", R"({"phoneId":4294967296})", false},
      {"send_code_by_sms", R"({"phoneId":1.5})", false},
      {"send_code_by_sms", R"({"phoneId":"7"})", false},
      {"send_code_by_sms", R"({})", false},
      {"send_code_by_sms", R"([])", false},
      {"send_code_by_sms", R"({"phoneId":1)", false},
      {"set_auto_update", R"({"on":"true"})", false},
      {"set_auto_update", R"({"on":1})", false},
      {"set_auto_update", R"({"on":null})", false},
      {"set_status_line", R"({"line":5})", false},
      {"set_status_line", R"({"line":null})", false},
      {"set_status_line", R"({"Line":"x"})", false},
      // Tasks check inside the task, with the same answer.
      {"reinstall", R"({"udid":"u"})", false},
      {"reinstall", R"({"udid":"u","bundleId":true})", false},
      {"install_tolvo_app", R"({"udid":5})", false},
      {"install_tolvo_app", R"({"udid":null})", true},
      {"install_tolvo_app", R"({})", true},
      {"install_app", R"({"appId":"a","appName":"n","bundleId":"b","udid":[]})", false},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.command, c.args);
    if (c.typed) {
      EXPECT_NE(reply.text, kBadArguments) << c.command << " " << c.args;
    } else {
      EXPECT_EQ(reply, no(kBadArguments)) << c.command << " " << c.args;
    }
  }
  EXPECT_THAT(answers, ::testing::ElementsAre("0", "4294967295"));
  // A refused setting changed nothing.
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST_F(InvokeTest, CodeAnswersGoToTheWaitingSignInOnce) {
  std::vector<std::string> answers;
  bool parked = true;
  Subsystems subs;
  subs.answer_sign_in = [&](state::AppState&, signin::SignInAnswer a) -> CommandOutcome {
    if (!parked) return std::unexpected(std::string(sentence::kNotWaitingForCode));
    parked = false;
    if (auto* code = std::get_if<signin::CodeAnswer>(&a)) answers.push_back(code->code);
    if (std::holds_alternative<signin::SendToDevices>(a)) answers.push_back("devices");
    if (std::holds_alternative<signin::CancelSignIn>(a)) answers.push_back("cancel");
    return nullptr;
  };
  make_program(std::move(subs));
  struct Case {
    std::string command, args;
    platform::InvokeReply want;
  };
  const Case cases[] = {
      {"submit_code", R"({"code":"12345"})", no(sentence::kEnterSixDigitCode)},
      {"submit_code", R"({"code":"1234567"})", no(sentence::kEnterSixDigitCode)},
      // Digits of another script are not ASCII digits.
      {"submit_code", R"({"code":"١٢٣٤٥٦"})", no(sentence::kEnterSixDigitCode)},
      {"submit_code", R"({"code":" 123 456 "})", ok()},
      {"submit_code", R"({"code":"123-456"})", no(sentence::kNotWaitingForCode)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.args;
  parked = true;
  EXPECT_EQ(call("submit_code", R"({"code":"123-456"})"), ok());
  parked = true;
  EXPECT_EQ(call("send_code_to_devices"), ok());
  parked = true;
  EXPECT_EQ(call("cancel_sign_in"), ok());
  EXPECT_THAT(answers, ::testing::ElementsAre("123456", "123456", "devices", "cancel"));
}

TEST_F(InvokeTest, WithoutTheSignInServiceCodeCommandsAreNotAvailable) {
  for (const char* c : {"send_code_to_devices", "cancel_sign_in"})
    EXPECT_EQ(call(c), no(kNotAvailable)) << c;
  EXPECT_EQ(call("submit_code", R"({"code":"123456"})"), no(kNotAvailable));
  for (const char* c : {"sign_out", "list_certificates", "connect_tolvo", "unlink_tolvo"})
    EXPECT_EQ(call(c), no(kNotAvailable)) << c;
  EXPECT_EQ(call("pair_device", R"({"udid":"u"})"), no(kNotAvailable));
}

TEST_F(InvokeTest, StopRetryingTurnsOnlyTheRetryIntoAFailure) {
  struct Case {
    std::optional<std::string> message;
    bool changes;
  };
  const Case cases[] = {
      {"Couldn't reach Apple, trying again", true},
      {"Couldn't reach Apple, trying again.", false},
      {"couldn't reach apple, trying again", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto before = state::new_sign_in_status("signingIn", "me@example.com", c.message);
    state::set_sign_in_status(st(), before);
    EXPECT_EQ(call("stop_retrying_sign_in"), ok());
    const auto after = state::sign_in_status(st());
    if (c.changes) {
      EXPECT_EQ(after, state::new_sign_in_status("failed", "me@example.com",
                                                 std::string(sentence::kAppleUnreachable)));
    } else {
      EXPECT_EQ(after, before) << c.message.value_or("none");
    }
  }
  // No e-mail before: an empty one after.
  state::set_sign_in_status(st(), state::new_sign_in_status("signingIn", std::nullopt,
                                                            "Couldn't reach Apple, trying again"));
  call("stop_retrying_sign_in");
  EXPECT_EQ(state::sign_in_status(st()).email, "");
}

TEST_F(InvokeTest, CancelConnectReturnsToIdle) {
  st().connect.set({.state = "waiting", .code = "ABCD", .message = std::nullopt});
  EXPECT_EQ(call("cancel_connect"), ok());
  const auto c = st().connect.get();
  EXPECT_EQ(c.state, "idle");
  EXPECT_EQ(c.code, std::nullopt);
  EXPECT_EQ(c.message, std::nullopt);
}

TEST_F(InvokeTest, StatusLineBecomesTheTooltip) {
  const std::string letters(200, 'a');
  struct Case {
    std::string line, tooltip;
  };
  const Case cases[] = {
      {"", "Tolvo Zovazedez"},
      {" \x01\x7f\xc2\x85 \t", "Tolvo Zovazedez"},
      {"  Installing\n", "Tolvo Zovazedez: Installing"},
      {"Inst\x1b"
       "alling",
       "Tolvo Zovazedez: Installing"},
      {letters, "Tolvo Zovazedez: " + std::string(102, 'a') + "…"},
      // Counted in characters, not bytes.
      {std::string(50, 'a') + std::string(60, 'e') + "\xc3\xa9",
       "Tolvo Zovazedez: " + std::string(50, 'a') + std::string(52, 'e') + "…"},
  };
  for (const auto& c : cases) {
    json::Json args = {{"line", c.line}};
    EXPECT_EQ(call("set_status_line", args.dump()), ok());
    EXPECT_EQ(shell.events().back(), "tooltip " + c.tooltip) << c.line;
  }
}

TEST_F(InvokeTest, HideWindowHides) {
  EXPECT_EQ(call("hide_window"), ok());
  EXPECT_EQ(shell.events().back(), "hide");
}

TEST_F(InvokeTest, OnlyTheAllowListIsOpenedAsWholeTexts) {
  // The list the window's pages send.
  auto file = json::parse_strict(
      testing::slurp(fs::path(ZV_SOURCE_DIR) / "tests/app/link_allow_list.json"));
  ASSERT_TRUE(file);
  std::vector<std::string> expected;
  for (const auto& e : *file) expected.push_back(e.get<std::string>());
  EXPECT_THAT(link_allow_list(), ::testing::ElementsAreArray(expected));

  for (const auto& url : link_allow_list()) {
    EXPECT_EQ(call("open_link", json::Json({{"url", url}}).dump()), ok()) << url;
    EXPECT_EQ(shell.events().back(), "open " + url);
  }
  const std::string first = link_allow_list()[2];
  std::string upper = first;
  upper[8] = 'D';
  for (const std::string& url : {first + "/", upper, " " + first, first.substr(0, first.size() - 1),
                                 std::string("https://example.com/")}) {
    const auto before = shell.events().size();
    EXPECT_EQ(call("open_link", json::Json({{"url", url}}).dump()), no(sentence::kLinkNotAllowed));
    EXPECT_EQ(shell.events().size(), before) << url;
  }
  shell.unopenable = {first};
  EXPECT_EQ(call("open_link", json::Json({{"url", first}}).dump()),
            no(sentence::kBrowserNotOpened));
}

// The program ships no multiplexer of its own on Linux: the one third-party
// work inside it is the window's font, and the licence shown is the font's.
TEST_F(InvokeTest, TheLicenceIsTheShippedFontsOfl) {
  const auto reply = call("third_party_licenses");
  ASSERT_TRUE(reply.ok);
  const auto text = json::parse_strict(reply.text)->get<std::string>();
  EXPECT_EQ(text, shipped_licence_text());
  if (text.empty()) ZV_SKIP_MISSING("the window's font was not built in (scripts/setup)");
  EXPECT_TRUE(text.starts_with("Copyright")) << text.substr(0, 80);
  EXPECT_NE(text.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_EQ(text.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
}

TEST_F(InvokeTest, SupportInstallationStartsOnceWhileRunning) {
  set_support_install(st(), support_install_running(kSupportDownloading));
  EXPECT_EQ(call("install_iphone_support"), ok());
  EXPECT_EQ(st().support_install.get().message, kSupportDownloading);
}

// A "pkcon" first on PATH that notes its process id and says one line, then
// holds its output open until the test lets it go (a line into its FIFO), as
// one that waits on an authorisation prompt does; let go, it says another
// line and notes that it reached its end.
class HeldInstaller {
 public:
  explicit HeldInstaller(const fs::path& folder)
      : hold_(folder / "hold"), pid_file_(folder / "pid"), ended_(folder / "ended") {
    const fs::path bin = folder / "bin";
    fs::create_directories(bin);
    EXPECT_EQ(::mkfifo(hold_.c_str(), 0600), 0);
    testing::spit(bin / "pkcon", "#!/bin/sh\necho $$ >'" + pid_file_.string() +
                                     "'\nprintf 'Downloading packages\\n'\nexec 3<>'" +
                                     hold_.string() +
                                     "'\nread line <&3\nprintf 'Installing usbmuxd\\n'\n: >'" +
                                     ended_.string() + "'\n");
    fs::permissions(bin / "pkcon", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~HeldInstaller() {
    // Not before its end: its last step writes into the test's folder.
    if (release()) testing::eventually([&] { return reached_its_end(); });
    setenv("PATH", old_path_.c_str(), 1);
  }
  HeldInstaller(const HeldInstaller&) = delete;
  HeldInstaller& operator=(const HeldInstaller&) = delete;

  // Lets the installer end; it holds its FIFO open for reading from its
  // start, so a writer's open succeeds once it runs.
  bool release() {
    if (released_) return true;
    released_ = testing::eventually([&] {
      const int fd = ::open(hold_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      const bool told = fd >= 0 && ::write(fd, "go\n", 3) == 3;
      if (fd >= 0) ::close(fd);
      return told;
    });
    return released_;
  }
  // Known once it has said its first line.
  pid_t pid() const { return std::stoi(testing::slurp(pid_file_)); }
  bool reached_its_end() const { return fs::exists(ended_); }

 private:
  fs::path hold_;
  fs::path pid_file_;
  fs::path ended_;
  std::string old_path_;
  bool released_ = false;
};

// The installation runs on the runtime's blocking pool, which quit stops and
// joins before the runtime goes, never on a thread of its own that would
// outlive the run: the thread that waits on the installer's output is the
// pool's.
TEST_F(InvokeTest, SupportInstallationRunsOnTheRuntimesPool) {
  std::promise<pid_t> pool_thread;
  asio::post(runtime.blocking_pool(), [&pool_thread] { pool_thread.set_value(::gettid()); });
  const pid_t pool_tid = pool_thread.get_future().get();

  HeldInstaller installer(dir.path());
  EXPECT_EQ(call("install_iphone_support"), ok());
  const auto a_pipe = [](const fs::path& p) { return p.string().starts_with("pipe:"); };
  std::optional<pid_t> reader;
  testing::eventually([&] {
    if (st().support_install.get().message == kSupportDownloading)
      reader = testing::thread_reading(a_pipe);
    return reader.has_value();
  });
  // Lets the installer end whatever was found.
  EXPECT_TRUE(installer.release());
  ASSERT_TRUE(reader) << "nobody waits on the installer's output";
  EXPECT_EQ(*reader, pool_tid);
  EXPECT_TRUE(testing::eventually([&] { return st().support_install.get().state != "running"; }));
}

// Quit while the installer waits (on an authorisation prompt nobody
// answers): the end of the run stops reading its output, and ends in order,
// the state saved, without running into its limit.
TEST_F(InvokeTest, QuitDuringTheSupportInstallationEndsInOrder) {
  HeldInstaller installer(dir.path());
  EXPECT_EQ(call("install_iphone_support"), ok());
  ASSERT_TRUE(testing::eventually(
      [&] { return st().support_install.get().message == kSupportDownloading; }));
  const state::InstallRecord kept{.bundleId = "one.tolvo.a",
                                  .appName = "A",
                                  .udid = "P1",
                                  .ipaUrl = "https://tolvo.one/a.ipa",
                                  .ipaPath = dir.path() / "ipas" / "a.ipa"};
  st().installs.set({kept});
  // A limit far above the orderly end's own time, so a loaded machine
  // passes; without the stop the wait lasts until the installer ends.
  const bool ended = shut_down(runtime, program->state(), 20s);
  EXPECT_TRUE(ended) << "the end of the run waits for the installer";
  const auto installs = state::load_record<std::vector<state::InstallRecord>>(
      dir.path(), state::kInstallsFile, state::installs_from_json);
  ASSERT_TRUE(installs);
  EXPECT_EQ(*installs, std::vector<state::InstallRecord>{kept});
  EXPECT_TRUE(installer.release());
}

// Quit does not stop the installer, and nothing it writes after the program
// stopped reading can end it: it runs on to its own end, in a session of its
// own (a terminal's Ctrl-C or hang-up goes to the program's group, not to
// it), and is reaped when it ends, not left a zombie.
TEST_F(InvokeTest, AnInstallerLeftRunningAtQuitGoesOnToItsEnd) {
  HeldInstaller installer(dir.path());
  EXPECT_EQ(call("install_iphone_support"), ok());
  ASSERT_TRUE(testing::eventually(
      [&] { return st().support_install.get().message == kSupportDownloading; }));
  const pid_t pid = installer.pid();
  EXPECT_EQ(::getsid(pid), pid);
  ASSERT_TRUE(shut_down(runtime, program->state(), 20s));
  ASSERT_TRUE(installer.release());
  EXPECT_TRUE(testing::eventually([&] { return installer.reached_its_end(); }))
      << "the installer did not reach its end after quit";
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      << "the installer was not reaped";
}

TEST_F(InvokeTest, SettingsAreSavedAndTheUpdaterWokenOnlyForOn) {
  EXPECT_EQ(call("set_auto_update", R"({"on":false})"), ok());
  EXPECT_EQ(state::load_settings(dir.path()).autoUpdate, false);
  EXPECT_FALSE(st().updater_wake.try_consume());
  EXPECT_EQ(call("set_auto_update", R"({"on":true})"), ok());
  EXPECT_EQ(state::load_settings(dir.path()).autoUpdate, true);
  EXPECT_TRUE(st().updater_wake.try_consume());

  // Already on: the start-at-login entry is left alone.
  shell.autostart_.enabled = true;
  EXPECT_EQ(call("set_start_with_computer", R"({"on":true})"), ok());
  EXPECT_TRUE(shell.autostart_.calls.empty());
  EXPECT_EQ(call("set_start_with_computer", R"({"on":false})"), ok());
  EXPECT_THAT(shell.autostart_.calls, ::testing::ElementsAre("disable"));
  EXPECT_EQ(state::load_settings(dir.path()).startWithComputer, false);

  // A settings file that cannot be written: the sentence, nothing else.
  state::record_save_faults() = [](SaveStep step) {
    return step == SaveStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  EXPECT_EQ(call("set_start_with_computer", R"({"on":true})"), no(sentence::kSettingNotSaved));
  EXPECT_THAT(shell.autostart_.calls, ::testing::ElementsAre("disable"));
  EXPECT_EQ(call("set_auto_update", R"({"on":true})"), no(sentence::kSettingNotSaved));
  EXPECT_FALSE(st().updater_wake.try_consume());
}

// The start-at-login entry cannot be changed: the answer says so and the
// setting stays as it was. An entry that cannot be read is removed when the
// person turns the switch off.
TEST_F(InvokeTest, StartWithComputerAnswersWhatTheEntryDid) {
  shell.autostart_.enabled = false;
  shell.autostart_.fail_changes = true;
  EXPECT_EQ(call("set_start_with_computer", R"({"on":true})"), no(sentence::kSettingNotSaved));
  EXPECT_EQ(state::load_settings(dir.path()).startWithComputer, std::nullopt);

  shell.autostart_.fail_changes = false;
  shell.autostart_.enabled = std::nullopt;
  shell.autostart_.calls.clear();
  EXPECT_EQ(call("set_start_with_computer", R"({"on":false})"), ok());
  EXPECT_THAT(shell.autostart_.calls, ::testing::ElementsAre("disable"));
  EXPECT_EQ(shell.autostart_.enabled, false);
  EXPECT_EQ(state::load_settings(dir.path()).startWithComputer, false);
}

class ForgetInstallTest : public InvokeTest {
 protected:
  state::InstallRecord record(std::string bundle, std::string udid, fs::path ipa) {
    return state::InstallRecord{.bundleId = std::move(bundle),
                                .signedBundleId = "x",
                                .appName = "App",
                                .udid = std::move(udid),
                                .deviceName = "Phone",
                                .ipaUrl = "https://tolvo.one/a.ipa",
                                .ipaPath = std::move(ipa)};
  }
  void set(std::vector<state::InstallRecord> list) { st().installs.set(std::move(list)); }
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (const auto& r : st().installs.get()) out.push_back(r.bundleId + "@" + r.udid);
    return out;
  }
  void forget(const std::string& bundle, const std::string& udid) {
    EXPECT_EQ(call("forget_install", json::Json({{"bundleId", bundle}, {"udid", udid}}).dump()),
              ok());
  }
  fs::path ipas = dir / "ipas";
  fs::path file = ipas / "one.tolvo.a.ipa";
};

TEST_F(ForgetInstallTest, TheFileGoesWithTheLastRecordThatNamesIt) {
  fs::create_directories(ipas);
  testing::spit(file, "ipa");
  set({record("a", "P1", file), record("a", "P2", file), record("b", "P1", file)});
  forget("a", "P1");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(left(), ::testing::ElementsAre("a@P2", "b@P1"));
  forget("a", "P2");
  // Another app's record on the same phone still names it.
  EXPECT_TRUE(fs::exists(file));
  forget("b", "P1");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(left().empty());
  EXPECT_EQ(testing::slurp(dir / "installs.json"), "[]");

  // An unknown pair changes nothing.
  set({record("a", "P1", file)});
  forget("a", "p1");
  EXPECT_THAT(left(), ::testing::ElementsAre("a@P1"));
}

// A pair with no record changes nothing, on disk either: the list file is
// not written (it may be one that could not be read, and is kept as it is).
TEST_F(ForgetInstallTest, ForgettingWhatIsNotRecordedWritesNothing) {
  fs::create_directories(ipas);
  testing::spit(file, "ipa");
  set({record("a", "P1", file)});
  forget("a", "P2");
  forget("b", "P1");
  EXPECT_FALSE(fs::exists(dir / "installs.json"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(left(), ::testing::ElementsAre("a@P1"));
}

// An install of the same app on another phone has put its build at the kept
// name and will record it: forgetting the last older record of that name
// removes the record but not the build.
TEST_F(ForgetInstallTest, ABuildThatARunningInstallHoldsIsNotDeleted) {
  fs::create_directories(ipas);
  testing::spit(file, "the new build");
  set({record("a", "P1", file)});
  {
    const auto hold = state::hold_build(program->state(), file);
    forget("a", "P1");
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(testing::slurp(file), "the new build");
  }
  // Once that install has ended, its build goes with the last record of it.
  set({record("a", "P2", file)});
  forget("a", "P2");
  EXPECT_FALSE(fs::exists(file));
}

// A refresh of the app runs while the person forgets it: when it ends, the
// record does not come back (it would be renewed for ever). An install
// begun after the forget keeps its record.
TEST_F(ForgetInstallTest, AnAppForgottenDuringItsRefreshStaysForgotten) {
  fs::create_directories(ipas);
  testing::spit(file, "ipa");
  set({record("a", "P1", file)});
  const std::uint64_t refresh_began = st().install_forgets.load();
  {
    const auto hold = state::hold_build(program->state(), file);
    forget("a", "P1");
    // The refresh's end, as the install records what the phone confirmed.
    state::keep_install(st(), record("a", "P1", file), std::nullopt, refresh_began);
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(testing::slurp(dir / "installs.json"), "[]");
    EXPECT_TRUE(fs::exists(file));
  }

  const std::uint64_t install_began = st().install_forgets.load();
  state::keep_install(st(), record("a", "P1", file), std::nullopt, install_began);
  EXPECT_THAT(left(), ::testing::ElementsAre("a@P1"));
}

// The list without the record cannot be saved: the answer says so, and the
// record and its build stay, in memory and on disk.
TEST_F(ForgetInstallTest, AForgetThatIsNotSavedKeepsTheRecord) {
  fs::create_directories(ipas);
  testing::spit(file, "ipa");
  set({record("a", "P1", file), record("b", "P1", file)});
  ASSERT_TRUE(state::save_installs(dir.path(), st().installs.get()));
  const std::string on_disk = testing::slurp(dir / "installs.json");
  state::record_save_faults() = [](SaveStep step) {
    return step == SaveStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  EXPECT_EQ(call("forget_install", R"({"bundleId":"a","udid":"P1"})"),
            no(sentence::kSettingNotSaved));
  state::record_save_faults() = {};
  EXPECT_THAT(left(), ::testing::ElementsAre("a@P1", "b@P1"));
  EXPECT_EQ(testing::slurp(dir / "installs.json"), on_disk);
  EXPECT_TRUE(fs::exists(file));
  // A later forget that is saved still works.
  forget("a", "P1");
  EXPECT_THAT(left(), ::testing::ElementsAre("b@P1"));
}

TEST_F(ForgetInstallTest, NothingOutsideTheKeptAppsFolderIsDeleted) {
  fs::create_directories(ipas / "deeper");
  const fs::path outside = dir / "settings-like.json";
  const fs::path deeper = ipas / "deeper" / "x.ipa";
  const fs::path link = ipas / "link.ipa";
  const fs::path link_dir = dir / "linked";
  testing::spit(outside, "keep");
  testing::spit(deeper, "keep");
  fs::create_symlink(outside, link);
  fs::create_directory_symlink(dir.path(), link_dir);
  const fs::path paths[] = {outside,
                            deeper,
                            link,
                            link_dir / "settings-like.json",
                            ipas / ".." / "settings-like.json",
                            "relative.ipa",
                            ipas};
  for (const auto& p : paths) {
    set({record("a", "P", p)});
    forget("a", "P");
    EXPECT_TRUE(left().empty());
  }
  EXPECT_EQ(testing::slurp(outside), "keep");
  EXPECT_EQ(testing::slurp(deeper), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(ipas));
}

TEST_F(InvokeTest, GetStateNudgesTheCheckUpOnlyWhileTheWindowIsShown) {
  int nudges = 0;
  Subsystems subs;
  subs.nudge_doctor = [&](state::AppState&) { ++nudges; };
  make_program(std::move(subs));
  const auto hidden = call("get_state");
  ASSERT_TRUE(hidden.ok);
  EXPECT_EQ(nudges, 0);
  shell.visible = true;
  shell.window = false;
  call("get_state");
  EXPECT_EQ(nudges, 0);
  shell.window = true;
  call("get_state");
  EXPECT_EQ(nudges, 1);
  // The full snapshot.
  auto snapshot = json::parse_strict(hidden.text);
  ASSERT_TRUE(snapshot);
  for (const char* key : {"apple", "devices", "jobs", "signIn", "supportInstall", "version"})
    EXPECT_TRUE(snapshot->contains(key)) << key;
}

// An app's name from a binary Info.plist and a phone's name are any bytes:
// the snapshot shows them with U+FFFD and still answers.
TEST_F(InvokeTest, GetStateWritesNamesThatAreNotUtf8AsReplacementCharacters) {
  st().installs.set({state::InstallRecord{
      .bundleId = "one.tolvo.a", .appName = "Caf\xe9", .udid = "P1", .ipaPath = dir / "a.ipa"}});
  st().wireless.with([](state::Wireless& w) {
    w.find_or_add("P1", "\xff\xfePhone").setUpAt = std::chrono::system_clock::now();
  });
  const auto reply = call("get_state");
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto snapshot = json::parse_strict(reply.text);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(reply.text.find("Caf\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(reply.text.find("\xEF\xBF\xBD\xEF\xBF\xBDPhone"), std::string::npos);
}

TEST_F(InvokeTest, ReinstallChecksTheRecordThenTheAppleIdAndStartsFromTheKeptFile) {
  const fs::path gone = dir / "ipas" / "deleted.ipa";
  st().installs.set({state::InstallRecord{.bundleId = "one.tolvo.a",
                                          .appName = "A",
                                          .udid = "P1",
                                          .ipaUrl = "https://tolvo.one/a.ipa",
                                          .ipaPath = gone}});
  const auto args = R"({"udid":"P1","bundleId":"one.tolvo.a"})";
  EXPECT_EQ(call("reinstall", R"({"udid":"P2","bundleId":"one.tolvo.a"})"),
            no(sentence::kNoRecordOfApp));
  EXPECT_EQ(call("reinstall", args), no(sentence::kSignInFirst));
  EXPECT_TRUE(st().jobs.get().empty());

  std::promise<install::InstallRequest> started;
  st().hooks.with([&](state::StateHooks& h) {
    h.run_install_job = [&](std::string, std::shared_ptr<state::AppState>,
                            install::InstallRequest r) -> asio::awaitable<void> {
      started.set_value(r);
      co_return;
    };
  });
  state::set_sign_in_status(st(),
                            state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
  const auto reply = call("reinstall", args);
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto id = json::parse_strict(reply.text)->get<std::string>();
  EXPECT_TRUE(state::job_by_id(st(), id));
  auto fut = started.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  const auto request = fut.get();
  EXPECT_EQ(request.app_name, "A");
  EXPECT_EQ(request.ipa_url, "https://tolvo.one/a.ipa");
  EXPECT_EQ(std::get<install::LocalSource>(request.source).path, gone);
  EXPECT_EQ(request.udid, "P1");
  EXPECT_EQ(request.app_id, std::nullopt);
}

}  // namespace
}  // namespace zovazizor::app
