#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/clock.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"

namespace zovazizor::state {

// A fresh data folder with what a state over it needs: an in-memory
// credential store and a manual clock.
struct StateFolder {
  std::shared_ptr<AppState> load() {
    return load_state(dir.path(), io.get_executor(), secrets, clock);
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)};
};

// A state over a fresh data folder, as a test fixture.
class StateTest : public ::testing::Test, protected StateFolder {};

}  // namespace zovazizor::state
