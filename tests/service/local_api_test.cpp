#include "service/local_api.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "fakes/co_run.hpp"
#include "fakes/endless_request.hpp"
#include "fakes/eventually.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/in_child.hpp"
#include "fakes/netns.hpp"
#include "fakes/reading_thread.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/link_store.hpp"
#include "service/updater.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/json_files.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"

namespace zovazizor::service::api::local_api_tests {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSite = "tolvo.test";
const std::string kOrigin = "https://tolvo.test";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;      // the server closed the connection after it
  bool reset = false;       // ...by a reset rather than in order
  bool sent_whole = false;  // the whole request went out
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return true;
    return false;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
    state->hooks.with([&](state::StateHooks& h) {
      // The run's pool, as the program hands the runtime's over.
      h.blocking_pool = &pool;
      h.run_install_job = [this](std::string id, std::shared_ptr<state::AppState>,
                                 install::InstallRequest request) -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        started.emplace_back(std::move(id), std::move(request));
        co_return;
      };
    });
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    LocalApiOptions options{
        .port = 0, .site_host = kSite, .on_listening = [&listening](std::uint16_t p) {
          listening.set_value(p);
        }};
    asio::co_spawn(io, serve_local_api(state, options), asio::detached);
    thread = std::thread([this] { io.run(); });
    ASSERT_EQ(bound.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    port = bound.get();
    host = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    io.stop();
    thread.join();
    // As quit does: the run's pool ends before the runtime it completes into.
    pool.stop();
    pool.join();
  }

  // One request on a fresh connection, headers exactly as given.
  Answer send(std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    std::string wire = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) wire += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST")
      wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    wire += "\r\n" + body;
    return exchange(wire);
  }
  Answer exchange(const std::string& wire) {
    boost::asio::io_context client;
    beast::tcp_stream stream(client);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // The server may answer and close before it has read everything.
    beast::error_code write_error;
    boost::asio::write(stream, boost::asio::buffer(wire), write_error);
    beast::flat_buffer buffer;
    Answer a;
    a.sent_whole = !write_error;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) {
      a.closed = true;
      a.reset = ec == boost::asio::error::connection_reset;
      return a;
    }
    const auto& res = parser.get();
    a.status = res.result_int();
    for (const auto& f : res) a.headers.emplace_back(f.name_string(), f.value());
    a.body = res.body();
    // An answer that says it ends the connection must be followed by the
    // end of the connection (a kept one would leave this read waiting).
    if (!res.keep_alive()) {
      char one;
      stream.socket().read_some(boost::asio::buffer(&one, 1), ec);
      a.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
      a.reset = ec == boost::asio::error::connection_reset;
    }
    return a;
  }
  std::vector<std::pair<std::string, std::string>> allowed(
      std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", host}, {"Origin", kOrigin}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }
  Answer post(std::string target, std::string body, std::string type = "application/json") {
    return send("POST", target, allowed({{"Content-Type", type}}), std::move(body));
  }
  void sign_in() {
    state::set_sign_in_status(
        *state, state::new_sign_in_status("signedIn", "me@example.com", std::nullopt));
  }
  std::vector<std::pair<std::string, install::InstallRequest>> jobs_started() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::string ipa_url() const {
    return "https://api." + std::string(state::kTolvoSiteHost) + "/b/a.ipa";
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<testing::HeldSecretStore> secrets = std::make_shared<testing::HeldSecretStore>();
  ManualClock clock;
  std::shared_ptr<state::AppState> state;
  std::thread thread;
  std::uint16_t port = 0;
  std::string host;
  std::mutex mutex;
  std::vector<std::pair<std::string, install::InstallRequest>> started;
};

void expect_common(const Answer& a) {
  EXPECT_EQ(a.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(a.header("vary"), "Origin");
  EXPECT_EQ(a.header("cache-control"), "no-store");
}

TEST_F(LocalApiTest, TheGuardRefusesEveryOtherOriginAndHost) {
  const std::string p = std::to_string(port);
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {std::nullopt, host},
      {kOrigin + "/", host},
      {kOrigin + ":443", host},
      {"https://TOLVO.TEST", host},
      {"http://tolvo.test", host},
      {"null", host},
      {"https://tolvo.test.evil.test", host},
      {"https://eviltolvo.test", host},
      {"https://tolvo.\ttest", host},
      {"https://www.tolvo.test.", host},
      {kOrigin, std::nullopt},
      {kOrigin, "127.0.0.1"},
      {kOrigin, "[::1]:" + p},
      {kOrigin, "LOCALHOST:" + p},
      {kOrigin, "evil.test:" + p},
      {kOrigin, "127.0.0.1:" + p + "0"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.host) h.emplace_back("Host", *c.host);
    if (c.origin) h.emplace_back("Origin", *c.origin);
    for (const char* method : {"GET", "OPTIONS"}) {
      Answer a = send(method, "/status", h);
      SCOPED_TRACE(std::string(method) + " origin=" + c.origin.value_or("-") +
                   " host=" + c.host.value_or("-"));
      EXPECT_EQ(a.status, 403u);
      EXPECT_EQ(a.body, R"({"error":"Only tolvo.test may talk to Tolvo Zovazedez."})");
      EXPECT_EQ(a.header("content-type"), "application/json");
      EXPECT_FALSE(a.has("access-control-allow-origin"));
      EXPECT_FALSE(a.has("vary"));
      EXPECT_TRUE(a.closed);
    }
  }
  // Both allowed origins and both host spellings pass.
  for (const std::string& origin : {kOrigin, std::string("https://www.tolvo.test")})
    for (const std::string& h : {host, "localhost:" + p}) {
      Answer a = send("GET", "/install/none", {{"Host", h}, {"Origin", origin}});
      EXPECT_EQ(a.status, 404u) << origin << " " << h;
      EXPECT_EQ(a.header("access-control-allow-origin"), origin);
    }
  EXPECT_TRUE(jobs_started().empty());
}

TEST_F(LocalApiTest, PreflightsAndTheRoutersOwnAnswersCarryTheCommonHeaders) {
  for (const char* path : {"/status", "/link", "/install/x", "/nowhere"}) {
    Answer a = send("OPTIONS", path,
                    allowed({{"Access-Control-Request-Method", "DELETE"},
                             {"Access-Control-Request-Headers", "x-anything"}}));
    SCOPED_TRACE(path);
    EXPECT_EQ(a.status, 204u);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(a.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(a.header("access-control-max-age"), "600");
    EXPECT_EQ(a.header("access-control-allow-private-network"), "true");
    expect_common(a);
  }
  Answer unknown = send("GET", "/nowhere", allowed());
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_TRUE(unknown.body.empty());
  expect_common(unknown);
  EXPECT_EQ(send("GET", "/install/", allowed()).status, 404u);
  EXPECT_EQ(send("GET", "/install/a/b", allowed()).status, 404u);
  for (auto [method, path] : {std::pair{"POST", "/status"}, std::pair{"GET", "/install"},
                              std::pair{"GET", "/link"}, std::pair{"DELETE", "/install/x"}}) {
    Answer a = send(method, path, allowed());
    EXPECT_EQ(a.status, 405u) << method << " " << path;
    expect_common(a);
  }
}

TEST_F(LocalApiTest, BodiesAreCheckedInTheRoutersOrderBeforeAnyRoute) {
  sign_in();
  const std::string good = R"({"ipaUrl":")" + ipa_url() + R"("})";
  struct Case {
    std::string type;
    std::string body;
    unsigned status;
    std::string starts;
  };
  const Case cases[] = {
      {"text/plain", good, 415, "Expected request with `Content-Type: application/json`"},
      {"application/x-www-form-urlencoded", good, 415, "Expected request"},
      {"", good, 415, "Expected request"},
      {"application/json", "{\"ipaUrl\":", 400, "Failed to parse the request body as JSON"},
      {"application/json", "", 400, "Failed to parse the request body as JSON"},
      {"application/json", "{}", 422, "Failed to deserialize the JSON body into the target type"},
      {"application/json", R"({"ipaUrl":1})", 422, "Failed to deserialize"},
      {"application/json", R"({"ipaUrl":"a","ipaUrl":"b"})", 422, "Failed to deserialize"},
      {"application/json", R"({"ipaUrl":"a","appName":3})", 422, "Failed to deserialize"},
      {"application/json", "[]", 422, "Failed to deserialize"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = allowed();
    if (!c.type.empty()) h.emplace_back("Content-Type", c.type);
    Answer a = send("POST", "/install", h, c.body);
    SCOPED_TRACE(c.type + " " + c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, ::testing::StartsWith(c.starts));
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    expect_common(a);
  }
  EXPECT_TRUE(jobs_started().empty());
  // A "+json" type and parameters pass the media-type check.
  EXPECT_EQ(post("/install", good, "application/vnd.tolvo+json").status, 202u);
  EXPECT_EQ(post("/install", good, "Application/JSON; charset=utf-8").status, 202u);
}

TEST_F(LocalApiTest, AnOversizedBodyIsRefusedUnread) {
  // Announced one byte over the limit, with no byte of it sent: refused at
  // once and the connection closed.
  Answer over = exchange("POST /install HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin +
                         "\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(over.status, 413u);
  EXPECT_THAT(over.body, ::testing::StartsWith("Failed to buffer the request body"));
  EXPECT_TRUE(over.closed);
  // Exactly the limit is read (and then judged as JSON).
  std::string padded = R"({"ipaUrl":"x","pad":")";
  padded += std::string(kBodyLimit - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), kBodyLimit);
  EXPECT_EQ(post("/install", padded).status, 400u);  // refused by the address check
  // A chunked body that grows over the limit: a first chunk within it, then
  // one that announces more (sent in part; the answer comes before the rest).
  const std::string first(kBodyLimit - 10, 'x');
  char sizes[2][32];
  std::snprintf(sizes[0], sizeof sizes[0], "%zx", first.size());
  std::snprintf(sizes[1], sizeof sizes[1], "%x", 11);
  Answer chunked =
      exchange("POST /link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
               sizes[0] + "\r\n" + first + "\r\n" + sizes[1] + "\r\nxx");
  EXPECT_EQ(chunked.status, 413u);
  EXPECT_TRUE(chunked.closed);
  // A head over 16 KiB.
  Answer big_head = send("GET", "/status", allowed({{"X-Fill", std::string(17 * 1024, 'f')}}));
  EXPECT_EQ(big_head.status, 431u);
  EXPECT_TRUE(big_head.closed);
  // The whole head counts, however it is cut: on a kept connection, whose
  // buffer grew with an earlier head, a head of about 20 KiB in fields far
  // below the limit is refused all the same.
  boost::asio::io_context client;
  beast::tcp_stream stream(client);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::flat_buffer buffer;
  auto head_of = [&](int fields) {
    std::string wire = "GET /status HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n";
    for (int i = 0; i < fields; ++i)
      wire += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return wire + "\r\n";
  };
  for (auto [fields, status] : {std::pair{12, 200u}, std::pair{20, 431u}}) {
    boost::asio::write(stream, boost::asio::buffer(head_of(fields)));
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    bhttp::read(stream, buffer, res, ec);
    EXPECT_FALSE(ec) << ec.message() << ", " << fields << " fields";
    EXPECT_EQ(res.result_int(), status) << fields << " fields";
  }
}

// An answer given before the body is read (the guard's 403, the router's
// 404, 405 and 415) ends the connection in order: the body is read off
// first, so the close is no reset that could take the answer with it, and
// the caller's whole request goes out.
TEST_F(LocalApiTest, AnswersBeforeTheBodyEndTheConnectionWithoutAReset) {
  const std::string body(1024 * 1024, ' ');
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no origin", "/install", {{"Host", host}, {"Content-Type", "application/json"}}, 403},
      {"unknown path", "/nowhere", allowed({{"Content-Type", "application/json"}}), 404},
      {"wrong method", "/status", allowed({{"Content-Type", "application/json"}}), 405},
      {"not JSON", "/install", allowed({{"Content-Type", "text/plain"}}), 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = send("POST", c.target, c.headers, body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.sent_whole);
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(a.reset);
  }
  EXPECT_TRUE(jobs_started().empty());
}

// Every byte a caller makes the server hold is bounded: a request that
// never ends (its head, a chunk-size line, its trailer) is refused with its
// status and its connection closed long before the caller stops sending;
// one that is not HTTP gets 400.
TEST_F(LocalApiTest, RequestsThatNeverEndAreRefusedAndClosedEarly) {
  constexpr std::size_t kEndless = 64 * 1024 * 1024;
  // What the socket buffers on both sides hold, with room to spare.
  constexpr std::size_t kTakenAtMost = 32 * 1024 * 1024;
  const std::string chunked = "POST /link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin +
                              "\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string start;
    std::size_t filler;
    unsigned status;
  };
  const Case cases[] = {
      {"endless head", "GET /status HTTP/1.1\r\nX-Fill: ", kEndless, 431},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 0, 400},
      {"endless chunk extension", chunked + "1;x=", kEndless, 413},
      {"endless trailer", chunked + "1\r\n{\r\n0\r\nX-Trailer: ", kEndless, 431},
  };
  for (const auto& c : cases) {
    const auto out = fakes::send_endless(boost::asio::ip::make_address("127.0.0.1"), port, c.start,
                                         'a', c.filler, std::chrono::seconds(20));
    EXPECT_EQ(unsigned(out.status), c.status) << c.what << ": " << out.answer.substr(0, 200);
    EXPECT_TRUE(out.closed) << c.what;
    EXPECT_LT(out.sent, kTakenAtMost) << c.what;
  }
  EXPECT_EQ(send("GET", "/status", allowed()).status, 200u);
}

// The API's blocking work runs on the pool of the run, which quit stops and
// joins before the runtime goes; never on a pool of the API's own, which
// outlives the run and completes its work into a runtime that is gone.
TEST_F(LocalApiTest, BlockingWorkRunsOnThePoolOfTheRun) {
  // The pool's threads, each held until both have said who they are.
  std::vector<pid_t> pool_threads(2);
  std::latch both(2);
  for (auto& tid : pool_threads)
    boost::asio::post(pool, [&tid, &both] {
      tid = ::gettid();
      both.arrive_and_wait();
    });
  both.wait();

  // The install route's sign-in check reads the settings, here a pipe that
  // holds the read until the test ends it.
  const auto settings = dir.path() / state::kSettingsFile;
  std::filesystem::remove(settings);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto answer = std::async(
      std::launch::async, [&] { return post("/install", R"({"ipaUrl":")" + ipa_url() + R"("})"); });
  int writer = -1;
  std::optional<pid_t> reader;
  const auto the_settings = [wanted = std::filesystem::canonical(dir.path()) /
                                      state::kSettingsFile](const std::filesystem::path& p) {
    return p == wanted;
  };
  testing::eventually([&] {
    if (writer < 0) writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) reader = testing::thread_reading(the_settings);
    return reader.has_value();
  });
  // Lets the read end (with nothing read: no settings) whatever was found.
  if (writer >= 0) ::close(writer);
  ASSERT_GE(writer, 0) << "the settings were never read";
  ASSERT_TRUE(reader) << "no thread waits in the read";
  EXPECT_THAT(pool_threads, ::testing::Contains(*reader));
  EXPECT_EQ(answer.get().status, 409u);
}

TEST_F(LocalApiTest, InstallChecksRunInOrderAndHandOnTheCutFields) {
  // An address from elsewhere is refused even when signed out.
  Answer foreign = post("/install", R"({"ipaUrl":"https://evil.test/a.ipa"})");
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(foreign.json(),
            nlohmann::json({{"error", "Zovazedez only installs apps downloaded from Tolvo."}}));
  Answer hint = post("/install", R"({"ipaUrl":")" + ipa_url() + R"(","bundleIdHint":"1a.b"})");
  EXPECT_EQ(hint.status, 400u);
  EXPECT_EQ(hint.json()["error"], "bundleIdHint must be a reverse-DNS id such as one.tolvo.myapp.");
  Answer signed_out = post("/install", R"({"ipaUrl":")" + ipa_url() + R"("})");
  EXPECT_EQ(signed_out.status, 409u);
  EXPECT_EQ(
      signed_out.body,
      R"({"code":"needsSignIn","error":"Sign in with your Apple ID in Tolvo Zovazedez first."})");
  EXPECT_TRUE(jobs_started().empty());

  sign_in();
  const std::string name = std::string(79, 'n') + "\xc3\xa9" + "tail";  // 80th is two bytes
  nlohmann::json body = {{"ipaUrl", "  " + ipa_url() + "\n"},
                         {"bundleIdHint", " one.tolvo.app "},
                         {"appName", name},
                         {"udid", "00008030-AB "},
                         {"appId", "  " + std::string(70, 'i') + " "},
                         {"extra", 1}};
  Answer a = post("/install", body.dump());
  ASSERT_EQ(a.status, 202u) << a.body;
  auto reply = a.json();
  EXPECT_EQ(reply["state"], "downloading");
  EXPECT_EQ(reply["id"], reply["installId"]);
  EXPECT_EQ(a.body.find("{\"id\""), 0u);  // keys in byte order
  Answer second = post("/install", R"({"ipaUrl":")" + ipa_url() +
                                       R"(","bundleIdHint":"   ","udid":"  ","appId":" "})");
  ASSERT_EQ(second.status, 202u);
  EXPECT_NE(second.json()["id"], reply["id"]);

  auto jobs = jobs_started();
  ASSERT_EQ(jobs.size(), 2u);
  const auto& r = jobs[0].second;
  EXPECT_EQ(jobs[0].first, reply["id"]);
  EXPECT_EQ(r.ipa_url, ipa_url());
  EXPECT_EQ(r.app_name, std::string(79, 'n') + "\xc3\xa9");
  EXPECT_EQ(r.bundle_id, "one.tolvo.app");
  EXPECT_EQ(r.udid, "00008030-AB");
  EXPECT_EQ(r.app_id, std::string(64, 'i'));
  const auto& bare = jobs[1].second;
  EXPECT_EQ(bare.app_name, "");
  EXPECT_EQ(bare.bundle_id, std::nullopt);
  EXPECT_EQ(bare.udid, std::nullopt);
  EXPECT_EQ(bare.app_id, std::nullopt);
}

TEST_F(LocalApiTest, InstallTakesOnlyAPhoneIdOfAUdidsShape) {
  sign_in();
  struct Case {
    std::string udid;
    bool taken;
  };
  const Case cases[] = {
      {"00008030-001A2B3C4D5E6F70", true},
      {"0123456789abcdef0123456789ABCDEF01234567", true},
      {std::string(64, 'f'), true},
      {std::string(65, 'f'), false},
      {std::string(1'000'000, 'a'), false},
      {"00008030-001A2B3C4D5E6F7G", false},
      {"../../lockdown", false},
      {"0000 8030", false},
      {"0000\n8030", false},
      {"---", false},
      {"\u00e9", false},
  };
  std::size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udid.substr(0, 80));
    Answer a = post("/install", nlohmann::json({{"ipaUrl", ipa_url()}, {"udid", c.udid}}).dump());
    if (c.taken) {
      EXPECT_EQ(a.status, 202u) << a.body;
      ++jobs;
      ASSERT_EQ(jobs_started().size(), jobs);
      EXPECT_EQ(jobs_started().back().second.udid, c.udid);
    } else {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.json(), nlohmann::json({{"error",
                                           "udid must be an iPhone's UDID such as "
                                           "00008030-001A2B3C4D5E6F70."}}));
      EXPECT_EQ(jobs_started().size(), jobs);
    }
  }
}

// A person's installs pressed one after another each wait their turn; a
// page posting in a loop is refused past the bound of installs waiting, with
// a sentence the page can show, and taken again as soon as one finishes.
TEST_F(LocalApiTest, InstallsPastTheWaitingBoundAreRefusedUntilOneFinishes) {
  sign_in();
  const std::string body = R"({"ipaUrl":")" + ipa_url() + R"("})";
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < state::kUnfinishedJobsMost; ++i) {
    Answer a = post("/install", body);
    ASSERT_EQ(a.status, 202u) << "post " << i << ": " << a.body;
    ids.push_back(a.json()["id"]);
  }
  // A refused install leaves no trace: no job, and the pending open request
  // stays.
  state->opening.set(state::OpenRequest{.appId = "a1", .name = "Demo", .received_at = {}});
  for (int i = 0; i < 3; ++i) {
    Answer over = post("/install", body);
    EXPECT_EQ(over.status, 429u) << over.body;
    EXPECT_EQ(over.json(), nlohmann::json({{"error",
                                            "Zovazedez already has many installs waiting, so let "
                                            "them finish and press Install again."}}));
    expect_common(over);
  }
  EXPECT_EQ(jobs_started().size(), state::kUnfinishedJobsMost);
  EXPECT_EQ(state->jobs.with([](const auto& jobs) { return jobs.size(); }),
            state::kUnfinishedJobsMost);
  EXPECT_TRUE(state->opening.get());

  // Finished jobs never count: the queue drained, every place is free again.
  state::finish_job(*state, ids[0], state::JobState::done, "Installed");
  EXPECT_EQ(post("/install", body).status, 202u);
  EXPECT_EQ(post("/install", body).status, 429u);
  for (const auto& id : ids) state::finish_job(*state, id, state::JobState::failed, "no");
  for (std::size_t i = 1; i < state::kUnfinishedJobsMost; ++i)
    ASSERT_EQ(post("/install", body).status, 202u) << "post " << i << " after the queue drained";
  EXPECT_EQ(post("/install", body).status, 429u);
}

TEST_F(LocalApiTest, InstallStatusReportsAnyJobByItsExactId) {
  Answer none = send("GET", "/install/nope", allowed());
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"No install with that id."})");
  sign_in();
  const std::string id = post("/install", R"({"ipaUrl":")" + ipa_url() + R"("})").json()["id"];
  Answer job = send("GET", "/install/" + id, allowed());
  ASSERT_EQ(job.status, 200u);
  EXPECT_EQ(job.body.find(R"({"id":")" + id + R"(","state":"downloading","message":)"), 0u)
      << job.body;
  expect_common(job);
  // Progress is a JSON number, written in its shortest form.
  state::set_job_progress(*state, id, 0.3f);
  const std::string running = send("GET", "/install/" + id, allowed()).body;
  EXPECT_NE(running.find(R"("progress":0.3,)"), std::string::npos) << running;
  state::finish_job(*state, id, state::JobState::failed, "no");
  EXPECT_EQ(send("GET", "/install/" + id, allowed()).json()["state"], "failed");
  // The segment is percent-decoded; case still counts.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(send("GET", "/install/" + upper, allowed()).status, 404u);
  const std::string escaped =
      id.substr(0, 3) + fmt::format("%{:02X}", static_cast<unsigned char>(id[3])) + id.substr(4);
  EXPECT_EQ(send("GET", "/install/" + escaped, allowed()).status, 200u);
}

TEST_F(LocalApiTest, LinkStoresAWellFormedTokenAndAccount) {
  struct Case {
    std::string body;
    unsigned status;
  };
  const std::string upper(64, 'A');
  const Case refused[] = {
      {R"({"token":")" + upper + R"(","account":"a@b"})", 400},
      {R"({"token":")" + kToken.substr(1) + R"(","account":"a@b"})", 400},
      {R"({"token":")" + kToken + R"(0","account":"a@b"})", 400},
      {R"({"token":")" + kToken + R"(","account":"no-at-sign"})", 400},
      {R"({"token":")" + kToken + R"(","account":"a@b\nc"})", 400},
      {R"({"token":")" + kToken + R"(","account":")" + std::string(251, 'a') + R"(@b.c"})", 400},
      {R"({"token":")" + kToken + R"("})", 422},
      {R"({"token":1,"account":"a@b"})", 422},
  };
  for (const auto& c : refused) {
    Answer a = post("/link", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body, R"({"error":"That isn't a link to a Tolvo account."})");
    }
  }
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), std::nullopt);
  EXPECT_FALSE(state->updater_wake.try_consume());

  Answer ok = post("/link", R"({"token":")" + kToken + R"(","account":"  )" +
                                std::string(250, 'a') + R"(@b.c "})");
  EXPECT_EQ(ok.status, 204u) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  expect_common(ok);
  EXPECT_EQ(fakes::run_now(load_device_token(*platform::keyring_lane_for(secrets))), kToken);
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::string(250, 'a') + "@b.c");
  EXPECT_TRUE(state->updater_wake.try_consume());
  EXPECT_EQ(state->connect.get().state, state::ConnectStatus{}.state);

  secrets->inner().fail_all("locked");
  Answer refused_store = post("/link", R"({"token":")" + kToken + R"(","account":"a@b"})");
  EXPECT_EQ(refused_store.status, 500u);
  EXPECT_EQ(refused_store.json()["error"], std::string(state::sentence::kLinkNotKept));
}

TEST_F(LocalApiTest, StatusGathersTheStateInByteOrderAndNudgesTheCheckUp) {
  Answer a = send("GET", "/status", allowed());
  ASSERT_EQ(a.status, 200u) << a.body;
  auto s = a.json();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("app", "apple", "appleId", "autoUpdate", "computer", "devices",
                                "installs", "job", "pairedDevices", "problem", "restartingDevices",
                                "setUpDevices", "signInState", "tolvoAccount", "usbDriver",
                                "version", "wifiName", "wifiScan", "zovazizorId"));
  EXPECT_EQ(a.body.find(R"({"app":"tolvo-companion","apple":{)"), 0u);
  EXPECT_EQ(s["version"], std::string(state::kVersion));
  EXPECT_EQ(s["appleId"], nullptr);
  EXPECT_EQ(s["signInState"], "signedOut");
  EXPECT_EQ(s["tolvoAccount"], nullptr);
  EXPECT_EQ(s["autoUpdate"], true);
  EXPECT_EQ(s["wifiScan"], "idle");
  EXPECT_EQ(s["job"], nullptr);
  EXPECT_EQ(s["problem"], nullptr);
  expect_common(a);
  // The companion id is made once, saved, and kept.
  const std::string id = s["zovazizorId"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(send("GET", "/status", allowed()).json()["zovazizorId"], id);
  EXPECT_EQ(
      state::load_state(dir.path(), io.get_executor(), secrets, clock)->wireless.get().zovazizorId,
      id);

  // Nudges within 45 seconds wake the check-up once; a crash-report request
  // always does.
  (void)state->checkup.nudge.try_consume();
  state->checkup.crash_reports_requested = false;
  for (const char* query : {"", "?crashes=0", "?crashes=yes", "?crashes=", "?other=1"}) {
    EXPECT_EQ(send("GET", std::string("/status") + query, allowed()).status, 200u) << query;
    EXPECT_FALSE(state->checkup.nudge.try_consume()) << query;
    EXPECT_FALSE(state->checkup.crash_reports_requested.load()) << query;
  }
  for (const char* query : {"?crashes=1", "?crashes=true", "?crashes=TRUE", "?x=2&crashes=tRuE"}) {
    EXPECT_EQ(send("GET", std::string("/status") + query, allowed()).status, 200u) << query;
    EXPECT_TRUE(state->checkup.nudge.try_consume()) << query;
    EXPECT_TRUE(state->checkup.crash_reports_requested.exchange(false)) << query;
  }
  clock.advance(std::chrono::seconds(46));
  EXPECT_EQ(send("GET", "/status", allowed()).status, 200u);
  EXPECT_TRUE(state->checkup.nudge.try_consume());
  Answer twice = send("GET", "/status?crashes=1&crashes=1", allowed());
  EXPECT_EQ(twice.status, 400u);
  EXPECT_THAT(twice.body, ::testing::StartsWith("Failed to deserialize query string"));
}

TEST_F(LocalApiTest, StatusWritesTextThatIsNotUtf8WithReplacementCharacters) {
  state->installs.with([](auto& list) {
    list.push_back({.bundleId = "com.one", .appName = "Caf\xe9 \xff", .udid = "U1"});
  });
  Answer a = send("GET", "/status", allowed());
  ASSERT_EQ(a.status, 200u) << "the connection ended without an answer";
  EXPECT_EQ(a.json()["installs"][0]["appName"], "Caf\uFFFD \uFFFD");
}

TEST_F(LocalApiTest, AKeyringThatDoesNotAnswerHoldsNoIoThread) {
  // The route's own Apple ID look-up needs the keyring only when signed out.
  sign_in();
  auto api = make_api(*state);
  ASSERT_TRUE(api);
  secrets->hold_reads();
  // An update pass on the server's only io thread: its first keyring read
  // is held as if the keyring waited on an unlock prompt.
  std::promise<void> pass_ended;
  auto pass = [&]() -> asio::awaitable<void> {
    UpdaterMemory memory;
    const Notify none;
    const UpdaterSeams seams;
    (void)co_await check_for_updates(state, *api, none, memory, seams);
  };
  asio::co_spawn(io, pass, [&](std::exception_ptr) { pass_ended.set_value(); });
  ASSERT_TRUE(secrets->wait_for_held_read(std::chrono::seconds(30)));

  auto status = std::async(std::launch::async, [&] { return send("GET", "/status", allowed()); });
  const bool answered = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  secrets->release_reads();
  EXPECT_TRUE(answered) << "GET /status waited for the keyring";
  EXPECT_EQ(status.get().status, 200u);
  EXPECT_EQ(pass_ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(LocalApiPort, ATakenPortLeavesTheSentenceAndServesNothing) {
  boost::asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto taken = holder.local_endpoint().port();
  testing::TempDir dir;
  ManualClock clock;
  auto state = state::load_state(dir.path(), io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>(), clock);
  bool listening = false;
  asio::co_spawn(io,
                 serve_local_api(state, {.port = taken,
                                         .site_host = kSite,
                                         .on_listening = [&](std::uint16_t) { listening = true; }}),
                 asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_FALSE(listening);
  EXPECT_EQ(state->api_error.get(),
            "Another program is using port " + std::to_string(taken) +
                ", so quit any other copy of Tolvo Zovazedez and open it again.");
}

// A second user of the computer: the API over loopback in namespaces of the
// test's own, with the tests' own user and nobody as its two callers.
class LocalApiUsersTest : public LocalApiTest {
 protected:
  void SetUp() override {
    // The parent only starts the test again inside its namespaces.
    if (!fakes::in_netns_child()) return;
    ASSERT_EQ(fakes::sh("ip link set lo up"), 0);
    LocalApiTest::SetUp();
  }
  void TearDown() override {
    if (thread.joinable()) LocalApiTest::TearDown();
  }

  // Sends `wire` on a fresh connection made by another user and reads until
  // the server closes it: 0 when nothing came back, 1 when an answer did, 2
  // when no connection was made, 100 when the child could not change user.
  int answered_for_other_user(const std::string& wire) {
    const std::uint16_t to_port = port;
    return testing::run_as_user(
        testing::kOtherUser,
        [&]() -> int {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(to_port);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 2;
          (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
          char byte = 0;
          return ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0;
        },
        60);
  }
};

// Another user's program can send the site's Origin and Host as well as a
// browser: its connections are closed before any route, so it can neither
// read the status, nor link its own account, nor install a build; the
// person's own connections are served as before.
TEST_F(LocalApiUsersTest, AnotherUsersConnectionsAreClosedBeforeAnyRoute) {
  ZV_RUN_WITH_OTHER_USERS_IN_NETNS();
  sign_in();
  auto request = [&](std::string method, std::string target, std::string body) {
    std::string wire =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n";
    if (method == "POST")
      wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    return wire + "\r\n" + body;
  };
  const std::string status = request("GET", "/status", "");
  const std::string link =
      request("POST", "/link", R"({"token":")" + kToken + R"(","account":"them@example.com"})");
  const std::string install = request("POST", "/install", R"({"ipaUrl":")" + ipa_url() + "\"}");

  for (const std::string* wire : {&status, &link, &install})
    EXPECT_EQ(answered_for_other_user(*wire), 0) << *wire;
  EXPECT_TRUE(jobs_started().empty());
  EXPECT_EQ(state::load_settings(dir.path()).tolvoAccount, std::nullopt);

  // The person's own program, on the same address, is answered.
  EXPECT_EQ(exchange(status).status, 200u);
  Answer own = exchange(install);
  EXPECT_EQ(own.status, 202u) << own.body;
  EXPECT_EQ(jobs_started().size(), 1u);
}

}  // namespace
}  // namespace zovazizor::service::api::local_api_tests
