// A shared state over a fresh data folder, an in-memory credential store and
// a manual clock at Unix time 1,700,000,000, with one phone that holds a
// launcher secret.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "fakes/co_run.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

inline constexpr const char* kPhoneUdid = "00008110-001A2B3C4D5E6F70";
inline const std::string kPhoneSecret =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class NetworkTest : public ::testing::Test {
 protected:
  std::shared_ptr<state::AppState> load() {
    auto s = state::load_state(dir.path(), io.get_executor(), secrets, clock);
    fakes::run_now(
        state::ensure_launcher_secret(*s, kPhoneUdid, "Ann's iPhone", [] { return kPhoneSecret; }));
    return s;
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)};
};

}  // namespace zovazizor::network
