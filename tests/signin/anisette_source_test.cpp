/*
 * Tests of how anisette data is fetched, cached and renewed, and of the provisioning rounds that
 * may come first. A scripted provider hands out queued answers and records the calls made to it,
 * while a manual clock shared with the source decides how old the data is. Each test queues
 * answers, calls get(), which runs the coroutine to its end, and then inspects the result, the
 * cache and the recorded calls.
 */
#include "signin/anisette_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "signin/grandslam.hpp"

namespace zovazizor::signin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::co_run;

// A provider that answers from a list and stamps data with the test clock.
class ScriptedProvider final : public AnisetteProvider {
 public:
  explicit ScriptedProvider(Clock& clock) : clock_(clock) {}

  // Taken from the front, one per call. When it runs dry the call returns an error, so an
  // unplanned extra request shows up as a failed result.
  std::deque<Result<GetHeadersResult>> answers;
  int header_calls = 0;
  std::vector<bool> provisions;  // the reset flag of each call
  bool provision_fails = false;

  // The stamp comes from the test clock, so data ages only when a test moves that clock.
  AnisetteData data(std::string otp) {
    return AnisetteData{.one_time_password = std::move(otp), .generated_at = clock_.system_now()};
  }

  asio::awaitable<Result<GetHeadersResult>> get_headers() override {
    ++header_calls;
    if (answers.empty()) co_return fail_msg("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  asio::awaitable<Result<GetHeadersResult>> get_headers_with(std::string) override {
    co_return co_await get_headers();
  }
  asio::awaitable<Result<AnisetteClientInfo>> client_info() override {
    co_return AnisetteClientInfo{"ci", "ua"};
  }
  asio::awaitable<Status> provision(const GrandSlam&, bool reset) override {
    // Recorded before the failure check, so failed attempts are counted too.
    provisions.push_back(reset);
    if (provision_fails) co_return fail_msg("Failed to provision");
    co_return Status{};
  }

 private:
  Clock& clock_;
};

class AnisetteSourceTest : public ::testing::Test {
 protected:
  AnisetteSourceTest() {
    auto client = http::Client::create(io.get_executor());
    grandslam.emplace(std::move(*client), AnisetteClientInfo{"ci", "ua"});
    // The source gets the same clock the provider stamps with; otherwise the computed ages would
    // mean nothing. The fixture keeps its own pointer to the provider to script and inspect it.
    source = AnisetteSource{share_anisette_provider(provider), nullptr, &clock};
  }
  Result<std::shared_ptr<const AnisetteData>> get() {
    return co_run(io, get_anisette_data(source, *grandslam));
  }
  GetHeadersResult headers(std::string otp) { return GetHeadersResult{provider->data(otp)}; }

  asio::io_context io;
  // Declared before the provider, whose initialiser takes a reference to it. Members are destroyed
  // in reverse order, so the clock also outlives the fixture's hold on the provider.
  ManualClock clock;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(clock);
  std::optional<GrandSlam> grandslam;
  AnisetteSource source;
};

TEST_F(AnisetteSourceTest, DataIsReusedForLessThan61Seconds) {
  provider->answers.push_back(headers("one"));
  provider->answers.push_back(headers("two"));
  auto first = get();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->one_time_password, "one");

  // At 60.9 s the data is still reused; the further 100 ms below brings it to exactly 61 s, where
  // reuse ends.
  clock.advance(60900ms);
  auto same = get();
  ASSERT_TRUE(same);
  // Compares pointers, not contents: the caller must get the very same cached object.
  EXPECT_EQ(same->get(), first->get());
  EXPECT_EQ(provider->header_calls, 1);

  clock.advance(100ms);  // exactly 61 s
  auto fresh = get();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->one_time_password, "two");
  EXPECT_EQ(source.cached.get(), fresh->get());
}

TEST_F(AnisetteSourceTest, DataFromTheFutureIsRegeneratedWithAWarning) {
  provider->answers.push_back(headers("one"));
  ASSERT_TRUE(get());
  // Setting the system time back one second puts the cached data's stamp ahead of now, so its age
  // would be negative.
  clock.set_system(clock.system_now() - 1s);
  provider->answers.push_back(headers("two"));
  log::Capture capture;
  auto r = get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->one_time_password, "two");
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::HasSubstr(
                                   "Unable to determine anisette data age, treating as expired")));
}

TEST_F(AnisetteSourceTest, AFailedRegenerationKeepsTheOldDataAndTriesAgainNextTime) {
  provider->answers.push_back(headers("one"));
  auto first = get();
  ASSERT_TRUE(first);
  clock.advance(61s);
  provider->answers.push_back(fail_msg("Failed to get anisette headers"));
  auto failed = get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to get anisette headers");
  // A failed fetch must not clear or replace the cached pointer, even though the data it holds has
  // expired.
  EXPECT_EQ(source.cached.get(), first->get());

  // The kept data is still too old, so this call asks the provider again; the earlier failure is
  // not remembered.
  provider->answers.push_back(headers("three"));
  auto next = get();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->one_time_password, "three");
}

TEST_F(AnisetteSourceTest, ProvisionsWithResetOnlyWhenTheServerForgotTheIdentity) {
  // Two provisioning rounds and then data: the first answer leads to provision(false), the second
  // to provision(true), and the third header request succeeds, just within the limit of three.
  provider->answers.push_back(GetHeadersResult{GetHeadersResult::NeedsProvisioning{}});
  provider->answers.push_back(GetHeadersResult{GetHeadersResult::NeedsReprovisioning{}});
  provider->answers.push_back(headers("after"));
  auto r = get();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ((*r)->one_time_password, "after");
  EXPECT_EQ(provider->provisions, (std::vector<bool>{false, true}));
  // Neither lock is left held.
  EXPECT_EQ(source.provider->lock.readers(), 0u);
  EXPECT_FALSE(source.provider->lock.has_writer());
}

TEST_F(AnisetteSourceTest, ThreeRoundsAtMostAndAProvisioningFailureEndsAtOnce) {
  // Four answers are queued though three may be used, so a fourth round would show in the call
  // count instead of ending in the empty-script error.
  for (int i = 0; i < 4; ++i)
    provider->answers.push_back(GetHeadersResult{GetHeadersResult::NeedsReprovisioning{}});
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Max anisette provisioning attempts reached");
  EXPECT_EQ(provider->header_calls, 3);
  EXPECT_EQ(provider->provisions.size(), 3u);

  // The unused fourth answer would otherwise be served first. The provisioning record is emptied
  // as well, so the count below covers the second half alone.
  provider->answers.clear();
  provider->provisions.clear();
  provider->answers.push_back(GetHeadersResult{GetHeadersResult::NeedsProvisioning{}});
  provider->provision_fails = true;
  auto failed = get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to provision");
  EXPECT_EQ(provider->provisions.size(), 1u);
}

}  // namespace
}  // namespace zovazizor::signin
