#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/endless_request.hpp"
#include "fakes/fake_mdns.hpp"
#include "fakes/lan_phone.hpp"
#include "fakes/netns.hpp"
#include "install/ipa_url.hpp"
#include "network/lan.hpp"
#include "network/lan_nonces.hpp"
#include "network/mdns.hpp"
#include "network_fixture.hpp"
#include "platform/secret_store.hpp"
#include "service/local_api.hpp"
#include "signin/apple_id_entry.hpp"
#include "state/jobs.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network::lan_server_tests {
namespace {

namespace ip = boost::asio::ip;
using nlohmann::json;

const ip::address kLoopback = ip::make_address("127.0.0.1");
constexpr const char* kBuild = "https://api.tolvo.one/builds/app.ipa";

// Waits (bounded) until `ready` holds.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// Waits (bounded) until the captured log holds a line with `text`.
bool logs_eventually(const log::Capture& capture, const std::string& text) {
  return eventually([&] {
    for (const auto& l : capture.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

class LanServerTest : public NetworkTest {
 protected:
  void SetUp() override {
    mdns = std::make_shared<fakes::FakeMdns>();
    set_mdns_factory([this](const std::string& label) -> Result<std::shared_ptr<MdnsDaemon>> {
      labels.push_back(label);
      if (!mdns) return fail_msg("no mDNS here");
      return std::shared_ptr<MdnsDaemon>(mdns);
    });
    state = load();
    capture_install_requests();
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    runner.join();
    pool.join();
    set_mdns_factory({});
  }

  // The state's install jobs only record what they were asked.
  void capture_install_requests() {
    state->hooks.with([this](state::StateHooks& h) {
      h.run_install_job = [this](std::string, std::shared_ptr<state::AppState>,
                                 install::InstallRequest r) -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(r));
        co_return;
      };
    });
  }

  // Starts the server on 127.0.0.1 (never the fixed port: other test
  // processes run at the same time) and waits for its port.
  std::uint16_t start(std::uint16_t preferred = 0, std::string listen = "127.0.0.1") {
    LanOptions options;
    options.listen_address = listen;
    options.blocking = &pool;
    options.port = preferred;
    start_lan_server(state, options);
    EXPECT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
    return state->lan.port.get().value_or(0);
  }

  // Starts the server with `options` beside the loopback API (on a port the
  // system picks), as the program runs them; the API's port, or none.
  std::optional<std::uint16_t> start_with_local_api(const LanOptions& options) {
    start_lan_server(state, options);
    if (!eventually([&] { return state->lan.port.get().has_value(); })) return std::nullopt;
    port = *state->lan.port.get();
    std::promise<std::uint16_t> listening;
    auto api_port = listening.get_future();
    boost::asio::co_spawn(
        io,
        service::api::serve_local_api(
            state,
            {.port = 0, .on_listening = [&listening](std::uint16_t p) { listening.set_value(p); }}),
        boost::asio::detached);
    if (api_port.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::nullopt;
    return api_port.get();
  }

  fakes::LanAnswer send(std::string method, std::string target, std::string body = {},
                        std::optional<fakes::LanPhone> signer = std::nullopt) {
    const fakes::LanPhone& p = signer ? *signer : phone;
    return fakes::lan_send(kLoopback, port, method, target, p.sign(method, target, body), body);
  }

  std::string update_body(std::string bundle_id, std::string extra = {}) {
    return R"({"bundleId":")" + bundle_id + R"(","ipaUrl":")" + kBuild + "\"" + extra + "}";
  }

  void sign_in() {
    state::set_sign_in_status(*state, state::new_sign_in_status(state::sign_in_word::kSignedIn,
                                                                "ann@example.com", std::nullopt));
  }

  // The program starts again on the same data folder, its state read anew.
  void restart() {
    state = load();
    sign_in();
    capture_install_requests();
    port = start();
  }

  std::optional<std::string> last_ip() {
    return state->wireless.with([](state::Wireless& w) -> std::optional<std::string> {
      for (auto& d : w.devices)
        if (d.udid == kPhoneUdid) return d.lastIp;
      return std::nullopt;
    });
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<fakes::FakeMdns> mdns;
  std::vector<std::string> labels;
  std::shared_ptr<state::AppState> state;
  fakes::LanPhone phone{kPhoneUdid, kPhoneSecret, clock};
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<install::InstallRequest> requests;
};

TEST(LanGuard, OwnNetworkAddresses) {
  struct Case {
    const char* address;
    bool own;
  };
  const Case cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.0.1", false},  {"172.32.0.1", false},     {"192.168.1.20", true},
      {"169.254.9.9", true},  {"127.0.0.5", true},       {"8.8.8.8", false},
      {"100.64.0.1", false},  {"0.0.0.0", false},        {"203.0.113.5", false},
      {"::1", true},          {"fe80::1", true},         {"fd12::1", true},
      {"fc00::1", true},      {"fec0::1", false},        {"::", false},
      {"2001:db8::1", false}, {"::ffff:10.0.0.7", true}, {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_network_ip(ip::make_address(c.address)), c.own) << c.address;
  auto refused = require_own_network(ip::make_address("100.64.0.1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, R"({"error":"Tolvo Zovazedez only answers on your own network."})");
  EXPECT_FALSE(refused->cache_control);
}

TEST(LanAnnouncement, NamesComeFromTheCompanionId) {
  const auto s = lan_announcement("1a2b3c4d-0000-4000-8000-000000000000", 50123);
  EXPECT_EQ(s.type, "_tolvo-zovazizor._tcp");
  EXPECT_EQ(s.instance, "Tolvo Zovazedez 1a2b3c4d");
  EXPECT_EQ(s.host, "tolvo-companion-1a2b3c4d.local.");
  EXPECT_EQ(s.port, 50123);
  const std::vector<std::pair<std::string, std::string>> txt = {
      {"id", "1a2b3c4d-0000-4000-8000-000000000000"}, {"v", "1"}};
  EXPECT_EQ(s.txt, txt);
}

TEST_F(LanServerTest, HelloNamesThisComputerAndNotesThePhone) {
  port = start();
  auto r = send("GET", "/hello");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const auto j = json::parse(r.body);
  EXPECT_EQ(j.dump(), json({{"app", "tolvo-companion"},
                            {"signedIn", false},
                            {"version", "0.1.11"},
                            {"wifiUpdates", false},
                            {"zovazizorId", state::zovazizor_id(*state)}})
                          .dump());
  EXPECT_EQ(last_ip(), "127.0.0.1");

  state::enable_wifi_device(*state, kPhoneUdid, "");
  sign_in();
  const auto again = json::parse(send("GET", "/hello").body);
  EXPECT_EQ(again["wifiUpdates"], true);
  EXPECT_EQ(again["signedIn"], true);
}

TEST_F(LanServerTest, ServerAnswersOnlyItsRoutes) {
  port = start();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/nothing", 404}, {"GET", "/update", 405},     {"POST", "/hello", 405},
      {"GET", "/update/", 404}, {"GET", "/update/a/b", 404}, {"DELETE", "/update/x", 405},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  // Unsigned requests get the signature refusal, also with a query.
  auto unsigned_hello = fakes::lan_send(kLoopback, port, "GET", "/hello?x=1", {});
  EXPECT_EQ(unsigned_hello.status, 401);
  EXPECT_EQ(json::parse(unsigned_hello.body)["error"], lan_sentence::kNotOurApp);
  // The signature covers the path without the query.
  EXPECT_EQ(send("GET", "/hello?via=wifi").status, 200);
}

TEST_F(LanServerTest, BodiesOverTwoMebibytesAre413) {
  port = start();
  const std::string big(kLanBodyLimit + 1, 'x');
  auto r =
      fakes::lan_send(kLoopback, port, "POST", "/update", phone.sign("POST", "/update", big), big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Exactly the limit is read and reaches the route (which finds no JSON).
  const std::string limit(kLanBodyLimit, ' ');
  EXPECT_EQ(send("POST", "/update", limit).status, 400);
}

TEST_F(LanServerTest, UpdateStartsAJobForTheCallingPhone) {
  sign_in();
  port = start();
  const std::string name(100, 'n');
  auto r = send("POST", "/update",
                R"({"bundleId":" one.tolvo.app ","ipaUrl":")" + std::string(kBuild) +
                    R"(","appName":")" + name + R"(","udid":"SOMEONE-ELSE","extra":[1,2]})");
  ASSERT_EQ(r.status, 202) << r.body;
  const auto j = json::parse(r.body);
  EXPECT_EQ(j["appId"], nullptr);
  EXPECT_EQ(j["state"], "downloading");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return requests.size() == 1;
  }));
  const auto& req = requests[0];
  EXPECT_EQ(req.bundle_id, "one.tolvo.app");
  EXPECT_EQ(req.udid, kPhoneUdid);
  EXPECT_EQ(req.app_name, std::string(80, 'n'));
  EXPECT_EQ(req.ipa_url, kBuild);
  EXPECT_EQ(req.app_id, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<install::DownloadSource>(req.source));
  const auto job = state::job_by_id(*state, j["id"].get<std::string>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->deviceUdid, kPhoneUdid);

  // The phone follows its job; the same id from another phone is unknown.
  auto status = send("GET", "/update/" + j["id"].get<std::string>());
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body)["state"], "downloading");
  EXPECT_EQ(json::parse(status.body)["bundleId"], "one.tolvo.app");
  fakes::run_now(
      state::ensure_launcher_secret(*state, "OTHER-PHONE", "", [] { return kPhoneSecret; }));
  fakes::LanPhone other{"OTHER-PHONE", kPhoneSecret, clock};
  auto foreign = send("GET", "/update/" + j["id"].get<std::string>(), "", other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"error":"Zovazedez has no update with that id."})");
  EXPECT_EQ(send("GET", "/update/never-was").body, foreign.body);
}

TEST_F(LanServerTest, UpdateCarriesTheAppIdAndTheParsedAddress) {
  sign_in();
  port = start();
  auto r = send(
      "POST", "/update",
      R"({"appId":"app-7","bundleId":"one.tolvo.x","ipaUrl":"  HTTPS://API.tolvo.one/b.ipa"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::parse(r.body)["appId"], "app-7");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return requests.size() == 1;
  }));
  const auto parsed = install::check_ipa_url("  HTTPS://API.tolvo.one/b.ipa");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(requests[0].ipa_url, std::string(parsed->buffer()));
  EXPECT_EQ(requests[0].app_id, "app-7");
}

TEST_F(LanServerTest, UpdateRefusals) {
  sign_in();
  port = start();
  const std::string only_tolvo{lan_sentence::kOnlyTolvoApps};
  const std::string not_understood{lan_sentence::kNotUnderstood};
  struct Case {
    std::string body;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {update_body("One.tolvo.app"), only_tolvo},
      {update_body("one.tolvo"), only_tolvo},
      {update_body("one.tolvo.my_app"), only_tolvo},
      {update_body("one.tolvo." + std::string(91, 'a')), only_tolvo},  // 101 bytes
      {"not json", not_understood},
      {R"({"bundleId":"one.tolvo.a"})", not_understood},
      {R"({"bundleId":1,"ipaUrl":"x"})", not_understood},
      {update_body("one.tolvo.a", R"(,"appId":5)"), not_understood},
      {update_body("one.tolvo.a", R"(,"bundleId":"one.tolvo.b")"), not_understood},
      {update_body("one.tolvo.a") + " x", not_understood},
      {R"({"bundleId":"one.tolvo.a","ipaUrl":"https://evil.example/a.ipa"})",
       install::check_ipa_url("https://evil.example/a.ipa").error()},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/update", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.sentence) << c.body;
  }
  EXPECT_TRUE(requests.empty());
}

// The phone's updates count toward the one bound of installs waiting, with
// the jobs of every other source: past it a well-signed update starts
// nothing, is answered with the loopback API's sentence in the LAN's own
// form, logs nothing, and is taken again as soon as one install finishes.
TEST_F(LanServerTest, UpdatesPastTheWaitingBoundAreRefusedUntilOneFinishes) {
  sign_in();
  port = start();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < state::kUnfinishedJobsMost / 2; ++i)
    ids.push_back(state::start_job(state, install::InstallRequest{.ipa_url = kBuild}));
  const std::string body = update_body("one.tolvo.app");
  while (ids.size() < state::kUnfinishedJobsMost) {
    const auto taken = send("POST", "/update", body);
    ASSERT_EQ(taken.status, 202) << "update " << ids.size() << ": " << taken.body;
    ids.push_back(json::parse(taken.body)["id"]);
  }
  log::Capture capture;
  for (int i = 0; i < 3; ++i) {
    const auto over = send("POST", "/update", body);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body,
              R"({"error":"Zovazedez already has many installs waiting, so let them finish and )"
              R"(press Install again."})");
  }
  EXPECT_EQ(state->jobs.with([](const auto& jobs) { return jobs.size(); }),
            state::kUnfinishedJobsMost);
  for (const auto& line : capture.lines())
    EXPECT_EQ(line.find("update over Wi-Fi requested"), line.npos) << line;

  state::finish_job(*state, ids[0], state::JobState::done, "Installed");
  EXPECT_EQ(send("POST", "/update", body).status, 202);
  EXPECT_EQ(send("POST", "/update", body).status, 429);
  EXPECT_TRUE(logs_eventually(capture, "update over Wi-Fi requested for one.tolvo.app"));
}

TEST_F(LanServerTest, RefusedBodyStillNotesAGenuinePhonesAddress) {
  port = start();
  EXPECT_EQ(send("POST", "/update", "not json").status, 400);
  EXPECT_EQ(last_ip(), "127.0.0.1");
}

// A request captured on the network and sent again after the program
// restarts, while its time is still inside the clock window, is refused: the
// accepted nonces outlive the program in an owner-only file of the data
// folder, until their time has passed.
TEST_F(LanServerTest, ARequestCapturedBeforeARestartIsRefusedAfterIt) {
  namespace fs = std::filesystem;
  sign_in();
  port = start();
  const std::string body = update_body("one.tolvo.app");
  const auto hello = phone.sign("GET", "/hello", "");
  const auto update = phone.sign("POST", "/update", body);
  ASSERT_EQ(fakes::lan_send(kLoopback, port, "GET", "/hello", hello, {}).status, 200);
  ASSERT_EQ(fakes::lan_send(kLoopback, port, "POST", "/update", update, body).status, 202);
  const fs::path file = dir.path() / kLanNoncesFile;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The program starts again with the captured requests' time still inside
  // the window.
  clock.advance(std::chrono::seconds(290));
  restart();
  for (const auto& [target, headers, sent] :
       {std::tuple{"/hello", hello, std::string()}, std::tuple{"/update", update, body}}) {
    const auto replay =
        fakes::lan_send(kLoopback, port, sent.empty() ? "GET" : "POST", target, headers, sent);
    EXPECT_EQ(replay.status, 401) << target;
    EXPECT_EQ(json::parse(replay.body)["error"], lan_sentence::kNotOurApp) << target;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests.size(), 1u);
  }
  // The phone's own new requests go on as before.
  EXPECT_EQ(send("GET", "/hello").status, 200);

  // After a restart past their time, the old nonces are forgotten: the next
  // save holds only the one accepted since.
  clock.advance(kNonceMemory + std::chrono::seconds(1));
  restart();
  phone.nonce = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(send("GET", "/hello").status, 200);
  const auto saved = json::parse(std::ifstream(file));
  EXPECT_EQ(saved, json::parse(R"({"nonces":[["0123456789abcdef0123456789abcdef",)" +
                               std::to_string(1'700'000'000 + 290 + 1 + 2 * kNonceMemory.count()) +
                               "]]}"));
}

// A request stamped at the far end of the clock window is still inside it
// when the program has restarted at the near end: its nonce outlives the
// restart until then, the file's whole seconds included.
TEST_F(LanServerTest, ARequestStampedAtTheWindowsEdgeIsRefusedAfterARestartAtTheOtherEdge) {
  port = start();
  phone.time_offset = kClockWindowSeconds;
  const auto captured = phone.sign("GET", "/hello", "");
  ASSERT_EQ(fakes::lan_send(kLoopback, port, "GET", "/hello", captured, {}).status, 200);
  using std::chrono::milliseconds;
  // The first and the last moment of the second at the window's far end.
  for (const auto step : {milliseconds(2 * kClockWindowSeconds * 1000), milliseconds(999)}) {
    clock.advance(step);
    restart();
    const auto replay = fakes::lan_send(kLoopback, port, "GET", "/hello", captured, {});
    EXPECT_EQ(replay.status, 401) << step.count();
    EXPECT_EQ(json::parse(replay.body)["error"], lan_sentence::kNotOurApp) << step.count();
  }
}

TEST_F(LanServerTest, SignedOutComputerAsksForSignIn) {
  port = start();
  auto r = send("POST", "/update", update_body("one.tolvo.app"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body,
      R"({"error":"Tolvo Zovazedez on your computer is signed out of your Apple ID, so open it and sign in.","needsSignIn":true})");
  // A remembered Apple ID with its saved password is enough.
  state::Settings settings;
  settings.rememberedEmail = "ann@example.com";
  ASSERT_TRUE(state::save_settings(state->data_dir, settings));
  const auto entry = signin::apple_id_keychain_entry("ann@example.com");
  ASSERT_TRUE(secrets->set_text(entry.service, entry.user, "pw"));
  EXPECT_EQ(send("POST", "/update", update_body("one.tolvo.app")).status, 202);
  EXPECT_EQ(json::parse(send("GET", "/hello").body)["signedIn"], true);
}

TEST_F(LanServerTest, AnnouncesOnceWithTheActualPort) {
  // Another program holds the preferred port.
  boost::asio::io_context other;
  ip::tcp::acceptor holder(other, ip::tcp::endpoint(kLoopback, 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  LanOptions options;
  options.listen_address = "127.0.0.1";
  options.blocking = &pool;
  options.port = taken;
  // Both calls are made while the io thread is held, so nothing they start
  // has run yet: each server task they spawn owns one more share of the
  // state, and exactly one may exist.
  std::promise<void> held, release;
  auto released = release.get_future();
  boost::asio::post(io, [&held, &released] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  const long owners = state.use_count();
  start_lan_server(state, options);
  start_lan_server(state, options);  // starts nothing
  EXPECT_EQ(state.use_count(), owners + 1);
  release.set_value();

  ASSERT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
  port = *state->lan.port.get();
  EXPECT_NE(port, taken);
  ASSERT_TRUE(eventually([&] { return mdns->registered_copy().size() == 1; }));
  const auto id = state::zovazizor_id(*state);
  EXPECT_EQ(mdns->registered_copy()[0], lan_announcement(id, port));
  EXPECT_EQ(labels, std::vector<std::string>{"tolvo-companion-" + id.substr(0, 8)});
  EXPECT_EQ(state->lan.problem.get(), std::nullopt);
  // The one server announces before it serves: an answered request shows
  // its announcing is behind it.
  EXPECT_EQ(send("GET", "/hello").status, 200);
  EXPECT_EQ(mdns->registered_copy().size(), 1u);
}

// The preferred port lies in the kernel's range of temporary ports, so any
// outgoing connection may be lent it: the server takes another, and the log
// names it (the person opens the preferred one in their firewall). Played in
// a namespace of its own, where the range is narrowed to the preferred port
// for one connection and then opened again for the server's fallback.
TEST_F(LanServerTest, APreferredPortLentToAConnectionIsNamedWithThePortTakenInstead) {
  ZV_RUN_IN_NETNS();
  constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string range;
  std::getline(std::ifstream(kRange), range);
  const auto set_range = [&](const std::string& value) {
    std::ofstream out(kRange);
    out << value << '\n';
    out.flush();
    return out.good();
  };
  boost::asio::io_context other;
  ip::tcp::acceptor peer(other, ip::tcp::endpoint(kLoopback, 0));
  ip::tcp::socket connection(other);
  const std::string lan_port = std::to_string(kLanPort);
  ASSERT_TRUE(set_range(lan_port + " " + lan_port));
  connection.connect(peer.local_endpoint());
  ASSERT_TRUE(set_range(range));
  ASSERT_EQ(connection.local_endpoint().port(), kLanPort);

  log::Capture capture;
  LanOptions options;  // the program's: every interface, the preferred port
  options.blocking = &pool;
  start_lan_server(state, options);
  ASSERT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
  port = *state->lan.port.get();
  EXPECT_NE(port, kLanPort);
  EXPECT_EQ(send("GET", "/hello").status, 200);
  const std::string named = "port " + lan_port +
                            " is taken (Address already in use); the Wi-Fi update server listens "
                            "on port " +
                            std::to_string(port);
  EXPECT_TRUE(logs_eventually(capture, named)) << named;
}

// Sets whether this thread may bind the ports below 1024 (its effective
// CAP_NET_BIND_SERVICE; the permitted set is left as it is, so it can be
// given back); true when the kernel took the change.
bool bind_low_ports(bool allowed) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  const std::uint32_t bit = 1u << CAP_NET_BIND_SERVICE;
  data[0].effective = allowed ? (data[0].effective | bit) : (data[0].effective & ~bit);
  return ::syscall(SYS_capset, &head, data) == 0;
}

// A preferred port refused for another reason than being taken (here one
// below 1024, for a program that may not bind those) is named with that
// reason, not as taken.
TEST_F(LanServerTest, APreferredPortRefusedIsNamedWithItsReason) {
  ZV_RUN_IN_NETNS();
  const auto on_io = [&](bool allowed) {
    std::promise<bool> done;
    boost::asio::post(io, [&] { done.set_value(bind_low_ports(allowed)); });
    return done.get_future().get();
  };
  ASSERT_TRUE(on_io(false));
  log::Capture capture;
  start_lan_server(state, LanOptions{.listen_address = "127.0.0.1", .port = 80, .blocking = &pool});
  const bool started = eventually([&] { return state->lan.port.get().has_value(); });
  EXPECT_TRUE(on_io(true));
  ASSERT_TRUE(started);
  port = *state->lan.port.get();
  EXPECT_NE(port, 80);
  const std::string named =
      "port 80 could not be used (Permission denied); the Wi-Fi update "
      "server listens on port " +
      std::to_string(port);
  EXPECT_TRUE(logs_eventually(capture, named)) << named;
}

// Nobody waits for the server's task: an exception that ends it after its
// bind (here its mDNS daemon's making runs out of memory) is logged, and a
// later start binds again.
TEST_F(LanServerTest, AnExceptionEndingTheServerIsLoggedAndALaterStartServes) {
  set_mdns_factory(
      [](const std::string&) -> Result<std::shared_ptr<MdnsDaemon>> { throw std::bad_alloc(); });
  log::Capture capture;
  start_lan_server(state, LanOptions{.listen_address = "127.0.0.1", .port = 0, .blocking = &pool});
  const std::string line = "the Wi-Fi update server task ended with an exception: std::bad_alloc";
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : capture.lines())
      if (l.find(line) != std::string::npos && l.find("ERROR network:") != std::string::npos)
        return true;
    return false;
  })) << line;
  EXPECT_TRUE(eventually([&] { return !state->lan.started.load(); }));
  EXPECT_EQ(state->lan.port.get(), std::nullopt);

  set_mdns_factory([this](const std::string&) -> Result<std::shared_ptr<MdnsDaemon>> {
    return std::shared_ptr<MdnsDaemon>(mdns);
  });
  port = start();
  EXPECT_EQ(send("GET", "/hello").status, 200);
}

TEST_F(LanServerTest, FailedBindsSetTheSentenceAndALaterCallBindsAgain) {
  LanOptions options;
  options.listen_address = "192.0.2.1";  // not this computer's: both binds fail
  options.port = 0;
  options.blocking = &pool;
  start_lan_server(state, options);
  ASSERT_TRUE(eventually([&] { return state->lan.problem.get().has_value(); }));
  EXPECT_TRUE(eventually([&] { return !state->lan.started.load(); }));
  EXPECT_EQ(state->lan.problem.get(), lan_sentence::kCannotStart);
  EXPECT_EQ(state->lan.port.get(), std::nullopt);

  port = start();
  EXPECT_NE(port, 0);
  // A successful bind clears the old sentence.
  EXPECT_EQ(state->lan.problem.get(), std::nullopt);
  EXPECT_EQ(send("GET", "/hello").status, 200);
}

TEST_F(LanServerTest, WithoutAnMdnsDaemonRequestsAreStillAnswered) {
  mdns.reset();
  port = start();
  ASSERT_TRUE(eventually([&] { return state->lan.problem.get().has_value(); }));
  EXPECT_EQ(state->lan.problem.get(), lan_sentence::kNoAnnouncement);
  EXPECT_EQ(state->mdns_creation.load(), state::MdnsCreation::Failed);
  EXPECT_EQ(send("GET", "/hello").status, 200);
}

TEST_F(LanServerTest, RefusedAnnouncementsAreLoggedAndServingGoesOn) {
  struct Case {
    MdnsError::Kind kind;
    const char* line;
  };
  const Case cases[] = {
      {MdnsError::Kind::Describe,
       "could not describe Zovazedez for the Wi-Fi: refused by the test"},
      {MdnsError::Kind::Announce, "could not announce Zovazedez on the Wi-Fi: refused by the test"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    mdns->refuse = c.kind;
    state->lan.started.store(false);
    port = start();
    ASSERT_TRUE(eventually([&] {
      for (const auto& l : capture.lines())
        if (l.find(c.line) != std::string::npos) return true;
      return false;
    })) << c.line;
    EXPECT_EQ(state->lan.problem.get(), std::nullopt);
    EXPECT_EQ(send("GET", "/hello").status, 200);
    // Nothing of the secret or the headers reaches the log.
    for (const auto& l : capture.lines()) {
      EXPECT_EQ(l.find(kPhoneSecret), std::string::npos) << l;
      EXPECT_EQ(l.find("x-tolvo"), std::string::npos) << l;
    }
  }
}

// Peers outside the own network never reach a route, end to end: the
// addresses live on the namespace's loopback.
TEST_F(LanServerTest, ForeignPeersGet403InANamespace) {
  ZV_RUN_IN_NETNS();
  for (const char* a : {"203.0.113.5/32", "100.64.0.1/32", "10.200.0.1/32"})
    ASSERT_EQ(fakes::sh(std::string("ip addr add ") + a + " dev lo"), 0) << a;
  port = start(0, "10.200.0.1");
  const auto server = ip::make_address("10.200.0.1");
  for (const char* foreign : {"203.0.113.5", "100.64.0.1"}) {
    auto r = fakes::lan_send(server, port, "GET", "/hello", phone.sign("GET", "/hello", ""), {},
                             ip::make_address(foreign));
    EXPECT_EQ(r.status, 403) << foreign;
    EXPECT_EQ(json::parse(r.body)["error"], lan_sentence::kNotOwnNetwork) << foreign;
    EXPECT_EQ(r.header("cache-control"), std::nullopt) << foreign;
  }
  auto own =
      fakes::lan_send(server, port, "GET", "/hello", phone.sign("GET", "/hello", ""), {}, server);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(last_ip(), "10.200.0.1");
}

// A child process that opens `count` connections from each of `sources` to
// the server, sends the start of a request on each and holds them until the
// returned descriptor is closed (or 120 s pass). The child takes back the
// descriptor limit `own`, so the flood is not bounded by the test's.
struct Flood {
  pid_t pid = -1;
  int hold = -1;  // closing it ends the child
};
Flood start_flood(const std::vector<const char*>& sources, const ip::address& server,
                  std::uint16_t port, int count, const rlimit& own) {
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);
    ::setrlimit(RLIMIT_NOFILE, &own);
    ::close(ready[0]);
    ::close(hold[1]);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(server.to_v4().to_uint());
    const char head[] = "GET /hello HTTP/1.1\r\n";
    int opened = 0;
    for (const char* source : sources) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(ip::make_address_v4(source).to_uint());
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          continue;
        }
        (void)!::write(fd, head, sizeof head - 1);
        ++opened;
      }
    }
    (void)!::write(ready[1], &opened, sizeof opened);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  int opened = 0;
  (void)!::read(ready[0], &opened, sizeof opened);
  ::close(ready[0]);
  return {pid, hold[1]};
}

// A peer on the network cannot take the program's descriptors: a flood of
// idle connections from a neighbour on the own network and from a foreign
// address leaves the phone served and the loopback API answering, within a
// descriptor budget far below the flood's size.
TEST_F(LanServerTest, AFloodOfConnectionsLeavesThePhoneAndTheLoopbackApiServed) {
  ZV_RUN_IN_NETNS();
  for (const char* a : {"10.200.0.1/32", "10.200.0.2/32", "10.200.0.3/32", "203.0.113.5/32"})
    ASSERT_EQ(fakes::sh(std::string("ip addr add ") + a + " dev lo"), 0) << a;
  const auto server = ip::make_address("10.200.0.1");
  LanOptions options;
  options.listen_address = "10.200.0.1";
  options.port = 0;
  options.blocking = &pool;
  options.announce = false;
  // Far longer than the test: an idle connection is never let go by time.
  options.head_timeout = std::chrono::seconds(300);
  const auto started = start_with_local_api(options);
  ASSERT_TRUE(started.has_value());
  const std::uint16_t api = *started;

  // The flood alone could take every descriptor the program has left.
  constexpr int kFloodPerSource = 150;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                      std::filesystem::directory_iterator());
  rlimit narrow = before;
  narrow.rlim_cur = static_cast<rlim_t>(open_now) + kFloodPerSource / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  const Flood flood =
      start_flood({"10.200.0.3", "203.0.113.5"}, server, port, kFloodPerSource, before);
  ASSERT_GT(flood.pid, 0);

  const auto phone_answer =
      fakes::lan_send(server, port, "GET", "/hello", phone.sign("GET", "/hello", ""), {},
                      ip::make_address("10.200.0.2"), std::chrono::seconds(20));
  const auto api_answer = fakes::lan_send(kLoopback, api, "GET", "/status", {}, {}, std::nullopt,
                                          std::chrono::seconds(20));
  // Foreign peers are still answered, at once, while the flood holds.
  const auto foreign = fakes::lan_send(server, port, "GET", "/hello", {}, {},
                                       ip::make_address("203.0.113.5"), std::chrono::seconds(20));

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ::close(flood.hold);
  int status = 0;
  ::waitpid(flood.pid, &status, 0);

  EXPECT_EQ(phone_answer.status, 200) << phone_answer.body;
  EXPECT_NE(api_answer.status, 0) << "the loopback API did not answer";
  EXPECT_EQ(foreign.status, 403);
}

// Every byte a peer makes the server hold is bounded: a request that never
// ends (its head, a chunk-size line, its trailer) is refused with its
// status and its connection closed long before the peer stops sending, as
// are malformed and oversized ones.
constexpr std::size_t kEndless = 64 * 1024 * 1024;
// What the socket buffers on both sides hold, with room to spare; far less
// than kEndless.
constexpr std::size_t kTakenAtMost = 32 * 1024 * 1024;

struct EndlessCase {
  const char* what;
  std::string start;
  std::size_t filler;
  int status;
};

std::vector<EndlessCase> endless_cases(const std::string& post) {
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"endless head", "GET /hello HTTP/1.1\r\nX-Fill: ", kEndless, 431},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 0, 400},
      {"announced length over the limit", post + "Content-Length: 2097153\r\n\r\n", kEndless, 413},
      {"chunk over the limit", chunked + "200001\r\n", kEndless, 413},
      {"endless chunk extension", chunked + "1;x=", kEndless, 413},
      {"endless chunk extension after a chunk", chunked + "1\r\na\r\n1;x=", kEndless, 413},
      {"endless trailer", chunked + "1\r\na\r\n0\r\nX-Trailer: ", kEndless, 431},
  };
}

TEST_F(LanServerTest, RequestsThatNeverEndAreRefusedAndClosedEarly) {
  port = start();
  for (const auto& c : endless_cases("POST /update HTTP/1.1\r\nHost: x\r\n")) {
    const auto out =
        fakes::send_endless(kLoopback, port, c.start, 'a', c.filler, std::chrono::seconds(20));
    EXPECT_EQ(out.status, c.status) << c.what << ": " << out.answer.substr(0, 200);
    EXPECT_TRUE(out.closed) << c.what;
    EXPECT_LT(out.sent, kTakenAtMost) << c.what;
  }
  EXPECT_EQ(send("GET", "/hello").status, 200);
}

// A connection held open for a phone's signed request, from `source`. Every
// wait on it is bounded by kHeldLimit.
struct HeldConnection {
  static constexpr auto kHeldLimit = std::chrono::seconds(20);
  boost::asio::io_context io;
  boost::beast::tcp_stream stream{io};
  boost::beast::flat_buffer buffer;

  bool open(std::uint16_t port, const ip::address& source) {
    boost::beast::error_code ec;
    stream.socket().open(ip::tcp::v4(), ec);
    if (!ec) stream.socket().bind(ip::tcp::endpoint(source, 0), ec);
    if (!ec) stream.socket().connect(ip::tcp::endpoint(kLoopback, port), ec);
    return !ec;
  }
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

  // One request as it goes on the wire.
  static std::string wire(boost::beast::http::verb method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [n, v] : headers) req.insert(n, v);
    req.body() = body;
    if (!body.empty()) req.prepare_payload();
    std::ostringstream out;
    out << req;
    return std::move(out).str();
  }
  // Writes `bytes` and comes back.
  bool put(std::string_view bytes) {
    boost::beast::error_code ec;
    boost::asio::write(stream.socket(), boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // Sends one GET (headers as given) and reads its answer. With a `pause`,
  // the request goes in two halves that far apart: one on its way all that
  // time.
  std::optional<Answer> ask(const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::chrono::milliseconds pause = {}) {
    const std::string request = wire(boost::beast::http::verb::get, target, headers);
    std::string_view rest = request;
    if (pause.count() > 0) {
      if (!put(rest.substr(0, rest.size() / 2))) return std::nullopt;
      rest.remove_prefix(rest.size() / 2);
      std::this_thread::sleep_for(pause);
    }
    if (!put(rest)) return std::nullopt;
    return answer();
  }
  // Reads one answer.
  std::optional<Answer> answer() {
    Answer res;
    bool answered = false;
    stream.expires_after(kHeldLimit);
    boost::beast::http::async_read(
        stream, buffer, res, [&](boost::beast::error_code rec, std::size_t) { answered = !rec; });
    io.restart();
    io.run_for(kHeldLimit + std::chrono::seconds(1));
    if (!answered) return std::nullopt;
    return res;
  }
  // True when the server ends the connection within kHeldLimit.
  bool ended_by_server() {
    char one;
    bool ended = false;
    stream.expires_after(kHeldLimit);
    stream.async_read_some(
        boost::asio::buffer(&one, 1), [&](boost::beast::error_code ec, std::size_t) {
          ended = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
        });
    io.restart();
    io.run_for(kHeldLimit + std::chrono::seconds(1));
    return ended;
  }
};

ip::address loopback_host(int n) {
  return ip::make_address_v4("127.0.0." + std::to_string(n));
}

// Idle connections from eight neighbours take every place; the phone at its
// known address, a phone at an address never seen and a peer never seen are
// still answered: the oldest connections that carried no signed request
// make room. The connections are accepted in the order they arrive, so the
// flood is in before any of them.
TEST_F(LanServerTest, AFullServerMakesRoomForThePhoneAndNewPeers) {
  LanOptions options;
  options.listen_address = "127.0.0.1";
  options.port = 0;
  options.blocking = &pool;
  options.head_timeout = std::chrono::seconds(300);
  start_lan_server(state, options);
  ASSERT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
  port = *state->lan.port.get();
  state::note_device_ip(*state, kPhoneUdid, loopback_host(2));

  std::vector<std::unique_ptr<HeldConnection>> idle;
  for (int a = 11; a < 11 + 8; ++a) {
    for (std::size_t i = 0; i < kLanConnectionsPerPeer; ++i) {
      auto c = std::make_unique<HeldConnection>();
      ASSERT_TRUE(c->open(port, loopback_host(a)));
      boost::asio::write(c->stream.socket(),
                         boost::asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
      idle.push_back(std::move(c));
    }
  }
  ASSERT_EQ(idle.size(), kLanConnectionLimit);

  const auto known = fakes::lan_send(kLoopback, port, "GET", "/hello",
                                     phone.sign("GET", "/hello", ""), {}, loopback_host(2));
  EXPECT_EQ(known.status, 200) << known.body;
  const auto moved = fakes::lan_send(kLoopback, port, "GET", "/hello",
                                     phone.sign("GET", "/hello", ""), {}, loopback_host(3));
  EXPECT_EQ(moved.status, 200) << moved.body;
  const auto stranger =
      fakes::lan_send(kLoopback, port, "GET", "/nothing", {}, {}, loopback_host(4));
  EXPECT_EQ(stranger.status, 404);
  // The oldest of the flood made the room.
  EXPECT_TRUE(idle.front()->ended_by_server());
}

// A connection closed for a newcomer just after its request came in does
// not have that request answered or acted on: its answer could not reach the
// phone, which sends the request again, and only that one starts an update.
// The io thread is held while the newcomer arrives and then the request, so
// that the server takes in both before it runs either.
TEST_F(LanServerTest, ARequestOnAConnectionClosedForANewcomerIsNotActedOn) {
  sign_in();
  port = start();
  const auto neighbour = loopback_host(5);
  // The oldest of its address's connections, which carried no signed
  // request: the first to go for a newcomer from there.
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (std::size_t i = 0; i < kLanConnectionsPerPeer; ++i) {
    auto c = std::make_unique<HeldConnection>();
    ASSERT_TRUE(c->open(port, neighbour));
    const auto unsigned_answer = c->ask("/nothing", {});
    ASSERT_TRUE(unsigned_answer);
    ASSERT_EQ(unsigned_answer->result_int(), 404u);
    ASSERT_TRUE(unsigned_answer->keep_alive());
    held.push_back(std::move(c));
  }
  HeldConnection& oldest = *held.front();
  const std::string body = update_body("one.tolvo.app");
  const auto headers = phone.sign("POST", "/update", body);
  const std::string update =
      HeldConnection::wire(boost::beast::http::verb::post, "/update", headers, body);

  HeldConnection newcomer;
  bool sent = false;
  {
    auto holding = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held_now = holding->get_future();
    boost::asio::post(io, [holding, released] {
      holding->set_value();
      released.wait();
    });
    held_now.wait();
    const bool opened = newcomer.open(port, neighbour);
    sent = opened && oldest.put(update);
    release.set_value();
  }
  ASSERT_TRUE(sent);
  const auto lost = oldest.answer();
  ASSERT_FALSE(lost) << "the request was answered: the newcomer closed another connection";

  // The phone's second try, the very same request: its nonce was never used.
  const auto again = fakes::lan_send(kLoopback, port, "POST", "/update", headers, body, neighbour);
  EXPECT_EQ(again.status, 202) << again.body;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !requests.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests.size(), 1u);
}

// When every place holds a connection that carried a phone's signed
// request, a newcomer is told the server is busy rather than closed
// unanswered; and one address cannot take more than its share.
TEST_F(LanServerTest, ANewcomerGets503OnlyWhenEveryPlaceIsAPhones) {
  port = start();
  std::vector<std::unique_ptr<HeldConnection>> phones;
  for (int a = 11; a < 11 + 8; ++a) {
    for (std::size_t i = 0; i < kLanConnectionsPerPeer; ++i) {
      auto c = std::make_unique<HeldConnection>();
      ASSERT_TRUE(c->open(port, loopback_host(a)));
      const auto res = c->ask("/hello", phone.sign("GET", "/hello", ""));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->result_int(), 200u);
      phones.push_back(std::move(c));
    }
  }
  for (int a : {11, 30}) {
    const auto late = fakes::lan_send(kLoopback, port, "GET", "/hello",
                                      phone.sign("GET", "/hello", ""), {}, loopback_host(a));
    EXPECT_EQ(late.status, 503) << a;
    EXPECT_EQ(json::parse(late.body.empty() ? "{}" : late.body)["error"], lan_sentence::kBusy);
  }
  // A place given back is taken again.
  phones.pop_back();
  EXPECT_TRUE(eventually([&] {
    return fakes::lan_send(kLoopback, port, "GET", "/hello", phone.sign("GET", "/hello", ""), {},
                           loopback_host(30))
               .status == 200;
  }));
}

// A refused signature ends its connection, and no connection outlives its
// lifetime, however busy its peer keeps it; but the end of its life never
// falls on a request already on its way: a phone that polls on one
// connection, each request taking a while to arrive, has every request
// answered until an answer says the connection ends.
TEST_F(LanServerTest, ConnectionsEndAfterARefusalAndAtTheEndOfTheirLife) {
  LanOptions options;
  options.listen_address = "127.0.0.1";
  options.port = 0;
  options.blocking = &pool;
  // The first answer is kept when it leaves within the life less a head's
  // time limit of accept: through the phone's note (a synced save), on a
  // busy machine that may take seconds.
  options.head_timeout = std::chrono::seconds(4);
  options.connection_lifetime = std::chrono::seconds(14);
  start_lan_server(state, options);
  ASSERT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
  port = *state->lan.port.get();

  HeldConnection refused;
  ASSERT_TRUE(refused.open(port, kLoopback));
  const auto answer = refused.ask("/hello", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 401u);
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(refused.ended_by_server());

  HeldConnection polled;
  ASSERT_TRUE(polled.open(port, kLoopback));
  // Far more requests than fit in the life (one every 300 ms or more).
  constexpr int kAtMost = 100;
  int kept = 0;
  bool closed = false;
  for (int i = 0; i < kAtMost && !closed; ++i) {
    const auto polled_answer =
        polled.ask("/hello", phone.sign("GET", "/hello", ""), std::chrono::milliseconds(300));
    ASSERT_TRUE(polled_answer) << "request " << i << " after a kept answer was not answered";
    EXPECT_EQ(polled_answer->result_int(), 200u);
    if (polled_answer->keep_alive()) {
      ++kept;
    } else {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(kept, 1);
  EXPECT_TRUE(polled.ended_by_server());
}

// On a LAN made of a veth pair, a neighbour on many addresses fills every
// place with idle connections and sends requests that never end; the phone
// and the loopback API are still answered, each endless request is cut
// short, and the program's memory stays bounded.
TEST_F(LanServerTest, AnAttackerOnTheLanLeavesThePhoneServedAndMemoryBounded) {
  ZV_RUN_IN_NETNS();
  fakes::NetnsThread peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1"), 0);
  ASSERT_EQ(fakes::sh("ip addr add 10.79.0.1/24 dev zv0 && ip link set zv0 up"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())), 0);
  std::string peer_setup = "ip link set lo up && ip link set zv1 up";
  for (int a = 2; a < 40; ++a)
    peer_setup += " && ip addr add 10.79.0." + std::to_string(a) + "/24 dev zv1";
  ASSERT_EQ(peer.run([&] { return fakes::sh(peer_setup); }), 0);
  auto lan = [](int n) { return ip::make_address_v4("10.79.0." + std::to_string(n)); };

  LanOptions options;
  options.listen_address = "10.79.0.1";
  options.port = 0;
  options.blocking = &pool;
  options.announce = false;
  // Far longer than the test: no connection is let go by time.
  options.head_timeout = std::chrono::seconds(300);
  options.body_timeout = std::chrono::seconds(300);
  const auto started = start_with_local_api(options);
  ASSERT_TRUE(started.has_value());
  const std::uint16_t api = *started;
  state::note_device_ip(*state, kPhoneUdid, lan(2));
  const std::size_t memory_before = heap::resident().peak;

  // Seven addresses hold 56 idle connections...
  std::vector<const char*> idle_sources;
  std::vector<std::string> idle_names;
  for (int a = 10; a < 17; ++a) idle_names.push_back("10.79.0." + std::to_string(a));
  for (const auto& n : idle_names) idle_sources.push_back(n.c_str());
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const Flood flood = peer.run([&] { return start_flood(idle_sources, lan(1), port, 8, own); });
  ASSERT_GT(flood.pid, 0);
  // ...and four more send eight requests that never end, taking the rest.
  constexpr std::size_t kAttackFiller = 40 * 1024 * 1024;
  const std::string endless =
      "POST /update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=";
  auto attacks = peer.run([&] {
    std::vector<std::future<fakes::EndlessOutcome>> started;
    for (int a = 20; a < 24; ++a)
      for (int i = 0; i < 2; ++i)
        started.push_back(std::async(std::launch::async, [&, a] {
          return fakes::send_endless(lan(1), port, endless, 'a', kAttackFiller,
                                     std::chrono::seconds(40), lan(a));
        }));
    return started;
  });

  const auto phone_answer = peer.run([&] {
    return fakes::lan_send(lan(1), port, "GET", "/hello", phone.sign("GET", "/hello", ""), {},
                           lan(2), std::chrono::seconds(20));
  });
  const auto api_answer = fakes::lan_send(kLoopback, api, "GET", "/status", {}, {}, std::nullopt,
                                          std::chrono::seconds(20));
  std::vector<fakes::EndlessOutcome> outcomes;
  for (auto& a : attacks) outcomes.push_back(a.get());
  const std::size_t memory_after = heap::resident().peak;

  ::close(flood.hold);
  int status = 0;
  ::waitpid(flood.pid, &status, 0);

  EXPECT_EQ(phone_answer.status, 200) << phone_answer.body;
  EXPECT_NE(api_answer.status, 0) << "the loopback API did not answer";
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.closed);
    EXPECT_LT(o.sent, kAttackFiller / 2);
  }
  EXPECT_LT(memory_after - memory_before, std::size_t(96) * 1024 * 1024);
}

// A connection carries a bounded number of requests: the last one is
// answered with a close.
TEST_F(LanServerTest, AConnectionCarriesAtMostAHundredRequests) {
  port = start();
  boost::asio::io_context client;
  boost::beast::tcp_stream stream(client);
  stream.expires_after(std::chrono::seconds(120));
  stream.connect(ip::tcp::endpoint(kLoopback, port));
  boost::beast::flat_buffer buffer;
  std::size_t answered = 0;
  bool closed_by_server = false;
  for (std::size_t i = 0; i < kLanRequestsPerConnection + 5; ++i) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/hello", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [n, v] : phone.sign("GET", "/hello", "")) req.insert(n, v);
    boost::beast::error_code ec;
    bhttp::write(stream, req, ec);
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res, ec);
    if (ec) break;
    ++answered;
    EXPECT_EQ(res.result_int(), 200u);
    if (!res.keep_alive()) {
      closed_by_server = true;
      break;
    }
  }
  EXPECT_EQ(answered, kLanRequestsPerConnection);
  EXPECT_TRUE(closed_by_server);
}

// A peer on the other side of a veth pair finds the announcement through its
// own embedded responder.
TEST_F(LanServerTest, PeerResolvesTheAnnouncementInANamespace) {
  ZV_RUN_IN_NETNS();
  fakes::NetnsThread peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1"), 0);
  // No IPv6 link-local addresses: the announcement's host then has the one
  // address, rather than whichever the kernel has finished setting up when
  // the peer resolves it (on a busy machine, that may be the IPv6 one).
  ASSERT_EQ(fakes::sh("ip link set zv0 addrgenmode none"), 0);
  ASSERT_EQ(fakes::sh("ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())), 0);
  ASSERT_EQ(peer.run([] {
    return fakes::sh(
        "ip link set lo up && ip link set zv1 addrgenmode none && ip addr add 10.77.0.2/24 dev zv1 "
        "&& ip link set zv1 up");
  }),
            0);

  set_mdns_factory(make_embedded_avahi_daemon);
  port = start();
  const std::string id = state::zovazizor_id(*state);

  std::mutex m;
  std::vector<BrowseEvent> seen;
  auto browser = peer.run([&] { return make_embedded_avahi_daemon("zv-peer"); });
  ASSERT_TRUE(browser) << browser.error().one_line();
  ASSERT_TRUE((*browser)->browse("_tolvo-zovazizor._tcp", [&](const BrowseEvent& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  }));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(m);
        for (const auto& e : seen)
          if (e.kind == BrowseEvent::Kind::Resolved && e.protocol == 4) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << "no announcement seen";
  std::lock_guard lock(m);
  const auto it = std::ranges::find_if(seen, [](const BrowseEvent& e) {
    return e.kind == BrowseEvent::Kind::Resolved && e.protocol == 4;
  });
  EXPECT_EQ(it->instance, "Tolvo Zovazedez " + id.substr(0, 8));
  EXPECT_EQ(it->host, "tolvo-companion-" + id.substr(0, 8) + ".local");
  EXPECT_EQ(it->port, port);
  EXPECT_EQ(it->address, ip::make_address("10.77.0.1"));
  const std::vector<std::pair<std::string, std::string>> txt = {{"id", id}, {"v", "1"}};
  EXPECT_EQ(it->txt, txt);
  EXPECT_EQ(state->lan.problem.get(), std::nullopt);
}

// The LAN server serving again (after its listener ended) registers its
// announcement again, maybe on another port: that takes the old one's place.
// Two of them would collide on the one instance name, and the phone would
// find the computer at the old port under the real name.
TEST(EmbeddedMdns, ANewRegistrationOfATypeReplacesTheOld) {
  ZV_RUN_IN_NETNS();
  fakes::NetnsThread peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(fakes::sh("ip link add zv0 type veth peer name zv1"), 0);
  ASSERT_EQ(fakes::sh("ip addr add 10.78.0.1/24 dev zv0 && ip link set zv0 up"), 0);
  ASSERT_EQ(fakes::sh("ip link set zv1 netns " + std::to_string(peer.tid())), 0);
  ASSERT_EQ(peer.run([] {
    return fakes::sh("ip link set lo up && ip addr add 10.78.0.2/24 dev zv1 && ip link set zv1 up");
  }),
            0);

  auto daemon = make_embedded_avahi_daemon("tolvo-companion-1a2b3c4d");
  ASSERT_TRUE(daemon) << daemon.error().one_line();
  MdnsService service{.type = "_tolvo-zovazizor._tcp",
                      .instance = "Tolvo Zovazedez 1a2b3c4d",
                      .host = "tolvo-companion-1a2b3c4d.local.",
                      .port = 40001,
                      .txt = {{"id", "1a2b3c4d-0000"}, {"v", "1"}}};
  ASSERT_TRUE((*daemon)->register_service(service));
  service.port = 40002;
  ASSERT_TRUE((*daemon)->register_service(service));

  // What the peer holds for each instance: its last resolved port, until a
  // removal.
  std::mutex m;
  std::map<std::string, std::uint16_t> live;
  auto browser = peer.run([] { return make_embedded_avahi_daemon("zv-peer"); });
  ASSERT_TRUE(browser) << browser.error().one_line();
  ASSERT_TRUE((*browser)->browse("_tolvo-zovazizor._tcp", [&](const BrowseEvent& e) {
    if (e.protocol != 4) return;
    std::lock_guard lock(m);
    if (e.kind == BrowseEvent::Kind::Resolved)
      live[e.instance] = e.port;
    else
      live.erase(e.instance);
  }));
  const std::map<std::string, std::uint16_t> want = {{"Tolvo Zovazedez 1a2b3c4d", 40002}};
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(m);
        return live == want;
      },
      std::chrono::seconds(30)))
      << [&] {
           std::lock_guard lock(m);
           return ::testing::PrintToString(live);
         }();
}

}  // namespace
}  // namespace zovazizor::network::lan_server_tests
