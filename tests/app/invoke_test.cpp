#include "app/invoke.hpp"

#include <gtest/gtest.h>

#include "app/fake_shell.hpp"
#include "app/support_install.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"

namespace zovazizor::app {
namespace {

TEST(Invoke, GetStateAnswersThroughTheReplyAndOtherCallsAreRefused) {
  testing::FakeShell shell;
  Runtime runtime{1, 1};
  testing::TempDir dir;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  Program program(shell, runtime, secrets, {});
  program.manage_state(state::load_state(dir.path(), runtime.executor(), secrets));
  set_support_install(*program.state(), support_install_running(kSupportDownloading));

  struct Case {
    std::string command;
    std::string args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"get_state", "{}", true,
       R"({"signIn":{"state":"signedOut"},"supportInstall":{"message":"Downloading Apple Devices…","state":"running"},"version":"0.1.11"})"},
      {"get_state", "{not json", false, "Zovazedez could not read that request from its window."},
      {"rm -rf", "{}", false, "Zovazedez does not know that window command."},
  };
  for (const auto& c : cases) {
    int replies = 0;
    platform::InvokeReply got;
    invoke_handler(program, c.command, c.args, [&](platform::InvokeReply r) {
      ++replies;
      got = std::move(r);
    });
    EXPECT_EQ(replies, 1) << c.command;
    EXPECT_EQ(got.ok, c.ok) << c.command;
    EXPECT_EQ(got.text, c.text) << c.command;
  }
}

}  // namespace
}  // namespace zovazizor::app
