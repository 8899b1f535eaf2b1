#include "platform/child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "fakes/child.hpp"
#include "fakes/eventually.hpp"
#include "fakes/files.hpp"
#include "fakes/reading_thread.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(ChildProcess& c) {
  std::string out;
  char buf[7];  // small on purpose: many reads
  while (true) {
    auto n = c.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessTest() {
    const char* p = std::getenv("PATH");
    old_path = p ? p : "";
  }
  ~ChildProcessTest() override { setenv("PATH", old_path.c_str(), 1); }
  void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    testing::spit(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  testing::TempDir dir;
  std::string old_path;
};

TEST_F(ChildProcessTest, PathLookupSkipsTheCurrentFolder) {
  script(dir / "bin" / "tool", "exit 0\n");
  script(dir / "rel" / "tool", "exit 0\n");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  setenv("PATH", "rel::.", 1);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
  script(dir / "tool", "exit 0\n");
  EXPECT_EQ(find_on_path("tool"), std::nullopt);  // "" and "." mean the current folder
  setenv("PATH", ("rel:" + (dir / "bin").string()).c_str(), 1);
  EXPECT_EQ(find_on_path("tool"), dir / "bin" / "tool");
  EXPECT_EQ(find_on_path("bin/tool"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  fs::current_path(cwd);
}

TEST_F(ChildProcessTest, ArgumentsArePassedAsTheyAreAndOutputIsRead) {
  script(dir / "echo",
         "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nread x && echo stdin\n"
         "echo err >&2\nexit 3\n");
  auto c = spawn_process(dir / "echo", {"a b", "$(id)", ";rm -rf /", ""});
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_EQ(read_all(*c), "[a b][$(id)][;rm -rf /][]");  // stdin empty, stderr gone
  EXPECT_EQ(c->wait().value(), std::optional<int>(3));
}

TEST_F(ChildProcessTest, AProgramThatCannotRunIsAnError) {
  auto missing = spawn_process(dir / "missing", {});
  ASSERT_FALSE(missing);
  testing::spit(dir / "plain", "not executable");
  EXPECT_FALSE(spawn_process(dir / "plain", {}));
}

TEST_F(ChildProcessTest, ASignalEndHasNoExitCode) {
  script(dir / "killself", "kill -KILL $$\n");
  auto c = spawn_process(dir / "killself", {});
  ASSERT_TRUE(c);
  auto status = c->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, std::nullopt);
  // An exit code of 137 is a code, not a signal.
  script(dir / "exit137", "exit 137\n");
  auto d = spawn_process(dir / "exit137", {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->wait().value(), std::optional<int>(137));
}

TEST_F(ChildProcessTest, AChildTiedToUsDiesWithItsParent) {
  // An intermediate process starts the tied child, passes on the pid the
  // child prints, and then ends; the child must end too.
  script(dir / "sleeper", "echo $$\nexec sleep 600\n");
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(pid_pipe[0]);
    auto c = spawn_process(dir / "sleeper", {}, {.die_with_parent = true});
    if (!c) std::_Exit(1);
    std::string line;
    char ch = 0;
    while (line.size() < 32 && c->read({&ch, 1}).value_or(0) == 1 && ch != '\n') line += ch;
    line += '\n';
    const bool sent =
        ::write(pid_pipe[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    std::_Exit(sent ? 0 : 1);
  }
  ::close(pid_pipe[1]);
  const std::string line = testing::read_until(
      pid_pipe[0], [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ::close(pid_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(child, 1) << "the child printed no pid: \"" << line << '"';
  // The grandchild was re-parented and killed: that very process is gone
  // (or a zombie not yet reaped by its new parent).
  const bool gone = testing::wait_gone(child);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child " << child << " outlived the process that started it";
}

// Polls the child without blocking until it has ended (bounded).
std::optional<int> ended(ChildProcess& c) {
  for (int i = 0; i < 1000; ++i) {
    auto r = c.try_wait();
    if (!r) return std::nullopt;
    if (*r) return **r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST_F(ChildProcessTest, TryWaitLooksWithoutBlockingAndReportsAShellStyleStatus) {
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", 128 + SIGKILL},
                        Case{"kill -TERM $$", 128 + SIGTERM}}) {
    script(dir / "child", c.body + "\n");
    auto child = spawn_process(dir / "child", {}, {.capture_stdout = false});
    ASSERT_TRUE(child);
    EXPECT_EQ(ended(*child), c.status) << c.body;
    // The end stays readable, and no signal goes to a reaped process id.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(c.status));
    EXPECT_TRUE(child->kill_group(SIGKILL));
  }
}

TEST_F(ChildProcessTest, StandardErrorGoesToATruncatedFileAndExtraEnvironmentIsSet) {
  setenv("ZV_CHILD_KEPT", "kept", 1);
  setenv("ZV_CHILD_REPLACED", "old", 1);
  script(dir / "child",
         "echo \"$ZV_CHILD_KEPT $ZV_CHILD_REPLACED $ZV_CHILD_ADDED\" >&2\n"
         "env | grep -c '^ZV_CHILD_REPLACED=' >&2\n");
  const fs::path log = dir / "child.log";
  testing::spit(log, "an older run's much longer output\n");
  SpawnOptions options{.capture_stdout = false,
                       .stderr_file = log,
                       .extra_env = {{"ZV_CHILD_REPLACED", "new"}, {"ZV_CHILD_ADDED", "a=b c"}}};
  auto c = spawn_process(dir / "child", {}, options);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wait().value(), std::optional<int>(0));
  EXPECT_EQ(testing::slurp(log), "kept new a=b c\n1\n");
  // Owner-only, even where an older run left the file wider.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  unsetenv("ZV_CHILD_KEPT");
  unsetenv("ZV_CHILD_REPLACED");

  // A log that cannot be opened only drops the output.
  options.stderr_file = dir / "no-such-folder" / "child.log";
  auto d = spawn_process(dir / "child", {}, options);
  ASSERT_TRUE(d) << d.error().one_line();
  EXPECT_EQ(d->wait().value(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST_F(ChildProcessTest, AChildInheritsNoDescriptorBeyondItsStandardThree) {
  // Descriptors opened without close-on-exec, as Asio opens its sockets: a
  // listening socket and a file.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  testing::spit(dir / "open", "x");
  const int file = ::open((dir / "open").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // ls is exec'd directly, so /proc/self is the child itself; its own
  // reading of the folder adds one descriptor.
  for (const SpawnOptions& options : {SpawnOptions{}, SpawnOptions{.die_with_parent = true},
                                      SpawnOptions{.stderr_file = dir / "err.log"}}) {
    auto c = spawn_process("/bin/ls", {"-l", "/proc/self/fd/"}, options);
    ASSERT_TRUE(c) << c.error().one_line();
    const std::string listing = read_all(*c);
    EXPECT_EQ(c->wait().value(), std::optional<int>(0));
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find((dir / "open").string()), std::string::npos) << listing;
    int entries = 0;
    for (std::size_t at = listing.find(" -> "); at != std::string::npos;
         at = listing.find(" -> ", at + 1))
      ++entries;
    EXPECT_LE(entries, 4) << listing;  // 0, 1, 2 and ls's own folder handle
  }
  ::close(file);
  ::close(listener);
  // A program that cannot be run is still reported through the exec-error
  // pipe, which itself is one of the descriptors above standard error.
  auto missing = spawn_process(dir / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().one_line().find("No such file"), std::string::npos)
      << missing.error().one_line();
}

// Whether the process whose /proc/<pid>/status is `status` ignores SIGPIPE.
std::optional<bool> ignores_sigpipe(const std::string& status) {
  const auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return std::nullopt;
  const auto mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return ((mask >> (SIGPIPE - 1)) & 1) != 0;
}

// A child left to run on without us ignores SIGPIPE (its writes after our
// end fail instead of ending it); every other child has the default,
// whatever this program does with SIGPIPE, and this program's own handling
// is left as it was.
TEST_F(ChildProcessTest, OnlyAChildThatRunsOnAloneIgnoresSigpipe) {
  // Put back however the case ends (a failed assertion returns from the
  // middle of it): the other cases of its batch run in this process.
  struct KeptSigpipe {
    struct sigaction before {};
    bool read = ::sigaction(SIGPIPE, nullptr, &before) == 0;
    ~KeptSigpipe() {
      if (read) ::sigaction(SIGPIPE, &before, nullptr);
    }
  } kept;
  ASSERT_TRUE(kept.read);
  for (const auto ours : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(ours == SIG_IGN ? "this program ignores SIGPIPE" : "SIGPIPE is the default here");
    ASSERT_NE(::signal(SIGPIPE, ours), SIG_ERR);
    struct Case {
      const char* what;
      SpawnOptions options;
      bool ignores;
    };
    const Case cases[] = {
        {"runs on alone", {.die_with_parent = false, .runs_on_alone = true}, true},
        {"tied to us", {.die_with_parent = true}, false},
        {"on its own", {}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // cat is run directly, so /proc/self is the child itself.
      auto child = spawn_process("/bin/cat", {"/proc/self/status"}, c.options);
      ASSERT_TRUE(child) << child.error().one_line();
      const std::string status = read_all(*child);
      EXPECT_EQ(child->wait().value(), std::optional<int>(0));
      EXPECT_EQ(ignores_sigpipe(status), c.ignores) << status;
      struct sigaction now {};
      ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, ours) << "the program's own SIGPIPE changed";
    }
  }
}

TEST_F(ChildProcessTest, AGroupKillEndsWhatTheChildStarted) {
  const fs::path pid_file = dir / "grandchild";
  script(dir / "child", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto c = spawn_process(dir / "child", {}, {.die_with_parent = true, .capture_stdout = false});
  ASSERT_TRUE(c);
  std::string pid;
  for (int i = 0; i < 1000 && pid.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = fs::exists(pid_file) ? testing::slurp(pid_file) : "";
  }
  ASSERT_NE(pid.find('\n'), std::string::npos);
  EXPECT_EQ(c->try_wait().value(), std::nullopt);
  ASSERT_TRUE(c->kill_group(SIGKILL));
  EXPECT_EQ(ended(*c), 128 + SIGKILL);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = testing::process_gone(std::stoi(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A stop requested while a read waits on the child's output (a child that
// said a line and holds its output open) ends the wait with a cancellation;
// the child is left running. Without a stop the output is read to its end.
TEST_F(ChildProcessTest, AStopEndsAReadThatWaitsOnTheOutput) {
  script(dir / "holds", "echo first\nexec sleep 600\n");
  auto c = spawn_process(dir / "holds", {}, {.die_with_parent = true});
  ASSERT_TRUE(c);
  std::stop_source stop;
  char buffer[64];
  auto first = c->read(buffer, stop.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "first\n");
  auto waiting = std::async(std::launch::async, [&] { return c->read(buffer, stop.get_token()); });
  // Stopped while it waits in poll(), not before it begins.
  const auto a_pipe = [](const fs::path& p) { return p.string().starts_with("pipe:"); };
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_reading(a_pipe).has_value(); }));
  stop.request_stop();
  const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(c->try_wait().value(), std::nullopt) << "the stop ended the child";
  ASSERT_TRUE(c->kill_group(SIGKILL));
  ASSERT_TRUE(ended) << "the stop did not end the read";
  const auto read = waiting.get();
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().find<IoError>(), nullptr);
  EXPECT_EQ(read.error().find<IoError>()->code, std::errc::operation_canceled);
  (void)c->wait();

  // A stop requested already refuses at once, with nothing read; a stop
  // never requested reads the output to its end.
  script(dir / "says", "echo one\necho two\n");
  auto d = spawn_process(dir / "says", {});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->read(buffer, stop.get_token()));
  std::stop_source unused;
  std::string out;
  while (true) {
    auto n = d->read(buffer, unused.get_token());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(d->wait().value(), std::optional<int>(0));
}

}  // namespace
}  // namespace zovazizor::platform
