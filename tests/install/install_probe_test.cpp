// install-probe against the stand-alone fake-phone, both as real processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/child.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::install {
namespace {

using zovazizor::testing::bin_dir;
using zovazizor::testing::Child;
using zovazizor::testing::read_until;

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(InstallProbe, PrintsTheJobUpToTheFirstStageNotYetBuilt) {
  Child phone({(bin_dir() / "fake-phone").string()}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  ASSERT_FALSE(address.empty());

  zovazizor::testing::TempDir dir;
  zovazizor::testing::spit(dir / "app.ipa", "PK");
  Child probe({(bin_dir() / "install-probe").string(), "--data-dir", (dir / "data").string(),
               "--name", "Demo", (dir / "app.ipa").string()},
              {"USBMUXD_SOCKET_ADDRESS=" + address});
  const auto o = probe.finish();
  EXPECT_EQ(o.status, 1);

  const auto lines = json_lines(o.out);
  ASSERT_GE(lines.size(), 2u) << o.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_TRUE(line.contains("elapsedMs")) << line;
    EXPECT_TRUE(line["state"] == "connecting" || line["state"] == "failed") << line;
  }
  const auto& changed = lines[lines.size() - 2];
  EXPECT_EQ(changed["state"], "failed");
  EXPECT_TRUE(changed["code"].is_string());
  const auto& job = lines.back();
  EXPECT_EQ(job["state"], "failed");
  const std::string message = job["message"];
  EXPECT_EQ(changed["message"], message);
  // The log goes to standard error too; the message is the last line.
  EXPECT_TRUE(("\n" + o.err).ends_with("\n" + message + "\n")) << o.err;
  EXPECT_EQ(job["appName"], "Demo");
  EXPECT_EQ(job["progress"], 0.0);
  // The job's work folder is gone with it.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "work" / job["id"].get<std::string>()));
}

}  // namespace
}  // namespace zovazizor::install
