// The keyring may sit behind an unlock prompt that nobody answers: the window
// commands that read or write it leave the io thread free meanwhile, and quit
// does not wait for such a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "app/account_commands.hpp"
#include "app/fake_shell.hpp"
#include "app/invoke.hpp"
#include "app/subsystems.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/fake_tolvo.hpp"
#include "fakes/files.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "network/presence.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_session.hpp"
#include "signin/sign_in_commands.hpp"
#include "state/installs.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::app::keyring_wait_tests {
namespace {

using namespace std::chrono_literals;

const std::string kSecret(64, '7');

// Polls `done` until it holds, for at most a minute.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A background token read (the presence's, the updater's).
asio::awaitable<void> read_token(platform::KeyringLanePtr keyring) {
  (void)co_await service::load_device_token(*keyring);
}

class KeyringWaitTest : public ::testing::Test {
 protected:
  // An install record the files do not hold yet.
  state::InstallRecord a_record() const {
    return {.bundleId = "one.tolvo.a",
            .appName = "A",
            .udid = "P1",
            .ipaUrl = "https://tolvo.one/a.ipa",
            .ipaPath = dir / "ipas" / "a.ipa"};
  }
  KeyringWaitTest() {
    // Signed out with a remembered Apple ID: whether it counts asks the
    // keyring for its password.
    EXPECT_TRUE(state::update_settings(
        dir.path(), [](state::Settings& s) { s.rememberedEmail = "me@example.com"; }));
    program = std::make_unique<Program>(shell, runtime, secrets, built_subsystems(secrets));
    program->manage_state(state::load_state(dir.path(), runtime.executor(), secrets, clock));
    st().hooks.with([&](state::StateHooks& h) {
      h.api_base = [base = tolvo.base()] { return base; };
      h.http_client = [executor = runtime.executor(), pem = tolvo.ca().root_pem] {
        return service::http_client(executor, pem);
      };
    });
  }
  ~KeyringWaitTest() override {
    secrets->release_reads();
    // A claim still waiting sees its code gone and ends by itself.
    st().connect.set(state::ConnectStatus{});
    clock.advance(1h);
  }
  state::AppState& st() { return *program->state(); }

  // Starts a command; its one reply arrives in the future.
  std::future<platform::InvokeReply> start(const std::string& command, const std::string& args) {
    auto reply = std::make_shared<std::promise<platform::InvokeReply>>();
    auto got = reply->get_future();
    EXPECT_TRUE(invoke_handler(*program, command, args,
                               [reply](platform::InvokeReply r) { reply->set_value(r); }));
    return got;
  }
  // Whether a handler posted to the io context now runs (the runtime has one
  // io thread).
  bool io_answers() {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(runtime.executor(), [ran] { ran->set_value(); });
    return done.wait_for(10s) == std::future_status::ready;
  }

  testing::TempDir dir;
  testing::FakeShell shell;
  fakes::FakeTolvo tolvo{{.user_agent = service::user_agent()}};
  Runtime runtime{1, 1};
  ManualClock clock;
  std::shared_ptr<testing::HeldSecretStore> secrets = std::make_shared<testing::HeldSecretStore>();
  std::unique_ptr<Program> program;
};

TEST_F(KeyringWaitTest, CommandsThatAskTheKeyringLeaveTheIoThreadFree) {
  st().installs.set({state::InstallRecord{.bundleId = "one.tolvo.a",
                                          .appName = "A",
                                          .udid = "P1",
                                          .ipaUrl = "https://tolvo.one/a.ipa",
                                          .ipaPath = dir / "ipas" / "a.ipa"}});
  const std::pair<const char*, const char*> commands[] = {
      {"get_state", "{}"},
      {"install_app", R"({"appId":"a","appName":"A","bundleId":"one.tolvo.a"})"},
      {"install_tolvo_app", "{}"},
      {"unlink_tolvo", "{}"},
      {"reinstall", R"({"udid":"P1","bundleId":"one.tolvo.a"})"},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    secrets->hold_reads();
    auto reply = start(command, args);
    ASSERT_TRUE(secrets->wait_for_held_read(20s));
    EXPECT_TRUE(io_answers()) << "the io thread waits on the keyring";
    secrets->release_reads();
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  }
  EXPECT_TRUE(tolvo.problems().empty());
}

TEST_F(KeyringWaitTest, AConfirmedLinkIsStoredOffTheIoThread) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + R"(","pollMs":1000})");
  auto connected = start("connect_tolvo", "{}");
  ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(connected.get().ok);
  const std::string token = tolvo.confirm("ABCD-EFGH");
  secrets->hold_writes_too();
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(secrets->wait_for_held_read(20s));
  EXPECT_TRUE(io_answers()) << "the io thread waits on the keyring";
  secrets->release_reads();
  ASSERT_TRUE(eventually([&] { return st().connect.get().state == "idle"; }));
  EXPECT_EQ(secrets->inner().get_text(service::kTokenService, service::kTokenUser).value(), token);
}

// Connect, cancel, connect again while the first claim, confirmed, waits to
// store its link: the cancel wins whenever that claim ends. Its link is not
// kept, and the new wait goes on until its own code is claimed.
TEST_F(KeyringWaitTest, AnAbandonedConnectKeepsNothingAndLeavesTheNewOneClaimable) {
  tolvo.queue_connect_reply(R"({"code":"ABCD-EFGH","secret":")" + kSecret + R"(","pollMs":1000})");
  ASSERT_TRUE(start("connect_tolvo", "{}").get().ok);
  (void)tolvo.confirm("ABCD-EFGH");
  secrets->hold_writes_only();
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(1s);
  // The first claim was confirmed; its token's write waits on the keyring.
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 20s));
  ASSERT_TRUE(start("cancel_connect", "{}").get().ok);
  const std::string second_secret(64, 'c');
  tolvo.queue_connect_reply(R"({"code":"WXYZ-2345","secret":")" + second_secret +
                            R"(","pollMs":1000})");
  ASSERT_TRUE(start("connect_tolvo", "{}").get().ok);
  // The first save's bound and the second claim's pause.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 2; }));
  secrets->release_reads();
  // The first save has ended (its bound is gone); what it wrote is removed.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return st().keyring->pending_removals().empty() &&
           !secrets->inner().contains(service::kTokenService, service::kTokenUser);
  }));
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_EQ(st().connect.get().state, "waiting");
  EXPECT_EQ(st().connect.get().code, "WXYZ-2345");

  const std::string token = tolvo.confirm("WXYZ-2345");
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return st().connect.get().state == "idle"; }));
  EXPECT_EQ(secrets->inner().get_text(service::kTokenService, service::kTokenUser).value(), token);
  EXPECT_TRUE(state::load_settings(dir.path()).tolvoAccount.has_value());
}

// Unlink records the token's removal on disk before the settings forget the
// account, and that file work leaves the io thread free.
TEST_F(KeyringWaitTest, UnlinkWritesThePendingRemovalOffTheIoThreadBeforeClearingTheAccount) {
  ASSERT_TRUE(state::update_settings(
      dir.path(), [](state::Settings& s) { s.tolvoAccount = "me@example.com"; }));
  secrets->hold_every_call();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  platform::pending_save_faults() = [opened, reached](SaveStep step) {
    if (step == SaveStep::Write) {
      reached->store(true);
      opened.wait_for(20s);
    }
    return std::error_code();
  };
  auto reply = start("unlink_tolvo", "{}");
  ASSERT_TRUE(eventually([&] { return reached->load(); }));
  EXPECT_TRUE(io_answers()) << "the io thread writes the pending removal";
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, "me@example.com")
      << "the account went before its token's removal was recorded";
  gate->set_value();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  platform::pending_save_faults() = {};
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);
  EXPECT_NE(testing::slurp(dir / platform::kPendingRemovalsFile).find(service::kTokenService),
            std::string::npos);
}

TEST_F(KeyringWaitTest, QuitEndsWithAKeyringCallStillHeldAndTheStateSaved) {
  // Changes the files do not hold yet (as after a save that failed).
  const state::InstallRecord record = a_record();
  st().installs.set({record});
  st().wireless.with([](state::Wireless& w) {
    w.find_or_add("P1", "Phone").launcherSecret = std::string(64, 'c');
  });
  secrets->hold_reads();
  // A token read of the presence or the updater, stuck behind the prompt.
  boost::asio::co_spawn(runtime.executor(), read_token(st().keyring), boost::asio::detached);
  ASSERT_TRUE(secrets->wait_for_held_read(20s));
  // It waits in the keyring's lane, which holds nothing the end of the run
  // waits for.
  EXPECT_TRUE(shut_down(runtime, program->state(), 20s));
  const auto installs = state::load_record<std::vector<state::InstallRecord>>(
      dir.path(), state::kInstallsFile, state::installs_from_json);
  ASSERT_TRUE(installs);
  EXPECT_EQ(*installs, std::vector<state::InstallRecord>{record});
  const auto wireless = state::load_record<state::Wireless>(dir.path(), state::kWirelessFile,
                                                            state::wireless_from_json);
  ASSERT_TRUE(wireless);
  ASSERT_EQ(wireless->devices.size(), 1u);
  EXPECT_EQ(wireless->devices[0].name, "Phone");
  // A secret goes to no file that did not hold it.
  EXPECT_EQ(wireless->devices[0].launcherSecret, std::nullopt);
  secrets->release_reads();
}

// Quit while a keyring call waits on a prompt: the closing heartbeat cannot
// get its token, the exit event does not wait for it, and the end of the run
// writes the files and leaves all the same.
TEST_F(KeyringWaitTest, QuitWithTheIoThreadHeldByTheKeyringEndsWithTheStateSaved) {
  const state::InstallRecord record = a_record();
  st().installs.set({record});
  secrets->hold_reads();
  boost::asio::co_spawn(runtime.executor(), read_token(st().keyring), boost::asio::detached);
  ASSERT_TRUE(secrets->wait_for_held_read(20s));
  auto quit = std::async(std::launch::async, [this] {
    on_exit(*program);
    return shut_down(runtime, program->state(), kShutDownLimit);
  });
  const bool ended = quit.wait_for(20s) == std::future_status::ready;
  // What quit itself saved, read while the keyring still waits.
  const auto installs = state::load_record<std::vector<state::InstallRecord>>(
      dir.path(), state::kInstallsFile, state::installs_from_json);
  secrets->release_reads();
  EXPECT_TRUE(ended) << "quit waits for the keyring";
  ASSERT_TRUE(installs);
  EXPECT_EQ(*installs, std::vector<state::InstallRecord>{record});
}

// The closing heartbeat's token read waits in the keyring's lane: it gives
// up at its bound and the end of the run does not wait for the keyring.
TEST_F(KeyringWaitTest, QuitEndsWhileTheClosingHeartbeatsTokenReadIsHeld) {
  secrets->hold_reads();
  auto ended = std::make_shared<std::promise<void>>();
  auto closing = ended->get_future();
  boost::asio::co_spawn(own_strand(runtime.executor()), network::tell_closing(program->state(), {}),
                        [ended](std::exception_ptr) { ended->set_value(); });
  ASSERT_TRUE(secrets->wait_for_held_read(20s));
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  clock.advance(3s);
  EXPECT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(shut_down(runtime, program->state(), 20s));
  secrets->release_reads();
}

// A keyring that never answers, with everything that asks it waiting at once
// (the launcher-secret reader, the sign-in keeper, the presence report and a
// dozen window commands): none holds a thread anything else needs, so the
// window's state, the runtime's blocking pool and the io thread all answer.
TEST_F(KeyringWaitTest, ManyCallersOfAKeyringThatNeverAnswersLeaveTheProgramAnswering) {
  st().wireless.with([](state::Wireless& w) { w.find_or_add("P1", "Phone").secretUnread = true; });
  program->subsystems.fill_state_hooks(program->state(), runtime);
  secrets->hold_every_call();
  const auto spawn = [&](asio::awaitable<void> task) {
    boost::asio::co_spawn(own_strand(runtime.executor()), std::move(task), boost::asio::detached);
  };
  spawn(state::keep_reading_launcher_secrets(program->state(), {}));
  spawn(program->subsystems.keep_signed_in(program->state()));
  spawn(program->subsystems.report_presence(program->state()));
  std::vector<std::future<platform::InvokeReply>> waiting;
  for (int i = 0; i < 12; ++i)
    waiting.push_back(
        start("install_app", R"({"appId":"a","appName":"A","bundleId":"one.tolvo.a"})"));
  ASSERT_TRUE(secrets->wait_for_held_calls(3, 20s));

  auto state_reply = start("get_state", "{}");
  ASSERT_EQ(state_reply.wait_for(20s), std::future_status::ready) << "get_state waits";
  EXPECT_TRUE(state_reply.get().ok);
  auto ran = std::make_shared<std::promise<void>>();
  auto pool_done = ran->get_future();
  boost::asio::post(runtime.blocking_pool(), [ran] { ran->set_value(); });
  EXPECT_EQ(pool_done.wait_for(20s), std::future_status::ready) << "the blocking pool waits";
  EXPECT_TRUE(io_answers());

  // The commands answer with their sentence once their bound has passed.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 12; }));
  clock.advance(platform::kKeyringAnswerWait);
  for (auto& reply : waiting) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(reply.get().ok);
  }
  secrets->release_reads();
}

// The loopback API's blocking work runs on the runtime's pool, as the
// program hands it over: a settings read held on it (a FIFO at the file's
// name, whose open waits for a writer) keeps the end of the run from counting
// as done, and no completion reaches the runtime once it is.
TEST_F(KeyringWaitTest, QuitDoesNotCountAsDoneWhileTheLoopbackApisPoolIsHeld) {
  program->state()->hooks.with(
      [this](state::StateHooks& h) { h.blocking_pool = &runtime.blocking_pool(); });
  std::promise<std::uint16_t> listening;
  auto listened = listening.get_future();
  boost::asio::co_spawn(
      own_strand(runtime.executor()),
      service::api::serve_local_api(
          program->state(),
          {.port = 0,
           .site_host = "tolvo.test",
           .on_listening = [&listening](std::uint16_t p) { listening.set_value(p); }}),
      boost::asio::detached);
  ASSERT_EQ(listened.wait_for(20s), std::future_status::ready);
  const std::uint16_t port = listened.get();

  const auto settings = program->state()->data_dir / "settings.json";
  std::filesystem::remove(settings);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: https://tolvo.test\r\n\r\n";
  boost::asio::io_context client_io;
  boost::asio::ip::tcp::socket client(client_io);
  boost::system::error_code ec;
  client.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::asio::write(client, boost::asio::buffer(request), ec);
  ASSERT_FALSE(ec) << ec.message();

  // The read is held once a reader has the FIFO open: a writer's open then
  // succeeds without waiting.
  int writer = -1;
  ASSERT_TRUE(eventually([&] {
    writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  })) << "the status never read the settings";
  EXPECT_FALSE(shut_down(runtime, program->state(), 1s))
      << "the end of the run claims the API's held call ended";
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  ::close(writer);
  EXPECT_TRUE(shut_down(runtime, program->state(), 20s));
}

TEST_F(KeyringWaitTest, QuitWithNothingHeldEndsInOrder) {
  EXPECT_TRUE(shut_down(runtime, program->state(), 20s));
  // A state at its start value writes no new file.
  EXPECT_FALSE(std::filesystem::exists(dir / state::kInstallsFile));
  EXPECT_FALSE(std::filesystem::exists(dir / state::kWirelessFile));
}

// The account's commands against the simulated Apple sign-in and anisette
// server, with another Apple ID remembered (its password kept or not).
class AccountKeyringWaitTest : public KeyringWaitTest {
 protected:
  static constexpr const char* kEmail = "anna@example.com";
  static constexpr const char* kPassword = "correct horse";

  AccountKeyringWaitTest() {
    apple.add_account({.email = kEmail, .password = kPassword});
    signin::set_apple_endpoints(
        st(), signin::AppleEndpoints{.auth_base = apple.url(),
                                     .extra_ca_pem = fakes::TestCa::shared().root_pem,
                                     .developer_services_base = "",
                                     .anisette_servers = {anisette.url()},
                                     .anisette_request_timeout = 20s});
  }
  std::optional<std::string> saved_password(const std::string& email) {
    const signin::KeychainEntry entry = signin::apple_id_keychain_entry(email);
    auto p = secrets->inner().get_text(entry.service, entry.user);
    return p ? *p : std::nullopt;
  }
  void keep_password(const std::string& email, const std::string& password) {
    const signin::KeychainEntry entry = signin::apple_id_keychain_entry(email);
    ASSERT_TRUE(secrets->inner().set_text(entry.service, entry.user, password));
  }
  // Until `done` is ready, lets each keyring call the store holds go on, one
  // at a time, checking that the io thread answers while it waits; the
  // number of calls held.
  template <class T>
  int held_calls_until(std::future<T>& done) {
    int held = 0;
    for (int n = 1; n <= 12; ++n) {
      const auto held_or_done = [&] {
        return secrets->wait_for_held_calls(n, 0s) ||
               done.wait_for(0s) == std::future_status::ready;
      };
      if (!eventually(held_or_done) || !secrets->wait_for_held_calls(n, 0s)) break;
      held = n;
      EXPECT_TRUE(io_answers()) << "the io thread waits on keyring call " << n;
      secrets->let_one_through();
    }
    secrets->release_reads();
    return held;
  }

  fakes::FakeGrandSlam apple{
      fakes::TestCa::shared(),
      {fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent}};
  fakes::FakeAnisetteServer anisette;
};

TEST_F(AccountKeyringWaitTest, CommandsThatAskTheKeyringLeaveTheIoThreadFree) {
  // Signed out with a remembered Apple ID whose password is not kept: each
  // asks the keyring for it (the certificates) or removes it (sign-out).
  const std::pair<const char*, const char*> commands[] = {
      {"list_certificates", "{}"},
      {"revoke_certificate", R"({"serialNumber":"S1"})"},
      {"sign_out", "{}"},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    secrets->hold_reads();
    secrets->hold_removes_too();
    auto reply = start(command, args);
    ASSERT_TRUE(secrets->wait_for_held_read(20s));
    EXPECT_TRUE(io_answers()) << "the io thread waits on the keyring";
    secrets->release_reads();
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  }
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
}

TEST_F(AccountKeyringWaitTest, SignInLeavesTheIoThreadFreeAtEachKeyringCall) {
  keep_password("me@example.com", "old");
  secrets->hold_writes_too();
  secrets->hold_removes_too();
  auto reply = start("sign_in",
                     R"({"email":"anna@example.com","password":"correct horse","remember":true})");
  // The anisette identity's read and write and the password's write; the
  // previous Apple ID's password's remove is handed to the keyring's lane
  // and may come after the answer.
  EXPECT_GE(held_calls_until(reply), 3);
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  EXPECT_EQ(saved_password(kEmail), kPassword);
  EXPECT_TRUE(eventually([&] { return !saved_password("me@example.com"); }));
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kEmail);
}

TEST_F(AccountKeyringWaitTest, TheSignInKeeperLeavesTheIoThreadFree) {
  keep_password("me@example.com", kPassword);
  apple.add_account({.email = "me@example.com", .password = kPassword});
  // The keeper starts once the state's hooks are filled, as the start-up
  // does it.
  program->subsystems.fill_state_hooks(program->state(), runtime);
  secrets->hold_writes_too();
  auto ended = std::make_shared<std::promise<void>>();
  auto keeper = ended->get_future();
  boost::asio::co_spawn(own_strand(runtime.executor()),
                        program->subsystems.keep_signed_in(program->state()),
                        [ended](std::exception_ptr) { ended->set_value(); });
  // The password's read, the anisette identity's read and write.
  EXPECT_EQ(held_calls_until(keeper), 3);
  ASSERT_EQ(keeper.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(state::sign_in_status(st()).state, state::sign_in_word::kSignedIn);
}

// Another part of the program changes the settings (the switches, the linked
// account) while a sign-in or a sign-out waits on the keyring: the change
// survives the command's own.
TEST_F(AccountKeyringWaitTest, ASettingsChangeMadeWhileTheKeyringWaitsSurvives) {
  const auto change_meanwhile = [&] {
    ASSERT_TRUE(state::update_settings(dir.path(), [](state::Settings& s) {
      s.autoUpdate = !s.auto_update();
      s.tolvoAccount = s.tolvoAccount ? "" : "a@example.com";
    }));
  };
  // The password's write comes after the anisette identity's.
  secrets->hold_writes_only();
  auto signed_in = start(
      "sign_in", R"({"email":"anna@example.com","password":"correct horse","remember":true})");
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 60s));
  secrets->let_one_through();
  ASSERT_TRUE(secrets->wait_for_held_calls(2, 60s));
  change_meanwhile();
  secrets->release_reads();
  ASSERT_EQ(signed_in.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(signed_in.get().ok);
  state::Settings after = state::load_settings(dir.path());
  EXPECT_EQ(after.rememberedEmail, kEmail);
  EXPECT_EQ(after.autoUpdate, false);
  EXPECT_EQ(after.tolvoAccount, std::string("a@example.com"));

  secrets->hold_removes_too();
  auto signed_out = start("sign_out", "{}");
  ASSERT_TRUE(secrets->wait_for_held_calls(3, 20s));
  change_meanwhile();
  secrets->release_reads();
  ASSERT_EQ(signed_out.wait_for(20s), std::future_status::ready);
  after = state::load_settings(dir.path());
  EXPECT_EQ(after.rememberedEmail, std::nullopt);
  EXPECT_EQ(after.autoUpdate, true);
  EXPECT_EQ(after.tolvoAccount, std::string());
  // The removal goes on in the keyring's lane.
  EXPECT_TRUE(eventually([&] { return !saved_password(kEmail); }));
}

}  // namespace
}  // namespace zovazizor::app::keyring_wait_tests

namespace zovazizor::app::keyring_wait_tests {
namespace {

// Sign-out with a keyring that does not answer: it answers at once and takes
// effect in the state and the files; the password goes once the keyring
// answers, or at the next start should the program end before.
TEST_F(AccountKeyringWaitTest, SignOutAnswersAtOnceAndTheKeyringFinishesIt) {
  keep_password("me@example.com", kPassword);
  secrets->hold_every_call();
  auto reply = start("sign_out", "{}");
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << "sign-out waits on the keyring";
  EXPECT_TRUE(reply.get().ok);
  EXPECT_FALSE(state::load_settings(dir.path()).rememberedEmail);
  EXPECT_EQ(state::sign_in_status(st()).state, state::sign_in_word::kSignedOut);
  EXPECT_TRUE(
      eventually([&] { return std::filesystem::exists(dir / platform::kPendingRemovalsFile); }));
  EXPECT_EQ(saved_password("me@example.com"), kPassword);

  // The program ends with the keyring still waiting; the next start's
  // keyring answers.
  auto next = std::make_shared<platform::MemorySecretStore>();
  const auto entry = signin::apple_id_keychain_entry("me@example.com");
  ASSERT_TRUE(next->set_text(entry.service, entry.user, kPassword));
  auto again = state::load_state(dir.path(), runtime.executor(), next, clock);
  EXPECT_TRUE(eventually([&] { return !next->contains(entry.service, entry.user); }));
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(dir / platform::kPendingRemovalsFile); }));

  // This run's keyring answers too, and its removal is done.
  secrets->release_reads();
  EXPECT_TRUE(eventually([&] { return !saved_password("me@example.com"); }));
}

// A sign-in after a sign-out, the removal still waiting on the keyring: the
// new password is stored after the old one is removed, and stays.
TEST_F(AccountKeyringWaitTest, ASignInAfterASignOutKeepsItsPassword) {
  ASSERT_TRUE(
      state::update_settings(dir.path(), [](state::Settings& s) { s.rememberedEmail = kEmail; }));
  keep_password(kEmail, "old password");
  secrets->hold_writes_only();
  auto out = start("sign_out", "{}");
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 20s));
  auto in = start("sign_in",
                  R"({"email":"anna@example.com","password":"correct horse","remember":true})");
  // The anisette identity's write waits too.
  ASSERT_TRUE(secrets->wait_for_held_calls(2, 20s));
  secrets->release_reads();
  ASSERT_EQ(in.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(in.get().ok);
  EXPECT_TRUE(eventually([&] { return st().keyring->pending_removals().empty(); }));
  EXPECT_EQ(saved_password(kEmail), kPassword);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kEmail);
}

// The start-up sign-in keeper waits on the keyring for the password; a
// sign-out made meanwhile stands: the keeper does not sign in again.
TEST_F(AccountKeyringWaitTest, TheSignInKeeperDoesNotUndoASignOutMadeWhileItWaited) {
  keep_password("me@example.com", kPassword);
  apple.add_account({.email = "me@example.com", .password = kPassword});
  program->subsystems.fill_state_hooks(program->state(), runtime);
  secrets->hold_reads();
  auto ended = std::make_shared<std::promise<void>>();
  auto keeper = ended->get_future();
  boost::asio::co_spawn(own_strand(runtime.executor()),
                        program->subsystems.keep_signed_in(program->state()),
                        [ended](std::exception_ptr) { ended->set_value(); });
  ASSERT_TRUE(secrets->wait_for_held_read(20s));
  auto out = start("sign_out", "{}");
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready);
  secrets->release_reads();
  ASSERT_EQ(keeper.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(state::sign_in_status(st()).state, state::sign_in_word::kSignedOut);
  auto session = [&]() -> asio::awaitable<bool> {
    auto guard = co_await st().apple_session_lock.lock();
    co_return st().apple_session != nullptr;
  };
  auto signed_in = boost::asio::co_spawn(runtime.executor(), session(), boost::asio::use_future);
  ASSERT_EQ(signed_in.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(signed_in.get());
}

}  // namespace
}  // namespace zovazizor::app::keyring_wait_tests

// What each account command answers is what the keyring and the settings
// keep, with a keyring that answers late, a settings save that fails once
// and an attempt that waits on Apple.
namespace zovazizor::app::keyring_wait_tests {
namespace {

const std::string kOther = "me@example.com";

// Fails, once, the settings save whose new settings `matches` picks (read at
// the rename, when the temporary file is complete); every other save goes on.
class FailingSettingsSave {
 public:
  FailingSettingsSave(std::filesystem::path data_dir,
                      std::function<bool(const state::Settings&)> matches) {
    state::record_save_faults() = [target = data_dir / state::kSettingsFile, matches,
                                   failed = failed_](SaveStep step) {
      if (step != SaveStep::Rename || failed->load()) return std::error_code();
      // Settings saves take turns: one temporary at most.
      const auto temporaries = testing::save_temporaries_of(target);
      if (temporaries.size() != 1) return std::error_code();
      const auto text = read_file_if_present(temporaries.front());
      if (!text || !*text) return std::error_code();
      const auto parsed = json::parse_strict(**text);
      if (!parsed) return std::error_code();
      const auto settings = state::settings_from_json(*parsed);
      if (!settings || !matches(*settings)) return std::error_code();
      failed->store(true);
      return std::make_error_code(std::errc::io_error);
    };
  }
  ~FailingSettingsSave() { state::record_save_faults() = {}; }
  bool failed() const { return failed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr const char* kRememberAnna =
    R"({"email":"anna@example.com","password":"correct horse","remember":true})";

class KeptAnswersTest : public AccountKeyringWaitTest {
 protected:
  state::SignInStatus status() { return state::sign_in_status(st()); }
  bool lane_idle() {
    return eventually([&] { return st().keyring->pending_removals().empty(); });
  }
  // The reply of a command started before, once it came.
  platform::InvokeReply reply_of(std::future<platform::InvokeReply>& reply) {
    if (reply.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      secrets->release_reads();
      EXPECT_EQ(reply.wait_for(120s), std::future_status::ready);
    }
    return reply.get();
  }
};

// The save that makes this Apple ID the remembered one fails: the settings
// still name the earlier one, whose password stays, and the new password,
// which nothing names, goes; the window hears the password is not kept.
TEST_F(KeptAnswersTest, ASwapOfTheRememberedAppleIdThatIsNotSavedKeepsTheEarlierOne) {
  keep_password(kOther, "old");
  FailingSettingsSave failing(dir.path(), [](const state::Settings& s) {
    return s.rememberedEmail == std::optional<std::string>(kEmail);
  });
  auto in = start("sign_in", kRememberAnna);
  EXPECT_EQ(reply_of(in), (platform::InvokeReply{false, std::string(signin::kPasswordNotKept)}));
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(status().state, state::sign_in_word::kSignedIn);
  ASSERT_TRUE(lane_idle());
  EXPECT_EQ(saved_password(kOther), "old");
  EXPECT_EQ(saved_password(kEmail), std::nullopt);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kOther);
}

// The sign-out's save fails: signed out and the password gone all the same,
// and the answer says the settings were not saved.
TEST_F(KeptAnswersTest, ASignOutWhoseSettingsAreNotSavedSaysSo) {
  keep_password(kOther, kPassword);
  FailingSettingsSave failing(dir.path(),
                              [](const state::Settings& s) { return !s.rememberedEmail; });
  auto out = start("sign_out", "{}");
  EXPECT_EQ(reply_of(out),
            (platform::InvokeReply{false, std::string(state::sentence::kSettingNotSaved)}));
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(status().state, state::sign_in_word::kSignedOut);
  ASSERT_TRUE(lane_idle());
  EXPECT_EQ(saved_password(kOther), std::nullopt);
}

// Signing in again as the remembered Apple ID (a new password) while the
// keyring answers after the person's wait: the answer says it will ask
// again, and so it does: the settings stop naming the Apple ID, and the
// write that lands later is removed after it.
TEST_F(KeptAnswersTest, ARememberedAppleIdsLateWriteIsNotKept) {
  ASSERT_TRUE(
      state::update_settings(dir.path(), [](state::Settings& s) { s.rememberedEmail = kEmail; }));
  keep_password(kEmail, "old password");
  secrets->hold_writes_only();
  auto in = start("sign_in", kRememberAnna);
  // The anisette identity's write, then the password's.
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 60s));
  secrets->let_one_through();
  ASSERT_TRUE(secrets->wait_for_held_calls(2, 60s));
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  clock.advance(platform::kKeyringAnswerWait);
  EXPECT_EQ(reply_of(in), (platform::InvokeReply{false, std::string(signin::kPasswordNotKept)}));
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, std::nullopt);
  secrets->release_reads();
  ASSERT_TRUE(lane_idle());
  EXPECT_EQ(saved_password(kEmail), std::nullopt);
}

// Two sign-ins of one Apple ID: the first's write is not answered in time,
// the second's is queued after it and answered "remembered": the first's
// giving up removes nothing of the second's.
TEST_F(KeptAnswersTest, ALaterSignInOfTheSameAppleIdKeepsWhatItWasToldItKept) {
  const signin::KeychainEntry entry = signin::apple_id_keychain_entry(kEmail);
  secrets->hold_writes_of(entry.service, entry.user);
  auto first = start("sign_in", kRememberAnna);
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 60s));
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  const std::size_t waiting = clock.sleeper_count();
  clock.advance(platform::kKeyringAnswerWait / 2);
  state::set_sign_in_status(
      st(), state::new_sign_in_status(state::sign_in_word::kSignedOut, std::nullopt, std::nullopt));
  auto second = start("sign_in", kRememberAnna);
  // Signed in, it queues its password's write behind the first's, on the
  // same entry, and waits for it.
  ASSERT_TRUE(eventually([&] {
    return status().state == state::sign_in_word::kSignedIn && clock.sleeper_count() > waiting;
  }));
  clock.advance(platform::kKeyringAnswerWait / 2);
  EXPECT_EQ(reply_of(first), (platform::InvokeReply{false, std::string(signin::kPasswordNotKept)}));
  secrets->release_reads();
  EXPECT_EQ(reply_of(second), (platform::InvokeReply{true, "null"}));
  ASSERT_TRUE(lane_idle());
  EXPECT_EQ(saved_password(kEmail), kPassword);
  EXPECT_EQ(state::load_settings(dir.path()).rememberedEmail, kEmail);
}

// Whatever ends the program in between, no password is left that nothing
// points at: when the settings stop naming a password, its removal is
// already recorded on disk (the keyring has not done it yet: it waits).
TEST_F(KeptAnswersTest, ARemovalIsRecordedBeforeTheSettingsStopNamingThePassword) {
  apple.add_account({.email = kOther, .password = kPassword});
  const std::pair<const char*, const char*> commands[] = {
      {"sign_out", "{}"},
      {"sign_in", R"({"email":"me@example.com","password":"correct horse","remember":false})"},
  };
  const signin::KeychainEntry entry = signin::apple_id_keychain_entry(kOther);
  const auto record_names_it = [this, entry] {
    const auto text = read_file_if_present(dir / platform::kPendingRemovalsFile);
    if (!text || !*text) return false;
    const auto record = json::parse_strict(**text);
    if (!record || !record->is_object() || !record->contains("removals")) return false;
    for (const auto& r : (*record)["removals"])
      if (r.value("service", "") == entry.service && r.value("user", "") == entry.user) return true;
    return false;
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(
        state::update_settings(dir.path(), [](state::Settings& s) { s.rememberedEmail = kOther; }));
    keep_password(kOther, kPassword);
    secrets->hold_removes_of(entry.service, entry.user);
    auto clearing = std::make_shared<std::atomic<int>>(0);
    auto recorded = std::make_shared<std::atomic<int>>(0);
    auto cleared = std::make_shared<std::promise<void>>();
    std::shared_future<void> cleared_now = cleared->get_future().share();
    state::record_save_faults() = [this, record_names_it, clearing, recorded,
                                   cleared](SaveStep step) {
      if (step != SaveStep::Rename) return std::error_code();
      const auto temporaries = testing::save_temporaries_of(dir / state::kSettingsFile);
      if (temporaries.size() != 1) return std::error_code();
      const auto text = read_file_if_present(temporaries.front());
      if (!text || !*text || (*text)->find(kOther) != std::string::npos) return std::error_code();
      if (record_names_it()) ++*recorded;
      if (clearing->fetch_add(1) == 0) cleared->set_value();
      return std::error_code();
    };
    // The record's first save waits (a second at most) for the settings to
    // stop naming the password: only a command that waits for the record
    // first leaves the settings behind it.
    auto first = std::make_shared<std::atomic<bool>>(false);
    platform::pending_save_faults() = [first, cleared_now](SaveStep step) {
      if (step == SaveStep::Rename && !first->exchange(true)) (void)cleared_now.wait_for(1s);
      return std::error_code();
    };
    auto reply = start(command, args);
    const platform::InvokeReply got = reply_of(reply);
    state::record_save_faults() = {};
    platform::pending_save_faults() = {};
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(clearing->load(), 1);
    EXPECT_EQ(recorded->load(), 1);
    EXPECT_TRUE(saved_password(kOther)) << "the removal was held";
    secrets->release_reads();
    EXPECT_TRUE(eventually([&] { return !saved_password(kOther); }));
  }
}

// "Stop retrying" pressed while an attempt waits on Apple: that attempt,
// failing for a passing reason, neither shows "retrying" again nor is
// followed by another.
TEST_F(KeptAnswersTest, StopRetryingStopsTheAttemptWaitingOnApple) {
  keep_password(kOther, kPassword);
  apple.add_account({.email = kOther, .password = kPassword});
  program->subsystems.fill_state_hooks(program->state(), runtime);
  // The first attempt cannot reach Apple.
  apple.push(fakes::HttpReply::drop());
  auto ended = std::make_shared<std::promise<void>>();
  auto keeper = ended->get_future();
  boost::asio::co_spawn(own_strand(runtime.executor()),
                        program->subsystems.keep_signed_in(program->state()),
                        [ended](std::exception_ptr) { ended->set_value(); });
  ASSERT_TRUE(eventually([&] {
    return status().message == std::string(state::kSignInRetrying) && clock.sleeper_count() >= 1;
  }));
  apple.hold_next_post();
  clock.advance(std::chrono::seconds(signin::keeper_pause_seconds(0)));
  ASSERT_TRUE(apple.wait_for_held(60s));
  auto stop = start("stop_retrying_sign_in", "{}");
  EXPECT_TRUE(reply_of(stop).ok);
  EXPECT_EQ(status().state, state::sign_in_word::kFailed);
  const std::size_t posts = apple.posted().size();
  apple.release_held(fakes::HttpReply::drop());
  ASSERT_TRUE(eventually([&] {
    return keeper.wait_for(0s) == std::future_status::ready ||
           status().message == std::string(state::kSignInRetrying);
  }));
  EXPECT_EQ(keeper.wait_for(0s), std::future_status::ready) << "the keeper goes on retrying";
  EXPECT_EQ(status().state, state::sign_in_word::kFailed);
  EXPECT_EQ(status().message, std::string(state::sentence::kAppleUnreachable));
  EXPECT_EQ(apple.posted().size(), posts);
  // A keeper still waiting ends with the test's clock.
  clock.advance(1h);
}

}  // namespace
}  // namespace zovazizor::app::keyring_wait_tests
