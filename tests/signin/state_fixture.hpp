// A program state over a temporary data folder and an in-memory credential
// store, on a hand-driven clock, pointed at the simulated authentication
// service and a working anisette server; its event loop runs on a thread of
// its own so tests can wait on the clock's sleepers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_anisette.hpp"
#include "fakes/fake_grandslam.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "platform/keyring_lane.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_session.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::signin::testing {

class SignInStateTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse";

  SignInStateTest() : work(boost::asio::make_work_guard(io)) {
    runner = std::thread([this] { io.run(); });
    start(secrets);
  }
  ~SignInStateTest() override {
    work.reset();
    io.stop();
    runner.join();
  }

  // A (new) program start over the same data folder with `store`, signing in
  // through the working anisette server.
  void start(std::shared_ptr<platform::SecretStore> store) {
    state = state::load_state(dir.path(), io.get_executor(), std::move(store), clock);
    use_servers({good.url()});
  }
  void use_servers(std::vector<std::string> servers) {
    set_apple_endpoints(
        *state, AppleEndpoints{.auth_base = apple.url(),
                               .extra_ca_pem = fakes::TestCa::shared().root_pem,
                               .developer_services_base = "",
                               .anisette_servers = std::move(servers),
                               // Long enough for a loaded machine; a stalling server costs it once.
                               .anisette_request_timeout = std::chrono::seconds(6)});
  }

  // Runs `task` on the loop, waiting at most 90 s for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // Waits (bounded) until some task sleeps on the clock.
  bool wait_for_sleeper() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clock.sleeper_count() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The e-mail and password as a past sign-in with "remember" left them.
  void remember(const std::string& email, const std::string& password) {
    (void)state::update_settings(dir.path(),
                                 [&](state::Settings& s) { s.rememberedEmail = email; });
    const KeychainEntry entry = apple_id_keychain_entry(email);
    ASSERT_TRUE(secrets->set_text(entry.service, entry.user, password));
  }
  // Read through the keyring's lane: after every call asked before it on
  // the entry (a removal handed to the lane, say).
  std::optional<std::string> stored_password(const std::string& email) {
    const KeychainEntry entry = apple_id_keychain_entry(email);
    auto p =
        fakes::run_now(platform::keyring_lane_for(secrets)->get_text(entry.service, entry.user));
    return p ? *p : std::nullopt;
  }
  state::SignInStatus status() { return state::sign_in_status(*state); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  ManualClock clock;
  zovazizor::testing::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<state::AppState> state;
  std::thread runner;
  fakes::FakeGrandSlam apple{
      fakes::TestCa::shared(),
      {fakes::FakeAnisetteServer::kClientInfo, fakes::FakeAnisetteServer::kUserAgent}};
  fakes::FakeAnisetteServer good;
};

}  // namespace zovazizor::signin::testing
