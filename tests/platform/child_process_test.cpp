#include "platform/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/files.hpp"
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
  // An intermediate process starts the tied child and then ends; the child
  // must end too.
  script(dir / "sleeper", "echo $$\nexec sleep 600\n");
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    auto c = spawn_process(dir / "sleeper", {}, {.die_with_parent = true, .capture_stdout = false});
    std::_Exit(c ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The grandchild was re-parented and killed; nothing named "sleep 600"
  // from our group stays. Its own process group makes it findable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool gone = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::system("pgrep -f '^sleep 600$' >/dev/null") != 0) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zovazizor::platform
