// A keyring call that waits on the desktop's unlock prompt, for as long as
// nobody answers it: everything that reads the Wi-Fi list (the LAN server's
// accept loop and signature check, the loopback API's status, the presence
// report, the phone refresh's notes) answers meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/co_run.hpp"
#include "fakes/held_secret_store.hpp"
#include "fakes/lan_phone.hpp"
#include "fakes/temp_dir.hpp"
#include "network/lan.hpp"
#include "network/mdns.hpp"
#include "platform/keyring_lane.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network::held_keyring_tests {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";
// The fixture stores this as the phone's key and LanPhone signs with it, so both sides must use
// the same text.
const std::string kSecret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
const ip::address kLoopback = ip::make_address("127.0.0.1");

// Looks every 5 ms for up to a minute, and once more after the deadline, so a condition that came
// true during the last sleep still counts.
template <class F>
bool eventually(F ready) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A background token read (the presence's, the updater's).
asio::awaitable<void> read_token(platform::KeyringLanePtr keyring) {
  (void)co_await keyring->get_text("one.tolvo.zovazizor.tolvo-account", "device-token");
}

// Runs the LAN server and the loopback API on one io thread over a secret store that can be told
// to hold its calls. The tests talk to both from other threads, so a blocked io thread shows up as
// a request that gets no answer.
class HeldKeyringTest : public ::testing::Test {
 protected:
  // Pairs one phone while the keyring still answers, then starts the io thread and both servers.
  // The tests set their holds only after this, so the phone's key is already in place.
  void SetUp() override {
    // With the factory failing, no responder is started on the machine that runs the tests.
    set_mdns_factory([](const std::string&) -> Result<std::shared_ptr<MdnsDaemon>> {
      return fail_msg("no mDNS here");
    });
    state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
    ASSERT_EQ(fakes::run_now(state::ensure_launcher_secret(*state, kUdid, "Ann's iPhone",
                                                           [] { return kSecret; })),
              kSecret);
    state::enable_wifi_device(*state, kUdid, "Ann's iPhone");
    // The tests' requests come from loopback, so that is the address noted for the phone.
    state::note_device_ip(*state, kUdid, kLoopback);
    runner = std::thread([this] { io.run(); });

    LanOptions options;
    options.listen_address = "127.0.0.1";
    // Port 0 lets the system pick a free port; the one chosen is read back from the state below.
    options.port = 0;
    options.blocking = &pool;
    options.announce = false;
    start_lan_server(state, options);
    ASSERT_TRUE(eventually([&] { return state->lan.port.get().has_value(); }));
    lan_port = *state->lan.port.get();
    // The API reports its port from the io thread, and the promise carries it over to this one.
    std::promise<std::uint16_t> listening;
    auto listened = listening.get_future();
    boost::asio::co_spawn(
        io,
        service::api::serve_local_api(
            state, {.port = 0,
                    .site_host = "tolvo.test",
                    .on_listening = [&listening](std::uint16_t p) { listening.set_value(p); }}),
        boost::asio::detached);
    ASSERT_EQ(listened.wait_for(30s), std::future_status::ready);
    api_port = listened.get();
  }
  // The held calls are let go first, since a thread still waiting inside the store could not be
  // joined. The mDNS factory is put back because later tests in the process share it.
  void TearDown() override {
    secrets->release_reads();
    io.stop();
    // TearDown also runs after a SetUp that failed before starting the thread, and joining a
    // thread that was never started throws.
    if (runner.joinable()) runner.join();
    pool.join();
    set_mdns_factory({});
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  // Keeps io.run() from returning whenever nothing is pending; io.stop() in TearDown ends it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<testing::HeldSecretStore> secrets = std::make_shared<testing::HeldSecretStore>();
  // The phone below is initialised from this clock, so the clock must stay declared above it.
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)};
  // Declared after io, so it is released before the context whose executor it was given.
  std::shared_ptr<state::AppState> state;
  fakes::LanPhone phone{kUdid, kSecret, clock};
  std::uint16_t lan_port = 0;
  std::uint16_t api_port = 0;
};

// Runs `f` on a thread of its own; true when it returned within 10 s.
bool answers(const std::function<void()>& f) {
  // A future from std::async waits in its destructor, so even a false is returned only once f has
  // ended. That lets callers capture locals by reference, and it is why their requests carry a
  // time limit of their own.
  auto done = std::async(std::launch::async, f);
  return done.wait_for(10s) == std::future_status::ready;
}

// Starts a key store that cannot finish, does everything that reads or changes the Wi-Fi list, and
// only then lets the keyring answer.
TEST_F(HeldKeyringTest, TheWifiListIsReadAndChangedWhileAKeyringCallWaits) {
  struct Hold {
    const char* what;
    std::function<void(testing::HeldSecretStore&)> hold;
  };
  // The second case lets reads through, so only the storing of the new key is stuck.
  const Hold holds[] = {
      {"every call waits", [](testing::HeldSecretStore& s) { s.hold_every_call(); }},
      {"only writes wait", [](testing::HeldSecretStore& s) { s.hold_writes_only(); }},
  };
  int round = 0;
  for (const auto& h : holds) {
    SCOPED_TRACE(h.what);
    // Set again in each round, because the release at the end of the round before lifted the hold.
    h.hold(*secrets);
    // A new phone's key on its way to the keyring (the Tolvo app's stamp).
    const std::string newcomer = "NEW-PHONE-" + std::to_string(++round);
    // Runs on its own thread because it returns only after the release. The name is new in each
    // round, so there is a key to store even when only writes wait.
    auto giving = std::async(std::launch::async, [&] {
      return fakes::run_now(state::ensure_launcher_secret(*state, newcomer, "New",
                                                          [] { return std::string(64, 'e'); }));
    });
    // Without this the requests below could be answered before the keyring was busy, and would
    // prove nothing.
    ASSERT_TRUE(secrets->wait_for_held_read(20s));

    fakes::LanAnswer hello;
    // The request is signed, so a 200 means the server had the phone's key at hand without waiting
    // for the keyring.
    EXPECT_TRUE(answers([&] {
      hello = fakes::lan_send(kLoopback, lan_port, "GET", "/hello", phone.sign("GET", "/hello", ""),
                              {}, std::nullopt, 10s);
    }));
    EXPECT_EQ(hello.status, 200) << hello.body;

    fakes::LanAnswer status;
    EXPECT_TRUE(answers([&] {
      // The Origin matches the site_host the API was started with.
      status = fakes::lan_send(
          kLoopback, api_port, "GET", "/status",
          {{"Host", "127.0.0.1:" + std::to_string(api_port)}, {"Origin", "https://tolvo.test"}}, {},
          std::nullopt, 10s);
    }));
    ASSERT_EQ(status.status, 200) << status.body;
    const auto body = nlohmann::json::parse(status.body);
    // In the second round NEW-PHONE-1 already has a key and OTHER-PHONE has been noted, yet only
    // the phone enabled in SetUp is listed.
    ASSERT_EQ(body["pairedDevices"].size(), 1u) << status.body;
    EXPECT_EQ(body["pairedDevices"][0]["udid"], kUdid);

    // What the presence report reads, and what the phone refresh notes.
    std::vector<std::pair<std::string, std::string>> present;
    EXPECT_TRUE(answers([&] { present = state::wifi_devices(*state); }));
    EXPECT_EQ(present.size(), 1u);
    // Changing the address and changing it back makes both calls real changes and leaves loopback
    // in place for the next round's requests.
    EXPECT_TRUE(answers([&] {
      state::note_device_ip(*state, kUdid, ip::make_address("127.0.0.2"));
      state::note_device_ip(*state, kUdid, kLoopback);
      state::note_wifi_device(*state, "OTHER-PHONE", "Other");
    }));

    // The store must still be pending here; otherwise the answers above were given while nothing
    // was held.
    EXPECT_EQ(giving.wait_for(0s), std::future_status::timeout) << "the keyring did not wait";
    // This lets held writes go as well: the second round holds nothing else, and its call finishes
    // too.
    secrets->release_reads();
    ASSERT_EQ(giving.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(giving.get(), std::string(64, 'e'));
  }
}

// Two POST /link (a page retrying) while the keyring does not answer, with
// the background's token reads waiting too: GET /status answers meanwhile,
// and each link answers with its sentence once its bound has passed.
TEST_F(HeldKeyringTest, TwoLinksWaitingOnTheKeyringLeaveTheStatusAnswering) {
  secrets->hold_every_call();
  // Nobody awaits these eight reads; they are there so that the links meet a keyring that already
  // has calls waiting.
  for (int i = 0; i < 8; ++i)
    boost::asio::co_spawn(io, read_token(state->keyring), boost::asio::detached);
  // The 60 s limit is longer than the waits in this test, so it is the API that ends a call and
  // not the client.
  const auto api = [&](const char* method, const char* path, std::string body) {
    return fakes::lan_send(kLoopback, api_port, method, path,
                           {{"Host", "127.0.0.1:" + std::to_string(api_port)},
                            {"Origin", "https://tolvo.test"},
                            {"Content-Type", "application/json"}},
                           std::move(body), std::nullopt, 60s);
  };
  const std::string link =
      R"({"token":")" + std::string(64, 'a') + R"(","account":"person@example.com"})";
  auto first = std::async(std::launch::async, [&] { return api("POST", "/link", link); });
  auto second = std::async(std::launch::async, [&] { return api("POST", "/link", link); });
  ASSERT_TRUE(secrets->wait_for_held_calls(1, 20s));
  // The waits must be on the manual clock before it moves, since one begun afterwards would count
  // from the later time and not run out.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 2; }));

  fakes::LanAnswer status;
  // The clock has not moved yet, so the links are still waiting while the status is asked for.
  EXPECT_TRUE(answers([&] { status = api("GET", "/status", ""); }))
      << "GET /status waits behind the links";
  EXPECT_EQ(status.status, 200) << status.body;

  // Moves exactly the keyring's answer bound, so both links run out of time at once without a real
  // wait.
  clock.advance(platform::kKeyringAnswerWait);
  // The two links are alike, so each must end with the same status and sentence.
  for (auto* reply : {&first, &second}) {
    ASSERT_EQ(reply->wait_for(20s), std::future_status::ready);
    const auto answer = reply->get();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"],
              std::string(state::sentence::kLinkNotKept));
  }
  // The keyring opens after the page was told: the link it was told was not
  // kept does not stay in force.
  secrets->release_reads();
  // The token is looked for through the keyring lane and then in the store underneath, so a write
  // that landed after the refusal would be seen.
  EXPECT_EQ(fakes::run_now(service::load_device_token(*state->keyring)), std::nullopt);
  EXPECT_FALSE(secrets->inner().contains(service::kTokenService, service::kTokenUser));
}

}  // namespace
}  // namespace zovazizor::network::held_keyring_tests
