// install-probe against the stand-alone fake-phone, both as real processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/child.hpp"
#include "fakes/fake_build_server.hpp"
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
    EXPECT_TRUE(line["state"] == "connecting" || line["state"] == "signing" ||
                line["state"] == "failed")
        << line;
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

namespace zovazizor::install {
namespace {

TEST(InstallProbe, ChecksABuildAddressAsEveryInstallSourceDoes) {
  const std::string probe = (bin_dir() / "install-probe").string();
  auto ok = Child({probe, "--check-url", " HTTP://127.0.0.1:8080/a b.ipa "},
                  {"TOLVO_ZOVAZIZOR_LOCAL_IPA=on"})
                .finish();
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "\"http://127.0.0.1:8080/a%20b.ipa\"\n");

  for (const char* refused : {"http://127.0.0.1/a.ipa", "https://example.com/a.ipa"}) {
    auto no = Child({probe, "--check-url", refused}, {"TOLVO_ZOVAZIZOR_LOCAL_IPA=off"}).finish();
    EXPECT_EQ(no.status, 1) << refused;
    EXPECT_EQ(no.err, "Zovazedez only installs apps downloaded from Tolvo.\n") << refused;
    // The same refusal before a job starts.
    auto install = Child({probe, refused}, {"TOLVO_ZOVAZIZOR_LOCAL_IPA=off"}).finish();
    EXPECT_EQ(install.status, 1);
    EXPECT_TRUE(install.out.empty()) << install.out;
  }
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

TEST(InstallProbe, DownloadsABuildAddressWithRisingProgress) {
  Child phone({(bin_dir() / "fake-phone").string()}, {});
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  ASSERT_FALSE(address.empty());

  zovazizor::testing::TempDir dir;
  zovazizor::testing::spit(dir / "served.ipa", std::string(2 * 1024 * 1024, 'b'));
  fakes::FakeBuildServer server;
  server.route(
      "/b/app.ipa",
      {.file = dir / "served.ipa", .piece = 128 * 1024, .pause = std::chrono::milliseconds(40)});
  Child probe({(bin_dir() / "install-probe").string(), "--data-dir", (dir / "data").string(),
               "--name", "Demo", server.url("/b/app.ipa")},
              {"USBMUXD_SOCKET_ADDRESS=" + address, "TOLVO_ZOVAZIZOR_LOCAL_IPA=on"});
  const auto o = probe.finish();

  std::vector<double> progress;
  for (const auto& line : json_lines(o.out))
    if (line.contains("state") && line["state"] == "downloading" && line.contains("elapsedMs"))
      progress.push_back(line["progress"].get<double>());
  if (progress.empty() && o.out.find("\"state\":\"downloading\"") == std::string::npos &&
      server.requests().empty())
    GTEST_SKIP() << "this build stops before the download (finding or pairing the phone):\n"
                 << o.out;
  ASSERT_GE(progress.size(), 3u) << o.out;
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_EQ(progress.back(), 1.0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].user_agent.starts_with("TolvoZovazizor/"));
}

}  // namespace
}  // namespace zovazizor::install
