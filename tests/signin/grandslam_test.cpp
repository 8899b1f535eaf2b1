/*
 * Sends requests to a fake GrandSlam server and checks what goes out, how refusals are retried,
 * and how answers become a dictionary or an error chain. The fixture ties together an io context,
 * a clock that jumps over waits and the fake server. A test queues replies, builds a client with
 * make, sends, and then reads the posted bodies and the recorded waits. Those records grow during
 * a test, so loops compare against a count taken before the send or clear them. The tables for
 * headers, pauses, statuses and property-list getters need no connection.
 */
#include "signin/grandslam.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "signin/plist_getters.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using fakes::co_run;
using fakes::FakeGrandSlam;
using fakes::HttpReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// The fixture hands the same two values to the fake server, so a change here alters what is sent
// and what the fake is given together.
const AnisetteClientInfo kInfo{
    "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>",
    "akd/1.0 CFNetwork/808.1.4"};

// DEBUG_SENSITIVE changed for one scope.
class SensitiveEnv {
 public:
  // A null value removes the variable, while "" leaves it set but empty; the tests below need
  // both, since an empty value still counts as debugging.
  explicit SensitiveEnv(const char* value) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv or unsetenv has run.
    if (const char* old = std::getenv("DEBUG_SENSITIVE")) old_ = old;
    if (value)
      ::setenv("DEBUG_SENSITIVE", value, 1);
    else
      ::unsetenv("DEBUG_SENSITIVE");
  }
  // Puts back the earlier state, including the variable not being set at all. Two of these in one
  // scope unwind correctly, as the later one is destroyed first.
  ~SensitiveEnv() {
    if (old_)
      ::setenv("DEBUG_SENSITIVE", old_->c_str(), 1);
    else
      ::unsetenv("DEBUG_SENSITIVE");
  }

 private:
  // Empty when the variable was not set, which differs from its being set to an empty string.
  std::optional<std::string> old_;
};

// Gathers the text of the nodes in the order walk visits them; returning true from the callback
// keeps the walk going.
std::vector<std::string> texts(const ErrorChain& e) {
  std::vector<std::string> out;
  e.walk([&](const ErrorNode& n) {
    out.push_back(n.text());
    return true;
  });
  return out;
}

TEST(GrandSlamHeaders, BaseHeadersInOrder) {
  auto plist_form = grandslam_base_headers(kInfo);
  ASSERT_TRUE(plist_form);
  EXPECT_THAT(
      plist_form->items(),
      ElementsAre(Pair("Content-Type", "text/x-xml-plist"), Pair("Accept", "text/x-xml-plist"),
                  Pair("X-Mme-Client-Info", kInfo.client_info),
                  Pair("User-Agent", kInfo.user_agent), Pair("X-Xcode-Version", "27.0 (27A5218g)"),
                  Pair("X-Apple-App-Info", "com.apple.gs.xcode.auth"),
                  Pair("Connection", "close")));
  // The JSON form changes both Content-Type and Accept. The count stays at 7, so the values are
  // swapped in place and no header is added.
  auto json_form = grandslam_base_headers(kInfo, true);
  ASSERT_TRUE(json_form);
  EXPECT_EQ(*json_form->get("Content-Type"), "application/json");
  EXPECT_EQ(*json_form->get("Accept"), "application/json");
  EXPECT_EQ(json_form->size(), 7u);
}

// A clock whose waits end at once, moving its time to their end, and which
// remembers each wait's length.
class JumpingClock final : public Clock {
 public:
  // System time is the start plus the steady time gone by, so after a 42-second wait it reads
  // 00:00:42. Retry-After dates are therefore judged against a clock that moves with the waits.
  SystemTime system_now() const override { return start_ + (steady_ - SteadyTime{}); }
  SteadyTime steady_now() const override { return steady_; }
  BootTime boot_now() const override { return BootTime(steady_.time_since_epoch()); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    // A deadline that is not ahead leaves no entry in waits and does not move the clock back.
    if (deadline > steady_) {
      // The cast cuts to whole seconds, so a wait of 1.5 s would be recorded as 1.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - steady_));
      steady_ = deadline;
    }
    // Makes this function a coroutine; it finishes without waiting on a timer, so a test with
    // minutes of back-off runs at once.
    co_return;
  }
  std::vector<std::chrono::seconds> waits;

 private:
  // 2026-01-01T00:00:00Z
  SystemTime start_ = std::chrono::system_clock::from_time_t(1767225600);
  // Starts at the steady epoch, so that system_now begins exactly at start_.
  SteadyTime steady_{};
};

TEST(GrandSlamRetryAfter, SecondsOrADate) {
  using std::chrono::seconds;
  // 2026-01-01T00:00:00Z
  const auto now = std::chrono::system_clock::from_time_t(1767225600);
  // A plain number is capped at a day, so 99999999999 gives 86400, but a date is not: 2263 is
  // 86562 days ahead, and 86562 * 86400 = 7478956800. A date already past gives 0, whereas text
  // that cannot be read gives no value, which leaves the pause to the caller's back-off.
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"7", seconds(7)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"99999999999", seconds(86400)},
      // Leading zeros say nothing; past a day is as good as a day.
      {"0000005", seconds(5)},
      {" 000000000000000000000000120", seconds(120)},
      {"0000000", seconds(0)},
      {"0000086400", seconds(86400)},
      {"0000086401", seconds(86400)},
      {"999999999999999999999999999999", seconds(86400)},
      {"Thu, 01 Jan 2026 00:01:00 GMT", seconds(60)},
      {"Wed, 31 Dec 2025 23:59:00 GMT", seconds(0)},
      {"Thu, 31 Feb 2026 00:00:00 GMT", std::nullopt},
      {"Thu, 01 Jax 2026 00:00:00 GMT", std::nullopt},
      {"Thursday, 01-Jan-26 00:00:00 GMT", std::nullopt},
      // Dates the system clock's nanoseconds cannot hold.
      {"Sat, 01 Jan 1600 00:00:00 GMT", seconds(0)},
      {"Fri, 01 Jan 1677 00:00:00 GMT", seconds(0)},
      {"Thu, 01 Jan 2263 00:00:00 GMT", seconds(7478956800)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(251635075199)},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, pause] : cases) EXPECT_EQ(retry_after_pause(text, now), pause) << text;
}

class GrandSlamTest : public ::testing::Test {
 protected:
  // Options a test passes are kept, apart from the two set here. The result points at the
  // fixture's clock and must not outlive it; a test may point it at another clock afterwards.
  GrandSlam make(AnisetteClientInfo info = kInfo, http::ClientOptions options = {}) {
    // The fake server's certificate comes from this test CA, so the client needs its root to
    // complete the TLS handshake.
    options.extra_ca_pem = fakes::TestCa::shared().root_pem;
    options.title_case_headers = true;
    auto client = http::Client::create(io.get_executor(), options);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(client);
    GrandSlam gs(std::move(*client), std::move(info));
    gs.clock = &clock;
    return gs;
  }
  // Sends to the fake's service address and runs io until the answer is there. With no value for
  // retries, a 429 fails like other error statuses, as the status table below shows.
  Result<plist::Dict> send(const GrandSlam& gs, plist::Dict body,
                           std::optional<http::Headers> extra = std::nullopt,
                           std::optional<std::uint32_t> retries = std::nullopt) {
    return co_run(io, send_grandslam_request(gs, fake.gs_service_url(), std::move(body),
                                             std::move(extra), retries));
  }

  asio::io_context io;
  JumpingClock clock;
  FakeGrandSlam fake{fakes::TestCa::shared(), {kInfo.client_info, kInfo.user_agent}};
};

TEST_F(GrandSlamTest, PostsThePropertyListWithTheFixedHeadersAndGivesTheResponse) {
  // send gives back the dictionary found under "Response", so the test reads "sp" directly from
  // the result.
  fake.push_response(plist::Dict{{"Status", plist::Dict{{"ec", 0}}}, {"sp", "s2k"}});
  GrandSlam gs = make();
  plist::Dict body{{"Header", plist::Dict{{"Version", "1.0.1"}}},
                   {"Request", plist::Dict{{"o", "init"}, {"u", "user@example.com"}}}};
  http::Headers extra;
  ASSERT_TRUE(extra.set("X-Apple-I-MD", "otp"));
  // Same name in another case: replaces the base header, never doubles it.
  ASSERT_TRUE(extra.set("x-mme-client-info", kInfo.client_info));
  auto r = send(gs, body, extra);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->get_string("sp") ? *r->get_string("sp") : "", "s2k");
  EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
  ASSERT_EQ(fake.posted().size(), 1u);
  EXPECT_EQ(fake.posted()[0], body);

  // On the wire: Host, then the base headers in order (title case, the
  // replaced one in its original place), then the extra one.
  auto ex = fake.http().exchanges().at(0);
  // The names are taken as they went over the wire. Title casing turns X-Apple-I-MD into
  // X-Apple-I-Md, and x-mme-client-info appears once, as X-Mme-Client-Info in its base position.
  std::vector<std::string> names;
  for (const auto& [k, v] : ex.fields) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("Host", "Content-Type", "Accept", "X-Mme-Client-Info",
                                 "User-Agent", "X-Xcode-Version", "X-Apple-App-Info", "Connection",
                                 "X-Apple-I-Md", "Content-Length"));
  // Compares the bytes as well as the parsed dictionary above, so the body must be exactly what
  // plist::to_xml writes.
  EXPECT_EQ(ex.body, plist::to_xml(plist::Value(body)).value());
}

TEST_F(GrandSlamTest, RetriesOn429UpToTheAllowance) {
  log::Capture logs;
  // Eleven refusals: one for the first request and one for each of the 10 retries, so the last
  // finds no allowance left.
  for (int i = 0; i < 11; ++i) fake.push(HttpReply::with_status(429, "slow down"));
  GrandSlam gs = make();
  auto r = send(gs, {}, std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Received 429 Too Many Requests, no retries left");
  EXPECT_EQ(fake.posted().size(), 11u);
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines())
    if (line.find("Received 429") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 10u);
  // The number in the warning counts the retry about to be made: the first warning says 10 left
  // and the last says 1.
  for (int i = 0; i < 10; ++i)
    EXPECT_THAT(warnings[i],
                HasSubstr("retrying request (" + std::to_string(10 - i) + " retries left)"));
  // Never at once: a pause of seconds before each, doubling up to 16 s.
  using std::chrono::seconds;
  // These pauses add up to 15 + 6 * 16 = 111 seconds, which stays within the 120 seconds that the
  // Retry-After tests below show as the most one request waits.
  EXPECT_THAT(clock.waits,
              ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(16),
                          seconds(16), seconds(16), seconds(16), seconds(16)));
}

// Apple's Retry-After sets the pause; one that asks for more than the
// request may still wait ends it with the 429 and nothing more is sent.
TEST_F(GrandSlamTest, A429WaitsWhatItsRetryAfterAsks) {
  using std::chrono::seconds;
  struct Case {
    std::string retry_after;
    std::vector<seconds> waits;
    std::size_t posts;
    bool answered;
  };
  // A value that cannot be read, such as "soon", falls back to the first back-off step of 1
  // second. "121" is one second over the budget of 120, so there is no wait and just the one post.
  const Case cases[] = {
      // 2026-01-01T00:00:42Z, 42 s after the clock's start (the first case:
      // the clock moves on with each).
      {"Thu, 01 Jan 2026 00:00:42 GMT", {seconds(42)}, 2, true},
      {"7", {seconds(7)}, 2, true},
      {"soon", {seconds(1)}, 2, true},
      {"121", {}, 1, false},
  };
  for (const auto& c : cases) {
    // The fixture's clock keeps its record from case to case, so it is emptied before each.
    clock.waits.clear();
    const auto before = fake.posted().size();
    fake.push(HttpReply::with_status(429, "slow down", {{"Retry-After", c.retry_after}}));
    // Queued just where it will be fetched; a success left over from a refused case would answer
    // the next case's request.
    if (c.answered) fake.push_response(plist::Dict{{"n", 2}});
    GrandSlam gs = make();
    auto r = send(gs, {}, std::nullopt, 10);
    EXPECT_EQ(r.has_value(), c.answered) << c.retry_after;
    if (!r) {
      EXPECT_THAT(r.error().text(), HasSubstr("Received 429 Too Many Requests"));
    }
    EXPECT_EQ(clock.waits, c.waits) << c.retry_after;
    EXPECT_EQ(fake.posted().size(), before + c.posts) << c.retry_after;
  }
}

// This computer's clock may be minutes off the server's. A Retry-After date
// is read against the answer's Date where it has one; without, against the
// local clock, which never cuts the back-off's own step short (a fast clock
// sees every date as past) nor stretches a pause past what the wait budget
// has left (a slow clock sees it minutes ahead).
TEST_F(GrandSlamTest, ARetryAfterDateHoldsAgainstAClockThatIsOff) {
  using std::chrono::seconds;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The local clock starts at 2026-01-01T00:00:00Z; a fast one has the
  // server 5 minutes behind, a slow one 10 minutes ahead.
  const std::string behind = "Wed, 31 Dec 2025 23:55:00 GMT";
  // Half a minute after the server's own time, so a pause of 30 seconds shows that the two server
  // times were compared with each other.
  const std::string behind_30 = "Wed, 31 Dec 2025 23:55:30 GMT";
  const std::string ahead = "Thu, 01 Jan 2026 00:10:00 GMT";
  const std::string ahead_30 = "Thu, 01 Jan 2026 00:10:30 GMT";
  const std::string y1600 = "Sat, 01 Jan 1600 00:00:00 GMT";
  const std::string y1677 = "Fri, 01 Jan 1677 00:00:00 GMT";
  // Thirty seconds after y1677, as y2263_30 is after y2263. A system clock counting nanoseconds in
  // 64 bits holds neither pair, yet the difference must still come out as 30.
  const std::string y1677_30 = "Fri, 01 Jan 1677 00:00:30 GMT";
  const std::string y2263 = "Thu, 01 Jan 2263 00:00:00 GMT";
  const std::string y2263_30 = "Thu, 01 Jan 2263 00:00:30 GMT";
  const std::string y9999 = "Fri, 31 Dec 9999 23:59:59 GMT";
  struct Case {
    const char* name;
    // The header fields of the refusals, in the order they are sent; an empty entry is a 429 with
    // no Retry-After and no Date.
    std::vector<Fields> refusals;  // one 429 each
    bool answered;                 // else the last 429 stands
    std::vector<seconds> waits;
  };
  // Without a Date, 00:10:30 looks 630 seconds ahead and is cut to the 120 left, or to 20 after a
  // wait of 100. With a Date the difference is believed, so 00:13:00 against 00:10:00 asks for 180
  // and ends the request. The back-off's step is the lower bound: a third refusal asking for 1
  // second still waits 4. After 119 seconds one is left, less than the second step of 2, so that
  // request ends as well.
  const Case cases[] = {
      {"fast, no Date",
       {{{"Retry-After", behind_30}}, {{"Retry-After", behind_30}}, {{"Retry-After", behind_30}}},
       true,
       {seconds(1), seconds(2), seconds(4)}},
      {"fast, with Date", {{{"Date", behind}, {"Retry-After", behind_30}}}, true, {seconds(30)}},
      {"slow, no Date", {{{"Retry-After", ahead_30}}}, true, {seconds(120)}},
      {"slow, no Date, after a wait",
       {{{"Retry-After", "100"}}, {{"Retry-After", ahead_30}}},
       true,
       {seconds(100), seconds(20)}},
      {"slow, with Date", {{{"Date", ahead}, {"Retry-After", ahead_30}}}, true, {seconds(30)}},
      {"a Date shows more than the budget",
       {{{"Date", ahead}, {"Retry-After", "Thu, 01 Jan 2026 00:13:00 GMT"}}},
       false,
       {}},
      {"seconds shorter than the step",
       {{}, {}, {{"Retry-After", "1"}}},
       true,
       {seconds(1), seconds(2), seconds(4)}},
      {"the step is more than is left",
       {{{"Retry-After", "119"}}, {{"Retry-After", behind_30}}},
       false,
       {seconds(119)}},
      // Dates beyond what the system clock holds (1678 to 2262), read
      // against the local clock: long past is the back-off's step, far
      // ahead waits what is left.
      {"1600, no Date", {{{"Retry-After", y1600}}}, true, {seconds(1)}},
      {"1677, no Date", {{{"Retry-After", y1677}}}, true, {seconds(1)}},
      {"2263, no Date", {{{"Retry-After", y2263}}}, true, {seconds(120)}},
      {"9999, no Date", {{{"Retry-After", y9999}}}, true, {seconds(120)}},
      // Read against the server's Date: long past is the step, far ahead of
      // it ends the wait.
      {"1600, with Date", {{{"Date", behind}, {"Retry-After", y1600}}}, true, {seconds(1)}},
      {"9999, with Date", {{{"Date", behind}, {"Retry-After", y9999}}}, false, {}},
      {"a Date in 1600", {{{"Date", y1600}, {"Retry-After", behind_30}}}, false, {}},
      {"a Date in 1677", {{{"Date", y1677}, {"Retry-After", y1677_30}}}, true, {seconds(30)}},
      {"a Date in 2263", {{{"Date", y2263}, {"Retry-After", y2263_30}}}, true, {seconds(30)}},
      {"a Date in 9999", {{{"Date", y9999}, {"Retry-After", ahead_30}}}, true, {seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, because the dates are fixed and need the local time to start at
    // 00:00:00. It is declared before gs, which points to it, and so outlives it.
    JumpingClock local;
    const auto before = fake.posted().size();
    for (const auto& fields : c.refusals)
      fake.push(HttpReply::with_status(429, "slow down", fields));
    if (c.answered) fake.push_response(plist::Dict{{"n", 2}});
    GrandSlam gs = make();
    // Replaces the fixture's clock that make had set; the waits are then read from local.
    gs.clock = &local;
    auto r = send(gs, {}, std::nullopt, 10);
    EXPECT_EQ(r.has_value(), c.answered);
    if (!r) {
      EXPECT_THAT(r.error().text(), HasSubstr("Received 429 Too Many Requests"));
    }
    EXPECT_EQ(local.waits, c.waits);
    // One post for each refusal and one more for the success: "fast, no Date" has 3 + 1 = 4, and
    // "the step is more than is left" has 2 + 0.
    EXPECT_EQ(fake.posted().size(), before + c.refusals.size() + (c.answered ? 1 : 0));
  }
}

// Gives an answer whose status arrives but whose long body is cut off part-way, so reading the
// body to its end fails.
HttpReply broken_off(int status) {
  return HttpReply{
      .action = HttpReply::Action::DropMidBody, .status = status, .body = std::string(200000, 'x')};
}

// Also when the 429's body breaks off: the status decides before the body.
TEST_F(GrandSlamTest, A429ThenASuccessGivesTheSecondAnswer) {
  // If the body were read before the status was judged, the second form would fail as a read error
  // instead of being retried.
  for (const HttpReply& slow_down : {HttpReply::with_status(429), broken_off(429)}) {
    const auto before = fake.posted().size();
    fake.push(slow_down);
    fake.push_response(plist::Dict{{"n", 2}});
    GrandSlam gs = make();
    auto r = send(gs, {}, std::nullopt, 10);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->get_int("n"), 2);
    EXPECT_EQ(fake.posted().size(), before + 2);
  }
}

TEST_F(GrandSlamTest, ErrorStatusesFailWithTheStatusInTheChain) {
  // One reply is queued per case, even where 10 retries are allowed, so a retry on 500, 400 or 503
  // would find no answer waiting.
  struct Case {
    int status;
    std::optional<std::uint32_t> retries;
    bool body_broken_off = false;  // the status still decides
  };
  // The 429 has no allowance here and so fails with the general error text, not with the "no
  // retries left" one.
  for (auto k : {Case{429, std::nullopt}, Case{500, 10}, Case{400, 10}, Case{599, std::nullopt},
                 Case{503, 10, true}}) {
    if (k.body_broken_off)
      fake.push(broken_off(k.status));
    else
      fake.push_response(plist::Dict{{"x", 1}}, k.status);
    GrandSlam gs = make();
    auto r = send(gs, {}, std::nullopt, k.retries);
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error().text(), "Received error response from grandslam");
    // The top text is the same for these statuses; the number itself has to be dug out of the
    // HttpError further down the chain.
    const HttpError* h = r.error().find<HttpError>();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->is_status());
    EXPECT_EQ(h->status, k.status);
  }
}

// An answer whose status is fine but whose body breaks off fails as a body
// that could not be read.
TEST_F(GrandSlamTest, ABodyThatBreaksOffIsAReadFailure) {
  // Unlike the broken-off 429 and 503, a 200 says nothing is wrong, so the body is needed and its
  // loss becomes the error.
  fake.push(broken_off(200));
  GrandSlam gs = make();
  auto r = send(gs, {}, std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to read grandslam response as text");
}

// Apple's answers are read like other outside property lists: a repeated
// key keeps its last value rather than failing the whole sign-in.
TEST_F(GrandSlamTest, ARepeatedKeyInAnAnswerKeepsItsLastValue) {
  // Written out as raw XML so that the key sp stands in the answer twice, first as s2k and then as
  // s2k_fo.
  fake.push(HttpReply::ok(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Response</key>"
      "<dict><key>sp</key><string>s2k</string><key>sp</key><string>s2k_fo</string></dict>"
      "</dict></plist>"));
  GrandSlam gs = make();
  auto r = send(gs, {});
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r->get_string("sp"), "s2k_fo");
}

TEST_F(GrandSlamTest, UnreadableAnswersKeepApplesTextHiddenUnlessDebugging) {
  fake.push(HttpReply::ok("<html>secret-token</html>"));
  GrandSlam gs = make();
  auto r = send(gs, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to parse grandslam response plist");
  EXPECT_NE(r.error().find<PlistError>(), nullptr);
  {
    // The variable counts when the text is made, not when the error arose: the same r hides the
    // answer here and shows it in the next block. The hidden form names the variable that would
    // reveal it.
    SensitiveEnv env(nullptr);
    EXPECT_THAT(r.error().full_text(), Not(HasSubstr("secret-token")));
    EXPECT_THAT(r.error().full_text(), HasSubstr("DEBUG_SENSITIVE"));
  }
  {
    // Set but empty is enough to show the answer's text.
    SensitiveEnv env("");
    EXPECT_THAT(r.error().full_text(), HasSubstr("secret-token"));
  }
}

TEST_F(GrandSlamTest, AnswerWithoutAResponseDictionaryFails) {
  fake.push(
      HttpReply::ok(plist::to_xml(plist::Value(plist::Dict{{"Response", "a string"}})).value()));
  fake.push(HttpReply::ok(plist::to_xml(plist::Value(plist::Dict{{"Other", 1}})).value()));
  GrandSlam gs = make();
  // The replies come back in the order they were queued: first a "Response" that is a string, then
  // an answer without that key. Both give the same error, and the attached text tells them apart.
  for (int i = 0; i < 2; ++i) {
    auto r = send(gs, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "grandslam response missing 'Response'");
    SensitiveEnv env("1");
    EXPECT_THAT(r.error().full_text(), HasSubstr(i == 0 ? "a string" : "Other"));
  }
}

TEST_F(GrandSlamTest, TransportFailuresAreSendFailures) {
  // The client keeps its own timeout, since make gives the jumping clock to the GrandSlam alone.
  // The value is short because the stalled server does not reply.
  GrandSlam gs = make(kInfo, {.request_timeout = 300ms});
  fakes::FakeHttpServer stalled([](const fakes::HttpExchange&) { return HttpReply::stall(); });
  // Calls the request function directly, because the fixture's send goes to the fake GrandSlam and
  // not to this server.
  auto r = co_run(io, send_grandslam_request(gs, stalled.url("/"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to send grandslam request");
  ASSERT_NE(r.error().find<HttpError>(), nullptr);
  EXPECT_TRUE(r.error().find<HttpError>()->is_timeout());

  fakes::FakeHttpServer dropping([](const fakes::HttpExchange&) { return HttpReply::drop(); });
  auto r2 = co_run(io, send_grandslam_request(gs, dropping.url("/"), {}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "Failed to send grandslam request");
}

TEST_F(GrandSlamTest, ABadClientInfoStopsEveryBuilderBeforeSending) {
  // A line break inside a header value would begin another header line, so building the headers
  // has to fail on it.
  GrandSlam gs = make({kInfo.client_info, "akd/1.0\r\nX-Evil: 1"});
  EXPECT_FALSE(grandslam_get(gs, fake.url("/")));
  EXPECT_FALSE(grandslam_post(gs, fake.url("/")));
  EXPECT_FALSE(grandslam_patch(gs, fake.url("/")));
  auto r = send(gs, {});
  ASSERT_FALSE(r);
  // No connection was even opened: the headers are built, and refused, before the client contacts
  // the server.
  EXPECT_EQ(fake.http().connections(), 0);
}

TEST_F(GrandSlamTest, BuildersCarryTheBaseHeaders) {
  GrandSlam gs = make();
  auto get = grandslam_get(gs, fake.url("/grandslam/GsService2/lookup"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->headers, *grandslam_base_headers(kInfo));
  // A builder just prepares the request, so an address that cannot be reached does no harm, and it
  // must come back unchanged.
  auto patch = grandslam_patch(gs, "https://example.invalid/x");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->method, "PATCH");
  EXPECT_EQ(patch->url, "https://example.invalid/x");
}

TEST(GrandSlamStatus, Table) {
  struct Case {
    const char* name;
    plist::Dict answer;
    // No value means that the check must succeed and hand back the answer.
    std::optional<std::pair<std::int64_t, std::string>> error;
  };
  // The fields are looked up in Status when that is a dictionary, otherwise in the answer itself.
  // An ec of "-1" is a string and not an integer, so it does not count as an error, and a missing
  // em becomes "Unknown error".
  std::vector<Case> cases = {
      {"ec 0 in Status", {{"Status", plist::Dict{{"ec", 0}, {"em", "fine"}}}}, std::nullopt},
      {"no Status and no ec", {{"sp", "s2k"}}, std::nullopt},
      {"ec not an integer", {{"Status", plist::Dict{{"ec", "-1"}}}}, std::nullopt},
      {"ec without em", {{"Status", plist::Dict{{"ec", -20101}}}}, {{-20101, "Unknown error"}}},
      {"ec and em",
       {{"Status", plist::Dict{{"ec", -22406},
                               {"em", "Your Apple ID or password was entered incorrectly."}}}},
       {{-22406, "Your Apple ID or password was entered incorrectly."}}},
      {"fields on the answer itself", {{"ec", 5}, {"em", "x"}}, {{5, "x"}}},
      {"Status not a dictionary: read the answer",
       {{"Status", "bad"}, {"ec", 7}},
       {{7, "Unknown error"}}},
  };
  for (auto& k : cases) {
    auto r = check_grandslam_status(k.answer);
    if (!k.error) {
      ASSERT_TRUE(r) << k.name;
      // On success the whole answer is returned, Status included, so a caller can go on with the
      // same dictionary.
      EXPECT_EQ(*r, k.answer) << k.name;
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    const SideloadError* s = r.error().find<SideloadError>();
    ASSERT_NE(s, nullptr) << k.name;
    auto* auth = s->get<SideloadError::AuthWithMessage>();
    ASSERT_NE(auth, nullptr) << k.name;
    EXPECT_EQ(auth->code, k.error->first) << k.name;
    EXPECT_EQ(auth->message, k.error->second) << k.name;
    // This error carries no attachment, unlike the URL-bag and getter errors below, which bring
    // the property list along.
    EXPECT_TRUE(r.error().root().attachments().empty()) << k.name;
  }
}

TEST(GrandSlamUrlBag, MissingKeyNamesTheKey) {
  plist::Dict bag{{"gsService", "https://gs.example/grandslam/GsService2"}, {"number", 3}};
  EXPECT_EQ(url_bag_endpoint(bag, "gsService").value(), "https://gs.example/grandslam/GsService2");
  // "validateCode" is absent and "number" holds the integer 3; a value of the wrong type is
  // reported in the same words as a missing key.
  for (const char* key : {"validateCode", "number"}) {
    auto r = url_bag_endpoint(bag, key);
    ASSERT_FALSE(r);
    EXPECT_THAT(texts(r.error()),
                ElementsAre("Unable to find key in URL bag",
                            std::string("Plist missing string for key '") + key + "'"));
    // The bag is attached to the error and becomes readable in full_text while the variable is
    // set.
    SensitiveEnv env("");
    EXPECT_THAT(r.error().full_text(), HasSubstr("gs.example"));
  }
}

TEST(PlistGetters, EachTypeAndItsError) {
  // "big" is 2^63 = 9223372036854775808, one more than a signed 64-bit integer can hold, so the
  // signed getter must refuse it and not wrap it to a negative number.
  plist::Dict d{{"s", "text"},
                {"i", -5},
                {"big", plist::Value(std::uint64_t{1} << 63)},
                {"d", plist::Data{1, 2}},
                {"dict", plist::Dict{{"k", 1}}}};
  EXPECT_EQ(plist_get_str(d, "s").value(), "text");
  EXPECT_EQ(plist_get_string(d, "s").value(), "text");
  EXPECT_EQ(plist_get_signed_integer(d, "i").value(), -5);
  auto data = plist_get_data(d, "d").value();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(plist_get_dict(d, "dict").value()->get_int("k"), 1);

  struct Case {
    Status result;
    const char* text;
  };
  // The getters return different types; this keeps just the error, so that one table can hold them
  // all. An unexpected success becomes an empty Status, which the ASSERT_FALSE below reports.
  auto as_status = [](auto r) -> Status {
    if (r) return {};
    return fail(r.error());
  };
  std::vector<Case> cases = {
      {as_status(plist_get_str(d, "i")), "Plist missing string for key 'i'"},
      {as_status(plist_get_string(d, "absent")), "Plist missing string for key 'absent'"},
      {as_status(plist_get_signed_integer(d, "s")), "Plist missing signed integer for key 's'"},
      {as_status(plist_get_signed_integer(d, "big")), "Plist missing signed integer for key 'big'"},
      {as_status(plist_get_data(d, "s")), "Plist missing data for key 's'"},
      {as_status(plist_get_dict(d, "d")), "Plist missing dictionary for key 'd'"},
  };
  for (auto& k : cases) {
    ASSERT_FALSE(k.result) << k.text;
    EXPECT_EQ(k.result.error().text(), k.text);
    SensitiveEnv hidden(nullptr);
    // The closing quote in the pattern matters: it looks for the value "text" of key s as printed
    // from the attached dictionary, which is there whichever key was asked for.
    EXPECT_THAT(k.result.error().full_text(), Not(HasSubstr("text\"")));
    // Takes over from hidden in the same scope. It is destroyed first and removes the variable
    // again, and then hidden restores what was there before the loop body.
    SensitiveEnv shown("1");
    EXPECT_THAT(k.result.error().full_text(), HasSubstr("\"text\""));
  }
}

}  // namespace
}  // namespace zovazizor::signin
