/*
 * Runs the lan-probe program as two processes over loopback, one serving and one greeting, and
 * checks what they print and how they exit. The server has to come first, because its opening line
 * of JSON carries the port from which the greeting's base address is built. Both sides read the
 * same secret file and name the same udid.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::network::lan_probe_tests {
namespace {

using nlohmann::json;
using testing::Child;

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further newline, end is npos and the count is at least what remains, so substr
    // stops at the end of the text: "{}\n\n{}" gives two values.
    const auto line = text.substr(start, end - start);
    if (!line.empty()) out.push_back(json::parse(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The probe's server against the probe's phone: a greeting, then a replay.
TEST(LanProbe, ServeThenHelloAndAReplay) {
  testing::TempDir tmp;
  const std::string secret_file = (tmp / "secret").string();
  std::ofstream(secret_file) << std::string(64, 'b') << "\n";
  const std::string probe = (testing::bin_dir() / "lan-probe").string();

  Child server({probe, "serve", "--udid", "PHONE-1", "--secret-file", secret_file}, {});
  // Waits for a whole line, since JSON cut short would not parse.
  const std::string first = testing::read_until(
      server.out_fd(), [](const std::string& t) { return t.find('\n') != t.npos; });
  ASSERT_FALSE(first.empty()) << "the server printed nothing";
  const auto port = json::parse(first.substr(0, first.find('\n'))).at("port").get<int>();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> common = {"--base",        base,       "--udid", "PHONE-1",
                                           "--secret-file", secret_file};

  std::vector<std::string> hello = {probe, "hello"};
  hello.insert(hello.end(), common.begin(), common.end());
  auto greeted = Child(hello, {}).finish();
  EXPECT_EQ(greeted.status, 0) << greeted.err;
  auto lines = lines_of(greeted.out);
  ASSERT_EQ(lines.size(), 1u) << greeted.out;
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_TRUE(lines[0]["body"]["zovazizorId"].is_string());
  EXPECT_EQ(greeted.out.find(std::string(64, 'b')), std::string::npos);

  // The same command, now sending twice: 200 then 401 shows that the repeat is refused, not the
  // phone.
  hello.insert(hello.end(), {"--repeat", "2"});
  auto replayed = Child(hello, {}).finish();
  EXPECT_NE(replayed.status, 0);
  lines = lines_of(replayed.out);
  ASSERT_EQ(lines.size(), 2u) << replayed.out;
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["status"], 401);
  EXPECT_EQ(lines[1]["body"]["error"],
            "Tolvo Zovazedez only takes requests from the Tolvo app it installed.");

  // The end of its input tells the server to stop, so this precedes the wait for its exit status.
  server.close_stdin();
  EXPECT_EQ(server.finish().status, 0);
}

}  // namespace
}  // namespace zovazizor::network::lan_probe_tests
