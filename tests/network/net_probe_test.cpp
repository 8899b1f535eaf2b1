/*
 * Runs the built net-probe program as a child process and checks its exit status, output and error
 * text. The heartbeat test points it at a simulated web service through a token file and a CA
 * file, then compares what was printed with what the service received. The computer test runs it
 * without any option and checks the shape of the printed status.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes/child.hpp"
#include "fakes/fake_tolvo.hpp"
#include "fakes/temp_dir.hpp"
#include "service/api_client.hpp"

namespace zovazizor::network::net_probe_tests {
namespace {

using nlohmann::json;
using testing::Child;

// One heartbeat from the probe to the simulated web service, in each form.
TEST(NetProbe, HeartbeatPrintsTheServiceInterval) {
  const std::string token(64, 'c');
  fakes::FakeTolvo tolvo{{.user_agent = service::user_agent()}};
  tolvo.accept_token(token);
  tolvo.set_heartbeat_reply(R"({"everyMs":45000})");
  testing::TempDir tmp;
  const std::string token_file = (tmp / "token").string();
  const std::string ca_file = (tmp / "ca.pem").string();
  // The file ends in a line feed that is not part of the token, so the probe has to strip it for
  // the service to accept the token.
  std::ofstream(token_file) << token << "\n";
  std::ofstream(ca_file) << tolvo.ca().root_pem;
  const std::string probe = (testing::bin_dir() / "net-probe").string();
  const std::vector<std::string> base = {probe,          "heartbeat", "--base", tolvo.base(),
                                         "--token-file", token_file,  "--ca",   ca_file};

  auto full = Child(base, {}).finish();
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(json::parse(full.out), json({{"everyMs", 45000}}));

  // Each run starts from a fresh copy of the base arguments, so flags given to one run do not leak
  // into the next.
  auto with = [&](std::initializer_list<std::string> extra) {
    auto argv = base;
    argv.insert(argv.end(), extra);
    return Child(argv, {}).finish();
  };
  auto closing = with({"--short", "--closing"});
  ASSERT_EQ(closing.status, 0) << closing.err;
  const auto sent = tolvo.heartbeats();
  ASSERT_EQ(sent.size(), 2u);
  // ordered_json keeps the order of the text. Plain json sorts its keys, which would make the
  // check below pass for either form.
  const auto short_body = nlohmann::ordered_json::parse(sent[1]);
  EXPECT_EQ(short_body.begin().key(), "apple") << "the short form's keys are sorted";
  EXPECT_EQ(short_body["closing"], true);
  for (const auto& body : sent) EXPECT_EQ(body.find(token), std::string::npos);

  tolvo.set_heartbeat_reply("{}");
  auto none = with({});
  ASSERT_EQ(none.status, 0) << none.err;
  // An answer without an interval is printed as an explicit null and still counts as success.
  EXPECT_EQ(json::parse(none.out), json({{"everyMs", nullptr}}));

  // A success announcing more than 1,000,000 bytes is left unread: an answer
  // without everyMs, not a failure.
  tolvo.fault(fakes::FakeTolvo::kHeartbeat, fakes::HttpReply::head_only(200, 1'000'001), 1);
  auto too_long = with({});
  ASSERT_EQ(too_long.status, 0) << too_long.err;
  EXPECT_EQ(json::parse(too_long.out), json({{"everyMs", nullptr}}));

  tolvo.fault(fakes::FakeTolvo::kHeartbeat, fakes::HttpReply::with_status(404));
  auto refused = with({});
  // A refusal gives status 1 and names its cause on the error stream. Standard output stays empty,
  // so a caller parsing it never mistakes a refusal for an answer.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Refused(404)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

TEST(NetProbe, ComputerWithoutProbing) {
  const std::string probe = (testing::bin_dir() / "net-probe").string();
  auto out = Child({probe, "computer"}, {}).finish();
  ASSERT_EQ(out.status, 0) << out.err;
  const auto status = nlohmann::ordered_json::parse(out.out);
  // The object is const, where operator[] needs the key to exist, so values that were not probed
  // have to be printed as null and not left out.
  EXPECT_EQ(status["internet"], nullptr);
  EXPECT_EQ(status["apple"], nullptr);
  EXPECT_EQ(status["tolvo"], nullptr);
  EXPECT_EQ(status["localNetwork"], nullptr);
  // These depend on the machine running the test, so only their types are checked.
  EXPECT_TRUE(status["vpn"].is_boolean());
  EXPECT_TRUE(status["subnets"].is_array());
  EXPECT_TRUE(status["usb"].contains("muxInterface"));
}

}  // namespace
}  // namespace zovazizor::network::net_probe_tests
