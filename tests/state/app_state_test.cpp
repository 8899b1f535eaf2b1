/*
 * Checks the application state as loaded from a data folder: its start values, the API error, the
 * change signal and the stored identifier. Each test calls load() on the fixture's folder, then
 * changes or reads the state's fields. Loading a second time from the same folder shows what was
 * written to disk.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "state_fixture.hpp"

namespace zovazizor::state {
namespace {

class AppStateTest : public StateTest {};

TEST_F(AppStateTest, EmptyDataFolderGivesStartValuesAndWritesNothing) {
  auto state = load();
  EXPECT_TRUE(state->installs.get().empty());
  EXPECT_EQ(state->wireless.get(), Wireless{});
  EXPECT_EQ(state->sign_in.get().state, "signedOut");
  EXPECT_FALSE(state->sign_in.get().codeSentBySms);
  EXPECT_EQ(state->support_install.get().state, "idle");
  EXPECT_EQ(state->connect.get().state, "idle");
  EXPECT_FALSE(state->api_error.get());
  EXPECT_FALSE(state->phone_cache.get());
  EXPECT_FALSE(state->lan.port.get());
  // Loading alone must not create files with default values.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(AppStateTest, ApiErrorIsSetAndCleared) {
  auto state = load();
  set_api_error(*state, "Another program is using port 47821.");
  EXPECT_EQ(state->api_error.get(), "Another program is using port 47821.");
  set_api_error(*state, std::nullopt);
  EXPECT_FALSE(state->api_error.get());
}

TEST_F(AppStateTest, ChangedSignalRaisedTwiceWhileNobodyWaitsWakesOnce) {
  auto state = load();
  state->changed.raise();
  // Raises aren't counted: the second finds one already pending, so the two together give a single
  // wake.
  state->changed.raise();
  int wakes = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          co_await state->changed.wait();
          ++wakes;
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wakes, 1);
  state->changed.raise();
  // A context that ran out of work stays stopped until restart(), and the next run would then
  // return at once.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wakes, 2);
}

TEST_F(AppStateTest, UnparsableWirelessFileGetsANewIdentifierOnFirstUse) {
  testing::spit(dir / "wireless.json", "{ not json");
  auto state = load();
  EXPECT_EQ(state->wireless.get().zovazizorId, "");
  const auto id = zovazizor_id(*state);
  EXPECT_EQ(id.size(), 32u);
  // The second load reads the folder afresh, so an equal identifier proves that the first use
  // saved it.
  EXPECT_EQ(load()->wireless.get().zovazizorId, id);
}

}  // namespace
}  // namespace zovazizor::state
