// One download attempt against the simulated build storage: statuses,
// lengths and the size limit, stalls and trickles on a manual clock, breaks,
// checked redirects, and the part file never left behind after a failure.
#include "install/download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_build_server.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
namespace sentence = state::sentence;
using namespace std::chrono_literals;
using fakes::BuildRoute;
using fakes::FakeBuildServer;
using Kind = DownloadOutcome::Kind;

// The generator starts from the same seed on every call, so a given length gives the same bytes on
// every run. Unlike a body of one repeated letter, varied bytes show a piece written twice or in
// the wrong place when the file is compared.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Looks for the needle anywhere in a line, so a caller can stop before the variable error text. A
// match does not tell which download wrote the line: where a test runs several, the needle has to
// be particular to one of them.
bool any_line(const log::Capture& logs, std::string_view needle) {
  for (const auto& line : logs.lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// Holds one job and what a download attempt for it needs. A test adjusts services, limits, env or
// dest first and then calls run(), which reads them as they stand at that moment, so one test can
// make several attempts under different conditions.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : state(state::load_state(dir.path(), io.get_executor(), secrets, clock)) {
    // The hook goes in before start_job. It finishes at once without doing anything, so starting
    // the job yields an id and a progress record while the test makes the download itself.
    state->hooks.with([](state::StateHooks& h) {
      h.run_install_job = [](std::string, StatePtr, InstallRequest) -> asio::awaitable<void> {
        co_return;
      };
    });
    job = state::start_job(state, InstallRequest{.app_name = "Demo"});
    services.blocking_pool = &pool;
    services.download_user_agent = "TolvoZovazizor/test";
    // Looks the name up in the env member at the time of the call, so a test may replace the map
    // after construction. A name that is not in the map reads as unset, and the real environment
    // is not consulted.
    limits.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    dest = dir.path() / "ipas" / ("download-" + job + ".ipa");
  }

  // A refused address fails the test but does not stop it: the caller gets an empty URL and
  // carries on. The check goes through limits.env, so what passes depends on the current env map.
  boost::urls::url checked(const std::string& text) {
    auto url = check_ipa_url(text, limits.env);
    EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error());
    return url ? *url : boost::urls::url();
  }

  // Blocks the calling thread until the attempt has an outcome, which is why a test that must move
  // the clock meanwhile goes through run_driven.
  DownloadOutcome run(const std::string& url) {
    boost::urls::url address = checked(url);
    auto attempt = download_ipa(services, state, job, std::move(address), dest, limits);
    return fakes::co_run(io, std::move(attempt));
  }

  // Runs the download while `drive` moves the manual clock from another
  // thread.
  template <class Drive>
  DownloadOutcome run_driven(const std::string& url, Drive drive) {
    // The driver has to be running before run() blocks this thread. Setting the flag once the
    // outcome is there ends any wait_for still polling, so the join does not sit out the rest of
    // its time.
    std::atomic<bool> over = false;
    std::thread driver([&] { drive(over); });
    auto outcome = run(url);
    over = true;
    driver.join();
    return outcome;
  }

  // Polls (bounded) until `ready` holds or the download is over.
  template <class Ready>
  static bool wait_for(const std::atomic<bool>& over, Ready ready) {
    // 2000 rounds of 5 ms give about 10 seconds of real time, independent of the manual clock.
    // Once the download is over the answer is false even if the condition would hold, so callers
    // take false as a reason to leave the clock alone.
    for (int i = 0; i < 2000 && !over; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  float progress() { return state::job_by_id(*state, job)->progress; }
  // Checks both names a build can have: for download-7.ipa the part file is download-7.part. The
  // finished name counts too, so a test that downloaded successfully must remove dest before
  // asking this about a later failure.
  bool leftovers() {
    return fs::exists(fs::path(dest).replace_extension(".part")) || fs::exists(dest);
  }

  // Members are built in the order they are declared, and state is made from dir, io, secrets and
  // clock. These must stay above it; they are then also destroyed after it.
  testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  ManualClock clock;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  StatePtr state;
  std::string job;
  InstallServices services;
  DownloadLimits limits;
  // The plain http tests run with this setting. The https tests replace the whole map, which
  // unsets it.
  std::map<std::string, std::string> env{{"TOLVO_ZOVAZIZOR_LOCAL_IPA", "on"}};
  fs::path dest;
  log::Capture logs;
};

TEST_F(DownloadTest, StreamsTheBuildToTheDestinationWithProgress) {
  FakeBuildServer server;
  // The odd 17 bytes keep the length, 3,145,745, from being a multiple of any even piece size, so
  // a short last piece has to be written as well.
  const std::string body = random_bytes(3 * 1024 * 1024 + 17);  // several pieces
  testing::spit(dir.path() / "served.ipa", body);
  server.route("/b/app.ipa", {.file = dir.path() / "served.ipa"});
  // A leftover of an earlier attempt is replaced.
  fs::create_directories(dest.parent_path());
  testing::spit(dest, "old");

  auto outcome = run(server.url("/b/app.ipa"));
  ASSERT_EQ(outcome.kind, Kind::Downloaded) << outcome.sentence;
  EXPECT_EQ(testing::slurp(dest), body);
  EXPECT_FALSE(fs::exists(fs::path(dest).replace_extension(".part")));
  EXPECT_FLOAT_EQ(progress(), 1.0f);
  auto seen = server.requests();
  // Stops the test here if the count is wrong, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "TolvoZovazizor/test");
  EXPECT_EQ(seen[0].authorization, "");
}

TEST_F(DownloadTest, HttpsWithAnExtraRootAndAnEmptyBody) {
  const auto& ca = fakes::TestCa::shared();
  FakeBuildServer server({.tls = &ca});
  server.route("/empty.ipa", {.body = ""});
  env = {{"TOLVO_ZOVAZIZOR_API_HOSTS", "127.0.0.1"}};
  // Without the root the peer is not trusted: a failed start, worth a retry.
  auto untrusted = run(server.url("/empty.ipa"));
  EXPECT_EQ(untrusted.kind, Kind::RetryableFailure);
  EXPECT_EQ(untrusted.sentence, sentence::kDownloadFailed);
  EXPECT_TRUE(any_line(logs, "ipa download did not start: "));

  // Server, route and address are the same as in the failed attempt; the added root is the one
  // change, so trust alone decides between the two outcomes.
  services.download_ca_pem = ca.root_pem;
  auto outcome = run(server.url("/empty.ipa"));
  ASSERT_EQ(outcome.kind, Kind::Downloaded) << outcome.sentence;
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST_F(DownloadTest, StatusesAreSortedIntoRetryAndFinal) {
  struct Case {
    int status;
    Kind kind;
    std::string_view sentence;
    std::string_view log;
  };
  const Case cases[] = {
      {403, Kind::FinalFailure, sentence::kBuildNotHandedOver,
       "ipa download answered 403 Forbidden"},
      {404, Kind::FinalFailure, sentence::kBuildNotHandedOver,
       "ipa download answered 404 Not Found"},
      {429, Kind::RetryableFailure, sentence::kDownloadFailed,
       "ipa download answered 429 Too Many Requests"},
      {503, Kind::RetryableFailure, sentence::kDownloadFailed,
       "ipa download answered 503 Service Unavailable"},
  };
  FakeBuildServer server;
  for (const auto& c : cases) {
    // The same path is given a new answer each round. The needles hold their own status number, so
    // a log line from an earlier round cannot satisfy a later one.
    server.route("/s", {.status = c.status, .body = "no"});
    auto outcome = run(server.url("/s"));
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(outcome.sentence, c.sentence) << c.status;
    EXPECT_TRUE(any_line(logs, c.log)) << c.status;
    EXPECT_FALSE(leftovers()) << c.status;
  }
}

TEST_F(DownloadTest, TheSizeLimitHoldsForAnnouncedAndCountedBytes) {
  limits.max_bytes = 1000;
  FakeBuildServer server;
  // The limit is inclusive: with 1000 allowed, 1000 bytes pass and 1001 are refused. The third
  // route sends 1500 bytes without a length, so the excess can be found only by counting what
  // arrives.
  server.route("/exact", {.body = std::string(1000, 'x')});
  server.route("/announced", {.body = std::string(1001, 'x')});
  server.route("/unannounced", {.body = std::string(1500, 'x'), .no_length = true});

  EXPECT_EQ(run(server.url("/exact")).kind, Kind::Downloaded);
  EXPECT_EQ(fs::file_size(dest), 1000u);
  fs::remove(dest);

  auto announced = run(server.url("/announced"));
  EXPECT_EQ(announced.kind, Kind::FinalFailure);
  EXPECT_EQ(announced.sentence, sentence::kAppTooLarge);
  EXPECT_FALSE(leftovers());

  // The attempts share one job, and the successful one moved its progress. Without this reset the
  // final check for zero would say nothing about the download without a length.
  state::set_job_progress(*state, job, 0.0f);
  auto counted = run(server.url("/unannounced"));
  EXPECT_EQ(counted.kind, Kind::FinalFailure);
  EXPECT_EQ(counted.sentence, sentence::kAppTooLarge);
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(progress(), 0.0f);  // no length, no progress
}

TEST_F(DownloadTest, TheRealLimitIsTwoGibibytes) {
  FakeBuildServer server;
  // Announces 2,147,483,649 bytes, one more than 2 GiB, against the default limit. Just one byte
  // is sent and no one advances the clock, so the refusal has to come from the announced length,
  // not from counting or a stall.
  server.route("/huge", {.body = "x", .announce = (std::uint64_t{1} << 31) + 1, .stall = true});
  auto outcome = run(server.url("/huge"));
  EXPECT_EQ(outcome.kind, Kind::FinalFailure);
  EXPECT_EQ(outcome.sentence, sentence::kAppTooLarge);
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, ABreakOffIsWorthARetryAndLeavesNothing) {
  FakeBuildServer server;
  // The server announces 5000 bytes and breaks off after 1234; the log line must give the number
  // received, not the number announced.
  server.route("/cut", {.body = std::string(5000, 'x'), .cut_after = 1234});
  auto outcome = run(server.url("/cut"));
  EXPECT_EQ(outcome.kind, Kind::RetryableFailure);
  EXPECT_EQ(outcome.sentence, sentence::kDownloadFailed);
  EXPECT_TRUE(any_line(logs, "ipa download dropped after 1234 bytes: "));
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, SilenceAfterSomeBytesStallsOnTheClock) {
  FakeBuildServer server;
  server.route("/stall", {.body = std::string(100, 'x'), .cut_after = 10, .stall = true});
  auto outcome = run_driven(server.url("/stall"), [&](const std::atomic<bool>& over) {
    // Both conditions matter: progress above zero shows that the first bytes arrived, and one
    // sleeper shows that the stall timer is waiting on the clock. Time advanced before the timer
    // is set would not count towards it.
    if (wait_for(over, [&] { return progress() > 0.0f && clock.sleeper_count() == 1; }))
      clock.advance(61s);
  });
  EXPECT_EQ(outcome.kind, Kind::RetryableFailure);
  EXPECT_EQ(outcome.sentence, sentence::kDownloadStalled);
  EXPECT_TRUE(any_line(logs, "ipa download stalled after 10 bytes"));
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, NoAnswerAtAllStallsToo) {
  // A peer that takes the connection and never answers.
  boost::asio::io_context peer_io;
  // Port 0 lets the system pick a free one. Nothing calls accept, yet the connection succeeds
  // because the kernel completes it for a listening socket, so the download is left waiting for an
  // answer.
  boost::asio::ip::tcp::acceptor silent(peer_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  auto outcome = run_driven("http://127.0.0.1:" + std::to_string(port) + "/b.ipa",
                            [&](const std::atomic<bool>& over) {
                              // The only sleeper here is the download's own timer. Advancing by
                              // exactly 60 seconds is enough to stall it.
                              if (wait_for(over, [&] { return clock.sleeper_count() == 1; }))
                                clock.advance(60s);
                            });
  EXPECT_EQ(outcome.kind, Kind::RetryableFailure);
  EXPECT_EQ(outcome.sentence, sentence::kDownloadStalled);
  EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, ATrickleGoesOnAsLongAsItTakes) {
  // The server sleeps on the same manual clock, so two sleepers mean that its pause before a byte
  // and the download's stall timer are both set.
  FakeBuildServer server({.clock = &clock});
  // Three pauses of 50 seconds make 150 in all, well past the 60 that stall a silent peer. The
  // download succeeds because the limit applies to the silence between bytes, not to the whole
  // transfer.
  server.route("/slow", {.body = "abc", .trickle = 50s});
  auto outcome = run_driven(server.url("/slow"), [&](const std::atomic<bool>& over) {
    for (int byte = 0; byte < 3; ++byte) {
      const float before = progress();
      if (!wait_for(over, [&] { return clock.sleeper_count() == 2; })) return;
      clock.advance(50s);
      // The byte must be counted before the clock moves again; otherwise two steps could add up to
      // 100 seconds of silence and stall the download. After the last byte the download may
      // already be over, and returning then does no harm.
      if (!wait_for(over, [&] { return progress() > before; })) return;
    }
  });
  ASSERT_EQ(outcome.kind, Kind::Downloaded) << outcome.sentence;
  EXPECT_EQ(testing::slurp(dest), "abc");
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToCheckedAddresses) {
  FakeBuildServer server;
  server.route("/final.ipa", {.body = "build"});
  // A relative location is resolved against the address that sent it, so this leads to the same
  // server.
  server.route("/go", {.status = 302, .location = "/final.ipa"});
  server.route("/away", {.status = 301, .location = "http://127.0.0.2:1/x.ipa"});
  server.route("/loop", {.status = 307, .location = "/loop"});

  auto followed = run(server.url("/go"));
  ASSERT_EQ(followed.kind, Kind::Downloaded) << followed.sentence;
  EXPECT_EQ(testing::slurp(dest), "build");

  auto refused = run(server.url("/away"));
  EXPECT_EQ(refused.kind, Kind::FinalFailure);
  EXPECT_EQ(refused.sentence, sentence::kOnlyTolvoApps);
  EXPECT_TRUE(any_line(logs, "redirected to 127.0.0.2"));

  // The server has already seen requests for /go, /final.ipa and /away, so the loop is measured as
  // a difference from this count.
  const auto before = server.requests().size();
  auto looped = run(server.url("/loop"));
  EXPECT_EQ(looped.kind, Kind::RetryableFailure);
  EXPECT_EQ(server.requests().size() - before, 11u);  // the first request and ten redirects
}

TEST_F(DownloadTest, AnHttpsBuildIsNotRedirectedToPlainHttp) {
  const auto& ca = fakes::TestCa::shared();
  FakeBuildServer secure({.tls = &ca});
  FakeBuildServer plain;
  plain.route("/x.ipa", {.body = "build"});
  secure.route("/go", {.status = 302, .location = plain.url("/x.ipa")});
  env = {{"TOLVO_ZOVAZIZOR_API_HOSTS", "127.0.0.1"}};
  services.download_ca_pem = ca.root_pem;
  auto outcome = run(secure.url("/go"));
  EXPECT_EQ(outcome.kind, Kind::FinalFailure);
  EXPECT_EQ(outcome.sentence, sentence::kOnlyTolvoApps);
  // The refusal must come before any connection: the plain server may not see even a request.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(DownloadTest, FileFailuresGiveTheSaveSentence) {
  FakeBuildServer server;
  server.route("/b.ipa", {.body = std::string(70'000, 'x')});
  // The folder cannot be made: a file is in the way.
  const fs::path saved_dest = dest;
  // An ordinary file stands where the parent folder should be, so creating the folder fails
  // whatever rights the test runs with.
  testing::spit(dir.path() / "blocked", "");
  dest = dir.path() / "blocked" / "download.ipa";
  auto no_folder = run(server.url("/b.ipa"));
  EXPECT_EQ(no_folder.kind, Kind::FinalFailure);
  EXPECT_EQ(no_folder.sentence, sentence::kComputerDiskFull);
  EXPECT_TRUE(any_line(logs, "could not create the download folder: "));

  // A full disk: every write fails.
  dest = saved_dest;
  fs::create_directories(dest.parent_path());
  const fs::path part = fs::path(dest).replace_extension(".part");
  fs::create_symlink("/dev/full", part);
  auto full = run(server.url("/b.ipa"));
  EXPECT_EQ(full.kind, Kind::FinalFailure);
  EXPECT_EQ(full.sentence, sentence::kComputerDiskFull);
  EXPECT_TRUE(any_line(logs, "could not write the download: "));
  // Examines the link itself instead of following it to the device, so a link left behind is
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_FALSE(fs::exists(dest));
}

// The build is on disk before it takes its name, and the name before any
// record can name it: a build that could not be flushed is not kept, and the
// folder is synced once the name is there.
TEST_F(DownloadTest, TheBuildIsOnDiskBeforeItTakesItsName) {
  FakeBuildServer server;
  server.route("/b.ipa", {.body = std::string(70'000, 'x')});
  std::vector<std::pair<SaveStep, bool>> steps;  // each step, and whether the build had its name
  // The hook is asked before a step is carried out, which is why the build does not yet have its
  // name at Rename but has it at SyncDir. An empty error code lets the step go ahead.
  limits.faults = [&](SaveStep step) {
    steps.emplace_back(step, fs::exists(dest));
    return std::error_code{};
  };
  ASSERT_EQ(run(server.url("/b.ipa")).kind, Kind::Downloaded);
  EXPECT_EQ(steps,
            (std::vector<std::pair<SaveStep, bool>>{
                {SaveStep::Sync, false}, {SaveStep::Rename, false}, {SaveStep::SyncDir, true}}));
  // Clears the successful build, since leftovers() below would otherwise report it.
  fs::remove(dest);

  limits.faults = [](SaveStep step) {
    return step == SaveStep::Sync ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  auto unflushed = run(server.url("/b.ipa"));
  EXPECT_EQ(unflushed.kind, Kind::FinalFailure);
  EXPECT_EQ(unflushed.sentence, sentence::kComputerDiskFull);
  EXPECT_FALSE(leftovers());

  // The kernel's own refusal: a part file that cannot be synced at all (a
  // device in its place takes every byte and syncs none).
  limits.faults = {};
  const fs::path part = fs::path(dest).replace_extension(".part");
  fs::create_symlink("/dev/null", part);
  auto unsynced = run(server.url("/b.ipa"));
  EXPECT_EQ(unsynced.kind, Kind::FinalFailure);
  EXPECT_TRUE(any_line(logs, "could not write the download: "));
  // Renaming a link moves the link, not its target. Had the failed sync been ignored, dest would
  // now be a link to the device.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

}  // namespace
}  // namespace zovazizor::install
