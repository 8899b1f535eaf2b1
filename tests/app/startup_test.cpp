#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/fake_shell.hpp"
#include "app/subsystems.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "fakes/child.hpp"
#include "fakes/eventually.hpp"
#include "fakes/files.hpp"
#include "fakes/held_pending_save.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/temp_dir.hpp"
#include "install/pipeline.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "signin/apple_id_entry.hpp"
#include "state/installs.hpp"
#include "state/json_files.hpp"
#include "state/settings.hpp"
#include "state/wireless.hpp"

namespace zovazizor::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::slurp;
using testing::spit;

// Records every call of the other subsystems, in call order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::promise<std::pair<fs::path, bool>> supervisor;
  std::once_flag supervisor_once;
  void add(std::string c) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

asio::awaitable<void> nothing() {
  co_return;
}

Subsystems recording(const std::shared_ptr<Recorder>& rp) {
  Recorder& r = *rp;
  auto task = [&r](const char* name) -> StateTask {
    // Not a coroutine itself: the call is recorded when setup makes it, and
    // the task that then runs touches nothing of the test.
    return [&r, name](std::shared_ptr<state::AppState>) -> asio::awaitable<void> {
      r.add(name);
      return nothing();
    };
  };
  Subsystems s;
  s.delete_device_token = [&r] { r.add("delete_device_token"); };
  s.forget_saved_password = [&r](const std::string& e) { r.add("forget_saved_password " + e); };
  s.set_mux_route = [&r](devices::MuxRoute route) {
    r.add("set_mux_route " + std::string(devices::mux_route_word(route.kind)));
  };
  // The supervisor thread may outlive a test's recorder: it holds its own.
  s.supervise_mux = [rp](fs::path dir, bool on, std::stop_token) {
    std::call_once(rp->supervisor_once, [&] { rp->supervisor.set_value({dir, on}); });
  };
  s.serve_local_api = task("serve_local_api");
  s.start_lan_server = [&r](std::shared_ptr<state::AppState>) { r.add("start_lan_server"); };
  s.browse_wifi_phones = [&r](std::shared_ptr<state::AppState>) { r.add("browse_wifi_phones"); };
  s.keep_signed_in = task("keep_signed_in");
  s.report_presence = task("report_presence");
  s.run_doctor = task("run_doctor");
  s.run_updater = [&r](std::shared_ptr<state::AppState>, Notifier n) -> asio::awaitable<void> {
    r.add(n ? "run_updater with notifier" : "run_updater");
    return nothing();
  };
  return s;
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    spit(exe, std::string(1000, 'x'));
    fs::create_directories(data);
  }
  ~StartupTest() override { log::detail::reset_for_testing(); }

  StartupEnv env(std::vector<std::string> args = {"tolvo-zovazedez"}) {
    StartupEnv e;
    e.data_dir = [this]() -> Result<fs::path> { return data; };
    e.executable = exe;
    e.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.args = std::move(args);
    return e;
  }

  // One start of the program; returns its log lines.
  std::vector<std::string> start(std::vector<std::string> args = {"tolvo-zovazedez"}) {
    log::Capture capture;
    program = std::make_unique<Program>(shell, runtime, secrets, recording(recorder_ptr));
    EXPECT_TRUE(setup(*program, env(std::move(args))));
    return capture.lines();
  }

  static bool logged(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A new data folder, started once and filled as an older run left it.
  void start_again_with_an_old_install() {
    program.reset();
    fs::remove_all(data);
    fs::create_directories(data);
    start();
    fill_old_install();
  }

  void fill_old_install() {
    state::Settings s;
    s.rememberedEmail = "me@example.com";
    s.anisetteUrl = "https://ani.example";
    s.anisetteLastGood = "https://ani.example";
    s.tolvoAccount = "me@tolvo.example";
    s.autoUpdate = false;
    s.startWithComputer = true;
    s.amfiTrustSigner = true;
    ASSERT_TRUE(state::save_settings(data, s));
    spit(data / "installs.json", "[]");
    spit(data / "wireless.json", "{}");
    for (const char* d : {"ipas", "work", "lockdown"}) {
      fs::create_directories(data / d / "inner");
      spit(data / d / "inner" / "file", "bytes");
    }
  }

  testing::TempDir dir;
  fs::path data = dir / "data";
  fs::path exe = dir / "tolvo-zovazedez";
  std::map<std::string, std::string> vars;
  testing::FakeShell shell;
  Runtime runtime{1, 1};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<Recorder> recorder_ptr = std::make_shared<Recorder>();
  Recorder& recorder = *recorder_ptr;
  std::unique_ptr<Program> program;
};

TEST_F(StartupTest, FirstStartResetsEverythingOfAnOldInstallAndKeepsTheSwitches) {
  fill_old_install();
  const auto lines = start();

  EXPECT_THAT(recorder.get(),
              IsSupersetOf({"delete_device_token", "forget_saved_password me@example.com"}));
  const auto s = state::load_settings(data);
  EXPECT_EQ(s.rememberedEmail, std::nullopt);
  EXPECT_EQ(s.anisetteLastGood, std::nullopt);
  EXPECT_EQ(s.tolvoAccount, std::nullopt);
  EXPECT_EQ(s.anisetteUrl, "https://ani.example");
  EXPECT_EQ(s.autoUpdate, false);
  EXPECT_EQ(s.startWithComputer, true);
  EXPECT_EQ(s.amfiTrustSigner, true);
  for (const char* gone : {"installs.json", "wireless.json", "ipas", "work", "lockdown"}) {
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
  EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));

  // The reset line comes before the start line, both in the log file too.
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.find("starting over") != std::string::npos ||
        l.find("0.1.11 started") != std::string::npos)
      order.push_back(l.substr(l.find("app: ")));
  }
  EXPECT_THAT(order, ElementsAre("app: a new install of Tolvo Zovazedez: starting over",
                                 "app: Tolvo Zovazedez 0.1.11 started"));
  const auto file = slurp(data / "logs" / "zovazizor.log");
  EXPECT_LT(file.find("starting over"), file.find("0.1.11 started"));
}

TEST_F(StartupTest, AResetForgetsEveryLauncherSecretSoAPhoneAddedAgainHasNone) {
  fill_old_install();
  // One phone still listed in the file, one whose entry was already gone.
  spit(data / "wireless.json",
       R"({"zovazizorId":"old","devices":[{"udid":"listed","name":"A","launcherSecret":null}]})");
  ASSERT_TRUE(secrets->set_text(state::kLauncherSecretService, "listed", "old-secret-1"));
  ASSERT_TRUE(secrets->set_text(state::kLauncherSecretService, "unlisted", "old-secret-2"));
  ASSERT_TRUE(secrets->set_text("one.tolvo.zovazizor.other", "listed", "kept"));
  start();

  // Done in the keyring's lane once the start has handed it over.
  EXPECT_TRUE(testing::eventually([&] {
    return !secrets->contains(state::kLauncherSecretService, "listed") &&
           !secrets->contains(state::kLauncherSecretService, "unlisted");
  }));
  EXPECT_TRUE(secrets->contains("one.tolvo.zovazizor.other", "listed"));
  auto state = program->state();
  for (const char* udid : {"listed", "unlisted"}) {
    state::note_wifi_device(*state, udid, "Phone");
    EXPECT_EQ(state::launcher_secret(*state, udid), std::nullopt) << udid;
  }
}

TEST_F(StartupTest, ASecretStoreThatCannotForgetKeepsTheRemovalPendingAndTheStartGoesOn) {
  fill_old_install();
  secrets->fail_all("locked");
  log::Capture capture;
  const auto lines = start();
  EXPECT_TRUE(logged(lines, "Tolvo Zovazedez 0.1.11 started"));
  EXPECT_TRUE(testing::eventually([&] {
    return logged(capture.lines(), "a keyring removal is pending: credential store error: locked");
  }));
  EXPECT_THAT(slurp(data / platform::kPendingRemovalsFile),
              HasSubstr(std::string(state::kLauncherSecretService)));
  secrets->fail_all(std::nullopt);
}

// After an upgrade with a keyring that never answers (locked, its prompt
// unanswered): the reset does its file work, the window, the tray and the
// background work come up, and the keyring's removals wait as pending: done
// once the keyring answers, or at the next start should the program end
// before.
TEST_F(StartupTest, AResetWithAKeyringThatDoesNotAnswerStartsAndFinishesLater) {
  const auto password = signin::apple_id_keychain_entry("me@example.com");
  const auto fill = [&](platform::MemorySecretStore& store) {
    ASSERT_TRUE(store.set_text(password.service, password.user, "hunter2"));
    ASSERT_TRUE(store.set_text(service::kTokenService, service::kTokenUser, std::string(64, 'a')));
    ASSERT_TRUE(store.set_text(state::kLauncherSecretService, "P1", std::string(64, 'c')));
  };
  const auto emptied = [&](platform::MemorySecretStore& store) {
    return !store.contains(password.service, password.user) &&
           !store.contains(service::kTokenService, service::kTokenUser) &&
           !store.contains(state::kLauncherSecretService, "P1");
  };
  fill_old_install();
  auto held = std::make_shared<testing::HeldSecretStore>();
  fill(held->inner());
  held->hold_every_call();
  // The program's own keyring removals, the rest recorded.
  const auto real = built_subsystems(held);
  Subsystems subs = recording(recorder_ptr);
  subs.delete_device_token = real.delete_device_token;
  subs.forget_saved_password = real.forget_saved_password;
  program = std::make_unique<Program>(shell, runtime, held, subs);
  auto started = std::async(std::launch::async, [&] { return setup(*program, env()); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the start waits on the keyring";
  EXPECT_TRUE(started.get());
  EXPECT_THAT(shell.events(), ::testing::IsSupersetOf({"show", "tray"}));
  EXPECT_TRUE(
      testing::eventually([&] { return std::ranges::count(recorder.get(), "serve_local_api"); }));
  EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));
  EXPECT_FALSE(state::load_settings(data).rememberedEmail);
  const std::string pending = slurp(data / platform::kPendingRemovalsFile);
  for (const auto& name : {password.service, std::string(service::kTokenService),
                           std::string(state::kLauncherSecretService)})
    EXPECT_THAT(pending, HasSubstr(name));
  EXPECT_THAT(pending, ::testing::Not(HasSubstr("hunter2")));

  // The program ends; the next start's keyring answers and finishes them.
  program.reset();
  auto next = std::make_shared<platform::MemorySecretStore>();
  fill(*next);
  program = std::make_unique<Program>(shell, runtime, next, recording(recorder_ptr));
  ASSERT_TRUE(setup(*program, env()));
  EXPECT_TRUE(testing::eventually([&] { return emptied(*next); }));
  EXPECT_TRUE(
      testing::eventually([&] { return !fs::exists(data / platform::kPendingRemovalsFile); }));

  // The first run's keyring answers at last: its lane finishes them too.
  held->release_reads();
  EXPECT_TRUE(testing::eventually([&] { return emptied(held->inner()); }));
}

// A reset whose password removal is not on disk (the keyring waits, the
// disk is full) leaves the remembered Apple ID named, as a sign-out does: a
// crash before the keyring answers must not leave a password nothing names.
// The rest of the reset goes on.
TEST_F(StartupTest, AResetKeepsTheAppleIdWhosePasswordRemovalIsNotOnDisk) {
  const auto password = signin::apple_id_keychain_entry("me@example.com");
  fill_old_install();
  auto held = std::make_shared<testing::HeldSecretStore>();
  ASSERT_TRUE(held->inner().set_text(password.service, password.user, "hunter2"));
  held->hold_every_call();
  Subsystems subs = recording(recorder_ptr);
  subs.forget_saved_password = built_subsystems(held).forget_saved_password;
  program = std::make_unique<Program>(shell, runtime, held, subs);
  platform::pending_save_faults() = [](SaveStep step) {
    return step == SaveStep::Write ? std::make_error_code(std::errc::no_space_on_device)
                                   : std::error_code{};
  };
  log::Capture capture;
  auto started = std::async(std::launch::async, [&] { return setup(*program, env()); });
  const bool ended = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  platform::pending_save_faults() = {};
  ASSERT_TRUE(ended) << "the start waits on the keyring";
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(logged(capture.lines(), "starting over"));
  const auto s = state::load_settings(data);
  EXPECT_EQ(s.rememberedEmail, "me@example.com");
  EXPECT_EQ(s.tolvoAccount, std::nullopt);
  EXPECT_FALSE(fs::exists(data / "installs.json"));
  held->release_reads();
  EXPECT_TRUE(testing::eventually(
      [&] { return !held->inner().contains(password.service, password.user); }));
}

TEST_F(StartupTest, FirstStartOnAnEmptyFolderResetsNothingThatExists) {
  const auto lines = start();
  EXPECT_TRUE(logged(lines, "a new install of Tolvo Zovazedez: starting over"));
  EXPECT_TRUE(fs::exists(data / "install.json"));
  // No remembered e-mail: no password to forget.
  for (const auto& c : recorder.get()) EXPECT_THAT(c, ::testing::Not(HasSubstr("forget")));
}

TEST_F(StartupTest, ARestartOfTheSameBuildResetsNothing) {
  start();
  fill_old_install();
  recorder.calls.clear();
  const auto lines = start();
  EXPECT_FALSE(logged(lines, "starting over"));
  EXPECT_TRUE(logged(lines, "Tolvo Zovazedez 0.1.11 started"));
  EXPECT_TRUE(fs::exists(data / "installs.json"));
  EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");
  for (const auto& c : recorder.get()) EXPECT_NE(c, "delete_device_token");
}

// A run killed mid-install leaves its job's work folder and its unfinished
// download; the next start removes them, and nothing else (a link inside is
// taken away, not followed).
TEST_F(StartupTest, LeftoversOfAKilledInstallAreRemovedAtStart) {
  start();
  const std::string id = "5f0c8a9e-1111-4222-8333-444455556666";
  const fs::path job = data / "work" / id;
  const fs::path part = data / "ipas" / ("download-" + id + ".part");
  fs::create_directories(job / "Payload" / "Demo.app");
  spit(job / "Payload" / "Demo.app" / "Demo", "unpacked");
  fs::create_directories(dir / "outside");
  spit(dir / "outside" / "file", "not ours");
  fs::create_directory_symlink(dir / "outside", job / "Payload" / "out");
  fs::create_directories(data / "ipas");
  spit(part, "half a build");
  spit(data / "ipas" / "com.example.demo.ipa", "a kept build");
  start();
  std::error_code ec;
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(job, ec) && !fs::exists(part, ec); }));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::is_directory(data / "work"));
  EXPECT_EQ(slurp(data / "ipas" / "com.example.demo.ipa"), "a kept build");
  EXPECT_EQ(slurp(dir / "outside" / "file"), "not ours");
}

// A save cut short (a crash, a power cut) leaves its temporary beside the
// file. The next start clears those of the data folder and of the pair
// records, by the exact shape of their names, and nothing else.
TEST_F(StartupTest, TemporariesOfSavesCutShortAreClearedAtStart) {
  start();
  const fs::path lockdown = data / "lockdown";
  fs::create_directories(lockdown);
  spit(dir / "outside", "not ours");
  const std::vector<fs::path> stale = {
      data / ".settings.json.Ab3xZ9.tmp",
      data / ".installs.json.000000.tmp",
      lockdown / ".00008101-000A1B2C3D4E5F60.plist.zZ9aA0.tmp",
  };
  const std::vector<fs::path> others = {
      data / "settings.json.Ab3xZ9.tmp",
      data / ".settings.json.Ab3xZ.tmp",
      data / ".settings.json.Ab-xZ9.tmp",
      data / ".settings.json.Ab3xZ9.tmp.kept",
      data / "notes.tmp",
      lockdown / "00008101-000A1B2C3D4E5F60.plist",
  };
  for (const auto& p : stale) spit(p, "half a save");
  for (const auto& p : others) spit(p, "someone's");
  // Only files are ours: a link of that shape is left, and never followed.
  const fs::path link = data / ".wireless.json.Qw12Er.tmp";
  fs::create_symlink(dir / "outside", link);

  start();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_EQ(slurp(p), "someone's") << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(dir / "outside"), "not ours");
}

// A finished download stays only as the build an install record names (when
// moving it to its kept name failed); one that no record names was left by an
// install killed before its record, and the start removes it. Records that
// cannot be read keep every download.
TEST_F(StartupTest, AFinishedDownloadNoInstallRecordNamesIsRemovedAtStart) {
  start();
  const fs::path ipas = data / "ipas";
  fs::create_directories(ipas);
  const fs::path orphan = ipas / "download-aaaaaaaa-1111-4222-8333-444455556666.ipa";
  const fs::path named = ipas / "download-bbbbbbbb-1111-4222-8333-444455556666.ipa";
  spit(orphan, "a build nobody keeps");
  spit(named, "a build a record keeps");
  spit(ipas / "com.example.demo.ipa", "a kept build");
  // Builds moved to their kept names by installs (the second one's record
  // never saved).
  const fs::path kept = ipas / "com.example.demo-cccccccc-1111-4222-8333-444455556666.ipa";
  const fs::path unrecorded = ipas / "com.example.demo-dddddddd-1111-4222-8333-444455556666.ipa";
  spit(kept, "a build a record keeps under its kept name");
  spit(unrecorded, "a kept name nobody keeps");
  state::InstallRecord record;
  record.bundleId = "com.example.other";
  record.signedBundleId = "com.example.other.TEAM";
  record.appName = "Other";
  record.udid = "00008110-000A";
  record.ipaPath = named;
  state::InstallRecord demo = record;
  demo.bundleId = "com.example.demo";
  demo.ipaPath = kept;
  ASSERT_TRUE(state::save_installs(data, {record, demo}));
  start();
  std::error_code ec;
  EXPECT_TRUE(
      testing::eventually([&] { return !fs::exists(orphan, ec) && !fs::exists(unrecorded, ec); }));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(unrecorded));
  EXPECT_EQ(slurp(named), "a build a record keeps");
  EXPECT_EQ(slurp(kept), "a build a record keeps under its kept name");
  EXPECT_EQ(slurp(ipas / "com.example.demo.ipa"), "a kept build");

  spit(orphan, "a build nobody keeps");
  spit(data / "installs.json", "{ not JSON");
  EXPECT_TRUE(install::install_leftovers(data).empty());
}

// A list that one start could not use is kept aside by the next save, and a
// new list is written in its place. The start after that still keeps every
// build the kept-aside list names, so the list can be given back; when that
// list cannot be read at all, no build is known to be an orphan.
TEST_F(StartupTest, BuildsThatAListKeptAsideNamesOutliveTheNextStart) {
  struct Case {
    const char* name;
    bool aside_readable;  // JSON the reader refuses, or no JSON at all
  };
  for (const Case c : {Case{"refused records", true}, Case{"not JSON", false}}) {
    SCOPED_TRACE(c.name);
    program.reset();
    fs::remove_all(data);
    fs::create_directories(data);
    start();
    const fs::path ipas = data / "ipas";
    fs::create_directories(ipas);
    const fs::path old_build = ipas / "com.example.old-aaaaaaaa-1111-4222-8333-444455556666.ipa";
    const fs::path new_build = ipas / "com.example.new-bbbbbbbb-1111-4222-8333-444455556666.ipa";
    const fs::path orphan = ipas / "com.example.gone-cccccccc-1111-4222-8333-444455556666.ipa";
    for (const auto& b : {old_build, new_build, orphan}) spit(b, "a build");
    // A record of another version's making: no "deviceName".
    spit(data / "installs.json",
         c.aside_readable
             ? R"([{"bundleId": "com.example.old", "ipaPath": ")" + old_build.string() + R"("}])"
             : std::string("[{\"bundleId\": \"com.exa"));

    // The first start cannot use the list; an install then saves a new one.
    start();
    state::InstallRecord record;
    record.bundleId = "com.example.new";
    record.signedBundleId = "com.example.new.TEAM";
    record.appName = "New";
    record.udid = "00008110-000A";
    record.ipaPath = new_build;
    ASSERT_TRUE(state::save_installs(data, {record}));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("installs.json.unreadable-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "the save keeps the unusable list aside";

    start();
    // The start's removal runs on the one blocking thread: what is posted
    // after it runs once it is done.
    std::promise<void> swept;
    asio::post(runtime.blocking_pool(), [&] { swept.set_value(); });
    swept.get_future().wait();
    EXPECT_TRUE(fs::exists(old_build)) << "named by the list kept aside";
    EXPECT_TRUE(fs::exists(new_build));
    EXPECT_EQ(fs::exists(orphan), !c.aside_readable);
  }
}

TEST_F(StartupTest, AFingerprintWithBlanksAroundItStillMatches) {
  spit(data / "install.json", "  " + install_fingerprint("0.1.11", exe).value() + "\r\n");
  EXPECT_FALSE(logged(start(), "starting over"));
}

TEST_F(StartupTest, ANewBuildAtTheSamePathCountsAsANewInstall) {
  start();
  fill_old_install();
  spit(exe, std::string(1001, 'y'));  // another size
  EXPECT_TRUE(logged(start(), "starting over"));
  EXPECT_FALSE(fs::exists(data / "installs.json"));
  EXPECT_EQ(state::load_settings(data).rememberedEmail, std::nullopt);

  // Same size, other modification time.
  fill_old_install();
  const auto t = fs::last_write_time(exe);
  fs::last_write_time(exe, t - std::chrono::hours(1));
  EXPECT_TRUE(logged(start(), "starting over"));
}

TEST_F(StartupTest, AFingerprintThatCannotBeWrittenIsLoggedAndTheResetComesAgain) {
  // No file can be made in the data folder at this start.
  state::record_save_faults() = [](SaveStep step) {
    return step == SaveStep::Open ? std::make_error_code(std::errc::no_space_on_device)
                                  : std::error_code{};
  };
  auto lines = start();
  state::record_save_faults() = {};
  EXPECT_TRUE(logged(lines, "WARN app: could not keep this install's fingerprint: "));
  EXPECT_TRUE(logged(lines, "starting over"));
  EXPECT_TRUE(logged(start(), "starting over"));
}

// Written as the other state files are: flushed to disk under a temporary
// name first, so a save that fails part way leaves the old fingerprint whole.
TEST_F(StartupTest, TheFingerprintIsSavedAsTheOtherStateFilesAre) {
  spit(data / "install.json", "an older build");
  state::record_save_faults() = [](SaveStep step) {
    return step == SaveStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  const auto lines = start();
  state::record_save_faults() = {};
  EXPECT_TRUE(logged(lines, "WARN app: could not keep this install's fingerprint: "));
  EXPECT_EQ(slurp(data / "install.json"), "an older build");

  start();
  EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));
}

// Only a missing fingerprint, or a readable one of another build, means a
// new install; one that is there but cannot be read resets nothing, at this
// start or the next.
TEST_F(StartupTest, AFingerprintThatCannotBeReadResetsNothing) {
  fill_old_install();
  fs::create_directories(data / "install.json");  // a folder where the file belongs
  for (int run = 0; run < 2; ++run) {
    const auto lines = start();
    EXPECT_FALSE(logged(lines, "starting over"));
    EXPECT_TRUE(logged(lines, "WARN app: could not read this install's fingerprint"));
  }
  EXPECT_THAT(recorder.get(), ::testing::Not(::testing::Contains("delete_device_token")));
  EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");
  EXPECT_EQ(state::load_settings(data).tolvoAccount, "me@tolvo.example");
  // (The work folder's leftovers go at every start, reset or not.)
  for (const char* kept :
       {"installs.json", "wireless.json", "ipas/inner/file", "lockdown/inner/file"})
    EXPECT_TRUE(fs::exists(data / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(data / "install.json"));
}

// A record file that a fault made huge (sparse here, past what memory could
// hold) is refused unread: the start goes on and resets nothing, and the file
// is kept aside as every unreadable record is, at the start for the
// fingerprint (whose place this install's takes) and the keyring's pending
// removals, at their next save for the others.
TEST_F(StartupTest, ARecordFileMadeHugeIsKeptAsideAndTheStartGoesOn) {
  struct Case {
    const char* name;
    const char* saved_next;  // the next save's bytes; none: kept aside at the start
  };
  const Case cases[] = {
      {"install.json", nullptr}, {platform::kPendingRemovalsFile, nullptr},
      {"settings.json", "{}"},   {"installs.json", "[]"},
      {"wireless.json", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_again_with_an_old_install();
    if (!testing::make_sparse_file(data / c.name, testing::kHugeSparseSize))
      GTEST_SKIP() << "this file system holds no file that large";
    recorder.calls.clear();

    const auto lines = start();
    EXPECT_FALSE(logged(lines, "starting over"));
    EXPECT_TRUE(logged(lines, "Tolvo Zovazedez 0.1.11 started"));
    EXPECT_THAT(recorder.get(), ::testing::Not(::testing::Contains("delete_device_token")));
    if (c.saved_next) {
      EXPECT_TRUE(fs::exists(data / c.name)) << "kept aside before its save";
      ASSERT_TRUE(state::save_data_file(data, c.name, c.saved_next));
      EXPECT_EQ(slurp(data / c.name), c.saved_next);
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with(std::string(c.name) + ".unreadable-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside.front()), testing::kHugeSparseSize);

    // The next start reads what took its place (the fingerprint's, this
    // install's).
    EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));
    const auto again = start();
    EXPECT_FALSE(logged(again, "starting over"));
    EXPECT_FALSE(logged(again, "File too large"));
  }
}

// A fingerprint made huge gives way only once this install's is on disk: a
// disk too full to take the new one leaves the old one where it was (no
// fingerprint at all would reset everything at the next start).
TEST_F(StartupTest, AHugeFingerprintStaysUntilItsReplacementIsOnDisk) {
  start();
  fill_old_install();
  if (!testing::make_sparse_file(data / "install.json", testing::kHugeSparseSize))
    GTEST_SKIP() << "this file system holds no file that large";
  state::record_save_faults() = [](SaveStep step) {
    return step == SaveStep::Open ? std::make_error_code(std::errc::no_space_on_device)
                                  : std::error_code{};
  };
  const auto full = start();
  state::record_save_faults() = {};
  EXPECT_FALSE(logged(full, "starting over"));
  EXPECT_TRUE(logged(full, "WARN app: could not keep this install's fingerprint: "));
  ASSERT_TRUE(fs::exists(data / "install.json"));
  EXPECT_EQ(fs::file_size(data / "install.json"), testing::kHugeSparseSize);
  // Nor is a second name of it left behind to pile up at each such start.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with("install.json.")) << e.path();

  const auto again = start();
  EXPECT_FALSE(logged(again, "starting over"));
  EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));
  EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");
  EXPECT_TRUE(fs::exists(data / "installs.json"));
}

// A start cut short (a power cut, a failed rename) between moving a huge
// fingerprint aside and putting its replacement in place left only the
// replacement, under the next name: the next start reads it, and resets
// only when it is another build's, as for the fingerprint itself.
TEST_F(StartupTest, AFingerprintLeftUnderTheNextNameByACutIsRead) {
  struct Case {
    const char* name;
    std::string next;
    bool reset;
  };
  const Case cases[] = {
      {"this install's", install_fingerprint("0.1.11", exe).value(), false},
      {"another build's", install_fingerprint("0.1.10", exe).value(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_again_with_an_old_install();
    fs::rename(data / "install.json", data / "install.json.unreadable-20260102T030405Z");
    spit(data / "install.json.next", c.next);

    const auto lines = start();
    EXPECT_EQ(logged(lines, "starting over"), c.reset);
    EXPECT_EQ(fs::exists(data / "installs.json"), !c.reset);
    EXPECT_EQ(slurp(data / "install.json"), install_fingerprint("0.1.11", exe));
    EXPECT_FALSE(fs::exists(data / "install.json.next"));
    EXPECT_FALSE(logged(start(), "starting over"));
  }
}

// The same cut leaving a next name that cannot be read (a folder there, or a
// file made huge) tells nothing of the install, as an unreadable
// fingerprint: nothing is reset, at this start or the next.
TEST_F(StartupTest, AnUnreadableFingerprintLeftUnderTheNextNameResetsNothing) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a huge file");
    start_again_with_an_old_install();
    fs::remove(data / "install.json");
    if (folder) {
      fs::create_directory(data / "install.json.next");
    } else if (!testing::make_sparse_file(data / "install.json.next", testing::kHugeSparseSize)) {
      GTEST_SKIP() << "this file system holds no file that large";
    }
    for (int round = 0; round < 2; ++round) {
      const auto lines = start();
      EXPECT_FALSE(logged(lines, "starting over"));
      EXPECT_TRUE(logged(lines, "could not read this install's fingerprint, so nothing is reset"));
      EXPECT_TRUE(fs::exists(data / "installs.json"));
      EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");
    }
    fs::remove_all(data / "install.json.next");
  }
}

TEST_F(StartupTest, FingerprintIsVersionPathSizeAndMilliseconds) {
  fs::last_write_time(exe, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) +
                               std::chrono::milliseconds(1234) + std::chrono::microseconds(999)));
  EXPECT_EQ(install_fingerprint("0.1.11", exe),
            "0.1.11|" + exe.string() + "|1000|" + std::to_string(1767312000000LL + 1234));
}

// An executable that cannot be named (/proc/self/exe unreadable) or examined
// (stat fails) has no fingerprint, and a start without one resets nothing,
// as one whose stored fingerprint cannot be read.
TEST_F(StartupTest, AnExecutableThatCannotBeExaminedResetsNothing) {
  EXPECT_EQ(install_fingerprint("0.1.11", ""), std::nullopt);
  EXPECT_EQ(install_fingerprint("0.1.11", dir / "missing"), std::nullopt);

  fill_old_install();
  spit(data / "install.json", "0.1.10|/usr/bin/tolvo-zovazedez|1000|0");  // an older version
  for (const fs::path& unusable : {fs::path(), dir / "missing"}) {
    exe = unusable;
    const auto lines = start();
    EXPECT_FALSE(logged(lines, "starting over"));
    EXPECT_TRUE(logged(lines, "WARN app: could not examine the program's own file"));
  }
  EXPECT_THAT(recorder.get(), ::testing::Not(::testing::Contains("delete_device_token")));
  EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");
  for (const char* kept : {"installs.json", "wireless.json", "ipas/inner/file"})
    EXPECT_TRUE(fs::exists(data / kept)) << kept;
  EXPECT_EQ(slurp(data / "install.json"), "0.1.10|/usr/bin/tolvo-zovazedez|1000|0");
}

TEST_F(StartupTest, AFingerprintThatIsNotTextCountsAsDifferent) {
  spit(data / "install.json", "\xff\xfe");
  EXPECT_TRUE(logged(start(), "starting over"));
}

TEST_F(StartupTest, BackgroundWorkStartsInItsOrderWithTheNotifier) {
  start();
  auto calls = recorder.get();
  std::erase_if(calls, [](const std::string& c) { return c.starts_with("delete_device_token"); });
  EXPECT_THAT(calls, ElementsAre("serve_local_api", "browse_wifi_phones", "keep_signed_in",
                                 "report_presence", "run_doctor", "run_updater with notifier"));
}

TEST_F(StartupTest, TheLanServerStartsWhenARememberedPhoneHoldsALauncherSecret) {
  start();
  // The reset's removal of the launcher secrets is done before the secret is
  // planted behind the lane's back (and no longer on disk for the next start).
  ASSERT_TRUE(testing::eventually([&] { return program->keyring->pending_removals().empty(); }));
  spit(data / "wireless.json",
       R"({"zovazizorId": "id", "devices": [{"udid": "00008030-ABC", "name": "Phone"}]})");
  ASSERT_TRUE(
      secrets->set_text(state::kLauncherSecretService, "00008030-ABC", std::string(64, 'c')));
  recorder.calls.clear();
  start();
  // The secret is read off the main thread: the server starts once it is.
  ASSERT_TRUE(
      testing::eventually([&] { return std::ranges::count(recorder.get(), "start_lan_server"); }));
  auto calls = recorder.get();
  std::erase(calls, "start_lan_server");
  EXPECT_THAT(calls, ElementsAre("serve_local_api", "browse_wifi_phones", "keep_signed_in",
                                 "report_presence", "run_doctor", "run_updater with notifier"));
  EXPECT_TRUE(state::launcher_paired(*program->state()));
}

// A keyring still locked at login fails the first read, or keeps it waiting:
// the start goes on without it, and the LAN server starts once it answers.
TEST_F(StartupTest, TheLanServerStartsOnceAKeyringThatWaitedAnswers) {
  start();
  // The reset's removal of the launcher secrets is done (and so no longer on
  // disk) before this run ends: one still pending would be asked again at the
  // next start, ahead of the read, and take the secret this case plants.
  ASSERT_TRUE(testing::eventually([&] { return program->keyring->pending_removals().empty(); }));
  spit(data / "wireless.json",
       R"({"zovazizorId": "id", "devices": [{"udid": "00008030-ABC", "name": "Phone"}]})");
  auto held = std::make_shared<testing::HeldSecretStore>();
  ASSERT_TRUE(
      held->inner().set_text(state::kLauncherSecretService, "00008030-ABC", std::string(64, 'c')));
  held->hold_every_call();
  recorder.calls.clear();
  program = std::make_unique<Program>(shell, runtime, held, recording(recorder_ptr));
  auto started = std::async(std::launch::async, [&] { return setup(*program, env()); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the start waits on the keyring";
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(held->wait_for_held_read(std::chrono::seconds(20)));
  EXPECT_EQ(std::ranges::count(recorder.get(), "start_lan_server"), 0);
  held->release_reads();
  EXPECT_TRUE(
      testing::eventually([&] { return std::ranges::count(recorder.get(), "start_lan_server"); }));
}

TEST_F(StartupTest, WindowIsShownUnlessMinimizedAndComesBeforeTheTray) {
  start();
  auto events = shell.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "show");
  EXPECT_EQ(events[1], "tray");

  program.reset();  // one running program per data folder
  testing::FakeShell quiet;
  Program p(quiet, runtime, secrets, {});
  ASSERT_TRUE(setup(p, env({"tolvo-zovazedez", "--minimized"})));
  for (const auto& e : quiet.events()) EXPECT_NE(e, "show");
  EXPECT_EQ(quiet.events().front(), "tray");
}

TEST_F(StartupTest, AutomationIsAllowedOnlyWhenAskedAndBeforeTheWindowShows) {
  start();
  EXPECT_THAT(shell.events(), ::testing::Not(::testing::Contains("allow automation")));
  program.reset();  // one running program per data folder

  // The flag anywhere among the arguments, with or without --minimized.
  const std::vector<std::vector<std::string>> asked = {
      {"tolvo-zovazedez", "--automation"},
      {"tolvo-zovazedez", "--minimized", "--automation"},
  };
  for (const auto& args : asked) {
    testing::FakeShell driven;
    Program p(driven, runtime, secrets, {});
    ASSERT_TRUE(setup(p, env(args)));
    const auto events = driven.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "allow automation") << args.back();
  }
  // A deep link that merely contains the word asks for nothing.
  testing::FakeShell linked;
  Program p(linked, runtime, secrets, {});
  ASSERT_TRUE(setup(p, env({"tolvo-zovazedez", "tolvo-companion://x?--automation"})));
  EXPECT_THAT(linked.events(), ::testing::Not(::testing::Contains("allow automation")));
}

TEST(AutomationAddress, OnlyANumericLoopbackAddressKeepsTheSessionLocal) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},  // no inspector: nothing listens at all
      {"127.0.0.1:4444", true},
      {"127.12.0.9:1", true},
      {"[::1]:4444", true},
      {"0.0.0.0:4444", false},
      {"192.168.1.5:4444", false},
      {"[::]:4444", false},
      {"[::ffff:10.0.0.1]:4444", false},
      {"localhost:4444", false},  // a name the hosts file may send anywhere
      {"127.0.0.1.example.com:4444", false},
      {"127.0.0.1", false},  // no port: not the form WebKit reads
      {"", false},
  };
  for (const auto& [address, local] : cases)
    EXPECT_EQ(automation_address_is_local(address), local) << address.value_or("(unset)");
}

TEST_F(StartupTest, AutomationStaysOffWhenTheInspectorListensBeyondLoopback) {
  vars["WEBKIT_INSPECTOR_SERVER"] = "0.0.0.0:4444";
  start({"tolvo-zovazedez", "--automation"});
  EXPECT_THAT(shell.events(), ::testing::Not(::testing::Contains("allow automation")));
  EXPECT_THAT(shell.events(), ::testing::Contains("show"));
  vars["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:4444";
  program.reset();  // one running program per data folder
  testing::FakeShell driven;
  Program p(driven, runtime, secrets, {});
  ASSERT_TRUE(setup(p, env({"tolvo-zovazedez", "--automation"})));
  EXPECT_EQ(driven.events().front(), "allow automation");
}

TEST_F(StartupTest, TrayMenuHasOpenThenQuit) {
  start();
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "main");
  EXPECT_EQ(shell.tray->tooltip, "Tolvo Zovazedez");
  ASSERT_EQ(shell.tray->items.size(), 2u);
  EXPECT_EQ(shell.tray->items[0].id, "open");
  EXPECT_EQ(shell.tray->items[0].text, "Open Tolvo Zovazedez");
  EXPECT_EQ(shell.tray->items[1].id, "quit");
  EXPECT_EQ(shell.tray->items[1].text, "Quit");
  EXPECT_EQ(shell.tray->activate_item, "open");
}

TEST_F(StartupTest, FailuresOfTrayAndSchemeAreLoggedAndStartGoesOn) {
  shell.tray_fails = true;
  shell.scheme_fails = true;
  const auto lines = start();
  EXPECT_TRUE(logged(lines, "WARN app: the tray icon did not start: no tray here"));
  EXPECT_TRUE(
      logged(lines, "WARN app: could not register tolvo-companion:// for this user: read-only"));
  EXPECT_NE(program->state(), nullptr);
}

TEST_F(StartupTest, StartAtLoginFollowsTheSavedSetting) {
  struct Case {
    std::optional<bool> saved;
    bool enabled_before;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {std::nullopt, false, {"enable"}}, {std::nullopt, true, {}}, {true, false, {"enable"}},
      {false, true, {"disable"}},        {false, false, {}},
  };
  for (const auto& c : cases) {
    state::Settings s;
    s.startWithComputer = c.saved;
    spit(data / "install.json", install_fingerprint("0.1.11", exe).value());
    ASSERT_TRUE(state::save_settings(data, s));
    shell.autostart_.enabled = c.enabled_before;
    shell.autostart_.calls.clear();
    start();
    EXPECT_EQ(shell.autostart_.calls, c.calls);
  }
}

TEST_F(StartupTest, MultiplexerRouteFromTheEnvironment) {
  vars["USBMUXD_SOCKET_ADDRESS"] = "";
  start();
  EXPECT_THAT(recorder.get(), ::testing::Contains("set_mux_route custom"));
  // No supervisor was started.
  EXPECT_EQ(recorder.supervisor.get_future().wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
}

TEST_F(StartupTest, SupervisorThreadGetsTheDataFolderAndTheBuiltInSwitch) {
  vars["TOLVO_ZOVAZIZOR_BUILTIN_MUX"] = " OFF ";
  auto result = recorder.supervisor.get_future();
  start();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [path, on] = result.get();
  EXPECT_EQ(path, data);
  EXPECT_FALSE(on);
}

// The supervisor thread belongs to the program, which ends before the
// runtime it was given: its end asks the thread to stop and waits for it.
TEST_F(StartupTest, TheSupervisorThreadEndsWithTheProgram) {
  auto running = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Subsystems subs = recording(recorder_ptr);
  subs.supervise_mux = [running, ended](fs::path, bool, std::stop_token stop) {
    running->set_value();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    ended->store(true);
  };
  program = std::make_unique<Program>(shell, runtime, secrets, std::move(subs));
  ASSERT_TRUE(setup(*program, env()));
  ASSERT_EQ(running->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  program.reset();
  EXPECT_TRUE(ended->load());
}

TEST(ChooseMux, EnvironmentTable) {
  struct Case {
    std::optional<std::string> socket;
    std::optional<std::string> builtin;
    bool custom;
    bool builtin_on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, true},
      {"", std::nullopt, true, true},
      {"UNIX:/run/usbmuxd", "off", true, true},
      {"\xff", std::nullopt, false, true},  // not text: counts as unset
      {std::nullopt, "0", false, false},
      {std::nullopt, " OFF ", false, false},
      {std::nullopt, "False", false, false},
      {std::nullopt, "\tfalse\n", false, false},
      {std::nullopt, "no", false, true},
      {std::nullopt, "", false, true},
      {std::nullopt, "0ff", false, true},
      {std::nullopt, "\xff", false, true},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "USBMUXD_SOCKET_ADDRESS") return c.socket;
      if (std::string_view(name) == "TOLVO_ZOVAZIZOR_BUILTIN_MUX") return c.builtin;
      return std::nullopt;
    };
    const auto choice = choose_mux(get);
    EXPECT_EQ(choice.custom, c.custom) << c.socket.value_or("<unset>");
    if (!c.custom) {
      EXPECT_EQ(choice.builtin_mux, c.builtin_on) << c.builtin.value_or("<unset>");
    }
  }
}

TEST_F(StartupTest, ADeepLinkThatStartedTheProcessIsHandledAfterTheStateExists) {
  const auto lines = start({"tolvo-zovazedez", "tolvo-companion://open?app=app-7&name=Seven"});
  EXPECT_TRUE(logged(lines, "INFO app: deep link: tolvo-companion://open?app=app-7&name=Seven"));
  const auto opening = program->state()->opening.get();
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->appId, "app-7");
  // A link shows the window even with the state being loaded minimised.
  EXPECT_THAT(shell.events(), ::testing::Contains("show"));
}

TEST_F(StartupTest, LaterDeepLinksGoThroughTheEvent) {
  start({"tolvo-zovazedez", "--minimized"});
  on_second_instance(*program, {"tolvo-zovazedez", "tolvo-companion://open?app=late"}, "/");
  ASSERT_TRUE(program->state()->opening.get());
  EXPECT_EQ(program->state()->opening.get()->appId, "late");
}

TEST_F(StartupTest, AnUnusableDataFolderStopsTheStart) {
  spit(dir / "blocker", "file");
  auto e = env();
  e.data_dir = [this]() -> Result<fs::path> { return dir / "blocker" / "data"; };
  Program p(shell, runtime, secrets, {});
  auto r = setup(p, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.state(), nullptr);
}

// The keyring's file thread may still be saving the pending removals when
// the program ends: the end waits for it before the data folder's hold goes
// (a second start would sweep the save's temporary), so the record is whole,
// and nothing is written into the folder once it has gone, not even into one
// made again in its place.
TEST_F(StartupTest, TheEndOfTheProgramWaitsForTheKeyringsFileBeforeLettingTheFolderGo) {
  using namespace std::chrono_literals;
  auto held = std::make_shared<testing::HeldSecretStore>();
  program = std::make_unique<Program>(shell, runtime, held, recording(recorder_ptr));
  ASSERT_TRUE(setup(*program, env()));
  held->hold_every_call();

  testing::HeldPendingSave save;

  log::Capture capture;
  const platform::KeyringLanePtr lane = program->keyring;
  lane->ask_removal("apple", "me");
  ASSERT_TRUE(save.wait_held(30s));
  auto ended = std::async(std::launch::async, [this] { program.reset(); });
  ASSERT_TRUE(save.wait_end_began(30s)) << "the end did not end the keyring's file work";
  // The end has begun and is still waiting for the save, holding the folder.
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout)
      << "the end did not wait for the keyring's file";
  {
    auto lock = platform::lock_folder(data / kDataLockFile);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(*lock) << "the data folder was let go while its record was being written";
  }
  save.release();
  ended.get();
  const auto text = slurp(data / platform::kPendingRemovalsFile);
  EXPECT_THAT(text, HasSubstr("\"apple\"")) << text;
  EXPECT_TRUE(json::parse_strict(text)) << text;

  // After the end the folder goes, and is made again (the next run's, say).
  // A removal asked now (the keyring still waits) is kept in memory only: no
  // record of it is written, and a wait for one is refused.
  fs::remove_all(data);
  fs::create_directories(data);
  lane->ask_removal("wifi", "P1");
  EXPECT_FALSE(lane->wait_removals_recorded());
  EXPECT_TRUE(fs::is_empty(data)) << "a removal asked after the end was written";
  EXPECT_FALSE(logged(capture.lines(), "could not keep the pending keyring removals"));
  held->release_reads();
}

// Another run of the same user (another session, which the session bus
// name does not reach) holds the data folder: this start is refused before it
// reads, resets or cleans anything, and starts once that run has ended. The
// temporary of a save that run has under way is left to it.
TEST_F(StartupTest, ASecondRunOfTheSameUserIsRefusedWhileTheFirstHoldsTheDataFolder) {
  fill_old_install();  // a start that got through would reset it
  const fs::path leftover = data / "work" / "5f0c8a9e-1111-4222-8333-444455556666";
  fs::create_directories(leftover);
  const fs::path saving = data / ".settings.json.Ab3xZ9.tmp";
  spit(saving, "half a save");
  testing::Child other({"/usr/bin/flock", "--exclusive", (data / kDataLockFile).string(),
                        "--command", "echo held; exec cat"},
                       {});
  ASSERT_EQ(testing::read_until(other.out_fd(),
                                [](const std::string& t) { return t.find('\n') != t.npos; }),
            "held\n");

  log::Capture capture;
  Program refused(shell, runtime, secrets, recording(recorder_ptr));
  const auto started = setup(refused, env());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "Tolvo Zovazedez is already running for this user");
  EXPECT_TRUE(logged(capture.lines(), "Tolvo Zovazedez is already running for this user"));
  EXPECT_EQ(refused.state(), nullptr);
  EXPECT_TRUE(recorder.get().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(fs::exists(data / "install.json"));
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(slurp(saving), "half a save");
  EXPECT_EQ(state::load_settings(data).rememberedEmail, "me@example.com");

  // The hold ends with the process that had it.
  EXPECT_EQ(other.finish().status, 0);
  start();
  ASSERT_NE(program->state(), nullptr);
  // Holding the folder, a start clears it as a save cut short.
  EXPECT_FALSE(fs::exists(saving));
  // Now this run holds it, also against a second open in this process.
  Program second(shell, runtime, secrets, {});
  EXPECT_FALSE(setup(second, env()));
}

TEST_F(StartupTest, LogRotationBoundaryIsAMillionBytes) {
  for (const std::uintmax_t size : {1'000'000u, 1'000'001u}) {
    fs::remove_all(data / "logs");
    fs::create_directories(data / "logs");
    spit(data / "logs" / "zovazizor.log", std::string(size, 'l'));
    start();
    log::detail::reset_for_testing();
    const bool rotated = fs::exists(data / "logs" / "zovazizor.old.log");
    EXPECT_EQ(rotated, size > 1'000'000) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(data / "logs" / "zovazizor.old.log"), size);
    }
  }
}

}  // namespace
}  // namespace zovazizor::app
