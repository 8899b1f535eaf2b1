// connect_service and the installation proxy against the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "device/afc.hpp"
#include "device/lockdown.hpp"
#include "device/mobrix_error.hpp"
#include "device/run_coro.hpp"
#include "device/services.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_amfi.hpp"
#include "fakes/fake_heartbeat.hpp"
#include "fakes/fake_install_proxy.hpp"
#include "fakes/fake_misagent.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/plist_wire.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::device::services_tests {
namespace {

using fakes::FakeMux;
using fakes::FakePhone;
using testing::run_coro;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

// Reads one request, records it, answers with the scripted replies.
FakePhone::ServiceHandler scripted(std::shared_ptr<std::vector<plist::Dict>> seen,
                                   std::vector<plist::Dict> replies) {
  return [seen, replies](DeviceStream s) -> asio::awaitable<void> {
    const auto frame = co_await fakes::read_frame(s, 1u << 20);
    if (frame.end != fakes::Frame::End::Whole) co_return;
    if (auto request = fakes::xml_dict(frame.body)) seen->push_back(*request);
    for (const auto& r : replies) {
      if (!co_await fakes::send_message(s, r)) co_return;
    }
    // Drain until the client hangs up: closing with unread bytes would reset
    // the connection and discard replies the client has not read yet.
    std::array<std::uint8_t, 1> rest{};
    while (co_await s.read_exact(rest)) {
    }
  };
}

struct Rig {
  // The multiplexer goes first: its thread runs the fake services' handlers,
  // which must not outlive the fakes they belong to.
  std::unique_ptr<FakeMux> mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  ~Rig() { mux_owner.reset(); }
  FakePhone phone;
  PairingFile pairing;
  std::shared_ptr<std::vector<plist::Dict>> seen = std::make_shared<std::vector<plist::Dict>>();
  Rig() : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid) {
    pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    auto bytes = pairing_file_to_bytes(pairing).value();
    mux.set_pair_record(kUdid, bytes);
  }
  UsbmuxdProvider provider() {
    return UsbmuxdProvider(mux.address(), 1, kUdid, 1, "tolvo-companion");
  }
};

TEST(Services, LookupSendsItsOptionsAndReadsTheApps) {
  for (bool tls : {false, true}) {
    Rig rig;
    rig.phone.serve_service(
        "com.apple.mobile.installation_proxy",
        scripted(rig.seen,
                 {plist::Dict{
                     {"LookupResult",
                      plist::Value(plist::Dict{
                          {"one.tolvo.app",
                           plist::Value(plist::Dict{{"CFBundleVersion", plist::Value("3")}})}})},
                     {"Status", plist::Value("Complete")}}}),
        tls);
    auto provider = rig.provider();
    std::vector<std::string> ids{"b", "a"};
    auto apps = run_coro([&]() -> asio::awaitable<Result<std::map<std::string, plist::Value>>> {
      auto c = co_await connect_installation_proxy(provider);
      if (!c) co_return fail(std::move(c).error());
      EXPECT_EQ(c->udid, std::optional<std::string>(kUdid));
      EXPECT_EQ(c->stream->is_tls(), tls);
      co_return co_await installation_proxy_lookup(*c, std::nullopt, ids);
    }());
    ASSERT_TRUE(apps) << apps.error().full_text();
    EXPECT_TRUE(apps->contains("one.tolvo.app"));
    ASSERT_EQ(rig.seen->size(), 1u);
    const plist::Dict expected{
        {"Command", plist::Value("Lookup")},
        {"ClientOptions",
         plist::Value(plist::Dict{
             {"ApplicationType", plist::Value("Any")},
             {"BundleIDs", plist::Value(plist::Array{plist::Value("b"), plist::Value("a")})}})}};
    EXPECT_EQ(rig.seen->front(), expected);
  }
}

TEST(Services, InstallReportsProgressToComplete) {
  struct Case {
    std::vector<plist::Dict> replies;
    std::vector<std::uint64_t> progress;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{{"PercentComplete", plist::Value(20)}},
        {{"Other", plist::Value(1)}},
        {{"PercentComplete", plist::Value(60)}},
        {{"Status", plist::Value("Complete")}}},
       {20, 60},
       true},
      {{{{"PercentComplete", plist::Value(20)}, {"ErrorDescription", plist::Value("bad")}}},
       {},
       false},
      {{{{"Error", plist::Value("ApplicationVerificationFailed")}}}, {}, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.phone.serve_service("com.apple.mobile.installation_proxy", scripted(rig.seen, c.replies),
                            false);
    auto provider = rig.provider();
    std::vector<std::uint64_t> progress;
    const std::string name = "Demo.app";
    auto r = run_coro([&]() -> asio::awaitable<Status> {
      auto conn = co_await connect_installation_proxy(provider);
      if (!conn) co_return fail(std::move(conn).error());
      co_return co_await installation_proxy_install(
          *conn, "Demo.app", [&](std::uint64_t p) { progress.push_back(p); });
    }());
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(progress, c.progress);
    ASSERT_EQ(rig.seen->size(), 1u);
    EXPECT_EQ(*rig.seen->front().get_string("PackagePath"), "PublicStaging/Demo.app");
    if (!c.ok && c.replies.front().contains("ErrorDescription")) {
      EXPECT_EQ(to_string(*find_mobrix(r.error())), "installation proxy operation failed: bad");
    }
  }
}

TEST(Services, AmfiActionsAndProfileList) {
  Rig rig;
  const plist::Array profiles{plist::Value(plist::Data{1, 2, 3})};
  rig.phone.serve_service("com.apple.amfi.lockdown",
                          scripted(rig.seen, {plist::Dict{{"success", plist::Value(false)}},
                                              plist::Dict{{"success", plist::Value(true)},
                                                          {"status", plist::Value(false)}},
                                              plist::Dict{{"success", plist::Value(false)}},
                                              plist::Dict{{"Payload", plist::Value(profiles)}}}),
                          true);
  auto provider = rig.provider();
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await connect_amfi(provider);
    EXPECT_TRUE(c);
    if (!c) co_return;
    // The success value of a reveal is not looked at.
    EXPECT_TRUE(co_await amfi_reveal_developer_mode(*c));
    auto trusted = co_await amfi_trust_app_signer(*c, uuid);
    EXPECT_EQ(trusted.value(), false);
    auto refused = co_await amfi_trust_app_signer(*c, uuid);
    EXPECT_EQ(find_mobrix(refused.error())->text,
              "missing or false success key in trust app signer response");
    auto listed = co_await misagent_copy_all(*c);
    EXPECT_EQ(listed.value(), profiles);
  }());
}

TEST(Services, ProfileListRefusesNonDataEntries) {
  Rig rig;
  rig.phone.serve_service(
      "com.apple.misagent",
      scripted(rig.seen,
               {plist::Dict{{"Payload", plist::Value(plist::Array{plist::Value(plist::Data{1}),
                                                                  plist::Value("text")})}}}),
      true);
  auto provider = rig.provider();
  auto r = run_coro([&]() -> asio::awaitable<Result<plist::Array>> {
    auto c = co_await connect_service(provider, "com.apple.misagent");
    if (!c) co_return fail(std::move(c).error());
    co_return co_await misagent_copy_all(*c);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(find_mobrix(r.error())->text, "CopyAll Payload array contains non-data entry");
  const plist::Dict expected{{"MessageType", plist::Value("CopyAll")},
                             {"ProfileType", plist::Value("Provisioning")}};
  ASSERT_EQ(rig.seen->size(), 1u);
  EXPECT_EQ(rig.seen->front(), expected);
}

// The phone says Marco with an interval and expects Polo; the loop ends only
// with a failure: SleepyTime, a bad message, a silent phone or a closed one.
TEST(Services, HeartbeatAnswersUntilItEnds) {
  using fakes::FakeHeartbeat;
  using namespace std::chrono_literals;
  struct Case {
    std::vector<plist::Dict> messages;
    FakeHeartbeat::End end;
    std::size_t polos;
    std::vector<std::optional<std::uint64_t>> limits_asked;
    MobrixError error;
  };
  const auto sleepy = plist::Dict{{"Command", plist::Value("SleepyTime")}};
  const std::vector<Case> cases = {
      {{FakeHeartbeat::marco(10), FakeHeartbeat::marco(0), sleepy},
       FakeHeartbeat::End::Close,
       2,
       {std::nullopt, 10, 0},
       MobrixError::heartbeat(HeartbeatError::SleepyTime)},
      {{FakeHeartbeat::marco(-1)},
       FakeHeartbeat::End::Close,
       0,
       {std::nullopt},
       MobrixError::unexpected_response("heartbeat Interval is not a valid unsigned integer")},
      // A full 64-bit interval is still valid.
      {{FakeHeartbeat::marco(0), plist::Dict{{"Interval", plist::Value(~std::uint64_t{0})}},
        plist::Dict{{"Command", plist::Value("Marco")}}},
       FakeHeartbeat::End::Close,
       2,
       {std::nullopt, 0, ~std::uint64_t{0}},
       MobrixError::unexpected_response("heartbeat response missing both Interval and Command")},
      // An Interval that is not an integer counts as absent.
      {{plist::Dict{{"Interval", plist::Value("10")}, {"Command", plist::Value("SleepyTime")}}},
       FakeHeartbeat::End::Close,
       0,
       {std::nullopt},
       MobrixError::heartbeat(HeartbeatError::SleepyTime)},
      {{FakeHeartbeat::marco(5)},
       FakeHeartbeat::End::Hang,
       1,
       {std::nullopt, 5},
       MobrixError::heartbeat(HeartbeatError::Timeout)},
      {{FakeHeartbeat::marco(5)},
       FakeHeartbeat::End::Close,
       1,
       {std::nullopt, 5},
       MobrixError::early_eof()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    FakeHeartbeat heartbeat(c.messages, c.end);
    Rig rig;
    rig.phone.serve_service("com.apple.mobile.heartbeat", heartbeat.handler(), true);
    auto provider = rig.provider();
    std::vector<std::optional<std::uint64_t>> asked;
    // Only the silent phone ever reaches its limit, so only it gets a short one.
    const bool silent = c.end == FakeHeartbeat::End::Hang;
    auto r = run_coro([&]() -> asio::awaitable<Status> {
      auto conn = co_await connect_service(provider, "com.apple.mobile.heartbeat");
      if (!conn) co_return fail(std::move(conn).error());
      co_return co_await heartbeat_loop(
          *conn, default_clock(), [&](std::optional<std::uint64_t> last) -> Clock::Duration {
            asked.push_back(last);
            return silent && last ? Clock::Duration(50ms) : Clock::Duration(30s);
          });
    }());
    ASSERT_FALSE(r);
    const MobrixError* e = find_mobrix(r.error());
    ASSERT_NE(e, nullptr) << r.error().full_text();
    if (c.error.kind == MobrixError::Kind::Socket) {
      EXPECT_EQ(e->kind, MobrixError::Kind::Socket) << r.error().full_text();
    } else {
      EXPECT_EQ(*e, c.error) << r.error().full_text();
    }
    EXPECT_EQ(asked, c.limits_asked);
    EXPECT_EQ(heartbeat.polos(), c.polos);
    EXPECT_EQ(heartbeat.violations(), std::vector<std::string>{});
  }
}

TEST(Services, AmfiAgainstTheSimulatedService) {
  fakes::FakeAmfi amfi;
  const std::string trusted = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string refused = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  const std::string unknown = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
  amfi.add_profile(trusted, true);
  amfi.add_profile(refused, false);
  Rig rig;
  rig.phone.serve_service("com.apple.amfi.lockdown", amfi.handler(), true);
  auto provider = rig.provider();
  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await connect_amfi(provider);
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_TRUE(co_await amfi_reveal_developer_mode(*c));
    EXPECT_EQ((co_await amfi_trust_app_signer(*c, trusted)).value(), true);
    EXPECT_EQ((co_await amfi_trust_app_signer(*c, refused)).value(), false);
    auto missing = co_await amfi_trust_app_signer(*c, unknown);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(find_mobrix(missing.error())->text,
                "missing or false success key in trust app signer response");
    }
  }());
  EXPECT_EQ(amfi.reveals(), 1u);
  EXPECT_EQ(amfi.trust_requests(), (std::vector<std::string>{trusted, refused, unknown}));
  EXPECT_EQ(amfi.violations(), std::vector<std::string>{});
}

TEST(Services, ProfilesCopiedInThePhonesOrder) {
  for (std::size_t count : {0u, 3u}) {
    SCOPED_TRACE(count);
    fakes::FakeMisagent misagent;
    plist::Array expected;
    for (std::size_t i = 0; i < count; ++i) {
      plist::Data profile(100 + i, static_cast<std::uint8_t>(i));
      misagent.add_profile(profile);
      expected.emplace_back(std::move(profile));
    }
    Rig rig;
    rig.phone.serve_service("com.apple.misagent", misagent.handler(), true);
    auto provider = rig.provider();
    auto listed = run_coro([&]() -> asio::awaitable<Result<plist::Array>> {
      auto c = co_await connect_service(provider, "com.apple.misagent");
      if (!c) co_return fail(std::move(c).error());
      co_return co_await misagent_copy_all(*c);
    }());
    ASSERT_TRUE(listed) << listed.error().full_text();
    EXPECT_EQ(*listed, expected);
    EXPECT_EQ(misagent.copy_alls(), 1u);
    EXPECT_EQ(misagent.violations(), std::vector<std::string>{});
  }
}

UtcTime crash_utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)) +
         std::chrono::hours(h) + std::chrono::minutes(min) + std::chrono::seconds(s);
}

TEST(Services, CrashReportsListedFromTheTopFolder) {
  zovazizor::testing::TempDir reports;
  for (const char* name : {"Demo-2026-01-02-030405.ips", "JetsamEvent-2026-01-01.ips"}) {
    std::ofstream(reports / name) << "{}";
  }
  std::filesystem::create_directories(reports / "Retired");
  std::ofstream(reports / "Retired" / "Demo-2027-01-01-000000.ips") << "{}";
  fakes::FakeAfc afc(reports.path());
  Rig rig;
  rig.phone.serve_service("com.apple.crashreportcopymobile", afc.handler(), false);
  auto provider = rig.provider();
  auto times = run_coro(read_latest_crash_times(provider, {"Demo", "JetsamEvent", "Retired"}));
  ASSERT_TRUE(times) << times.error().full_text();
  // The folder's own reports only; a name without the time names none.
  EXPECT_EQ(*times, (std::map<std::string, UtcTime>{{"Demo", crash_utc(2026, 1, 2, 3, 4, 5)}}));
  EXPECT_EQ(afc.violations(), std::vector<std::string>{});
  EXPECT_EQ(afc.requests(), 1u);
}

// A phone keeps thousands of reports of its own processes; the newest of an
// app's reports may be listed after any number of others.
TEST(Services, TheNewestCrashIsSeenPastTheNamesAListingKeeps) {
  zovazizor::testing::TempDir reports;
  for (std::size_t i = 0; i < kAfcMaxDirNames + 100; ++i) {
    std::ofstream(reports / fmt::format("Demo-2025-01-01-000000-{:05}.ips", i)) << "{}";
  }
  std::ofstream(reports / "Demo-2026-03-04-050607.ips") << "{}";
  fakes::FakeAfc afc(reports.path());
  afc.list_in_name_order(true);
  Rig rig;
  rig.phone.serve_service("com.apple.crashreportcopymobile", afc.handler(), false);
  auto provider = rig.provider();
  auto times = run_coro(read_latest_crash_times(provider, {"Demo"}));
  ASSERT_TRUE(times) << times.error().full_text();
  EXPECT_EQ(*times, (std::map<std::string, UtcTime>{{"Demo", crash_utc(2026, 3, 4, 5, 6, 7)}}));
  EXPECT_EQ(afc.violations(), std::vector<std::string>{});
}

// The executables asked for come from the phone too: only so many, and only
// names a file could carry, are looked for.
TEST(Services, CrashTimesAreKeptForABoundedSetOfExecutables) {
  const auto listing = [](const std::vector<std::string>& names) {
    AfcPacket reply;
    for (const auto& n : names) {
      reply.payload.insert(reply.payload.end(), n.begin(), n.end());
      reply.payload.push_back(0);
    }
    return reply;
  };
  const std::string longest(kMaxCrashExecutableBytes, 'L');
  const std::string too_long(kMaxCrashExecutableBytes + 1, 'L');
  const std::string when = "-2026-01-02-030405.ips";
  const UtcTime t = crash_utc(2026, 1, 2, 3, 4, 5);

  std::vector<std::string> many, names;
  for (std::size_t i = 0; i < kMaxCrashExecutables + 5; ++i) {
    many.push_back(fmt::format("App{:02}", i));
    names.push_back(many.back() + when);
  }
  // Repeats and empty names take no place among those looked for.
  std::vector<std::string> asked{"", many[0], many[0]};
  asked.insert(asked.end(), many.begin(), many.end());
  const auto found = latest_crash_times(listing(names), asked);
  EXPECT_EQ(found.size(), kMaxCrashExecutables);
  EXPECT_TRUE(found.contains(many[kMaxCrashExecutables - 1]));
  EXPECT_FALSE(found.contains(many[kMaxCrashExecutables]));

  EXPECT_EQ(latest_crash_times(listing({longest + when, too_long + when}), {longest, too_long}),
            (std::map<std::string, UtcTime>{{longest, t}}));
}

// A passcode-locked phone keeps its lockdown session but starts no service.
TEST(Services, LockedPhoneStartsNoServiceUntilUnlocked) {
  fakes::FakeAmfi amfi;
  Rig rig;
  rig.phone.serve_service("com.apple.amfi.lockdown", amfi.handler(), true);
  rig.phone.serve_service("com.apple.mobile.installation_proxy", scripted(rig.seen, {}), true);
  rig.phone.serve_service("com.apple.afc", scripted(rig.seen, {}), false);
  rig.phone.set_locked(true);
  auto provider = rig.provider();
  for (const char* service :
       {"com.apple.amfi.lockdown", "com.apple.mobile.installation_proxy", "com.apple.afc"}) {
    SCOPED_TRACE(service);
    auto c = run_coro(connect_service(provider, service));
    ASSERT_FALSE(c);
    const MobrixError* e = find_mobrix(c.error());
    ASSERT_NE(e, nullptr) << c.error().full_text();
    EXPECT_EQ(e->kind, MobrixError::Kind::PasswordProtected);
    EXPECT_EQ(to_string(*e), "device is locked");
  }
  EXPECT_TRUE(rig.seen->empty());

  rig.phone.set_locked(false);
  auto r = run_coro([&]() -> asio::awaitable<Status> {
    auto c = co_await connect_amfi(provider);
    if (!c) co_return fail(std::move(c).error());
    co_return co_await amfi_reveal_developer_mode(*c);
  }());
  EXPECT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(amfi.reveals(), 1u);
  EXPECT_EQ(rig.phone.violations(), std::vector<std::string>{});
}

// The phone locks after reporting its first percentage: the install ends
// with the phone's DeviceLocked error reply, not with a success.
TEST(Services, InstallFailsWhenThePhoneLocksMidway) {
  zovazizor::testing::TempDir staging;
  std::filesystem::create_directories(staging / "PublicStaging/Demo.app/_CodeSignature");
  std::ofstream(staging / "PublicStaging/Demo.app/Info.plist")
      << plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo"}}))
             .value();
  std::ofstream(staging / "PublicStaging/Demo.app/_CodeSignature/CodeResources") << "<plist/>";
  std::ofstream(staging / "PublicStaging/Demo.app/embedded.mobileprovision") << "profile";
  fakes::FakeInstallProxy installer(staging.path());
  Rig rig;
  rig.phone.serve_service("com.apple.mobile.installation_proxy", installer.handler(), true);
  auto provider = rig.provider();
  auto install = [&](std::vector<std::uint64_t>& progress) {
    return run_coro([&]() -> asio::awaitable<Status> {
      auto c = co_await connect_installation_proxy(provider);
      if (!c) co_return fail(std::move(c).error());
      co_return co_await installation_proxy_install(
          *c, "Demo.app", [&](std::uint64_t p) { progress.push_back(p); });
    }());
  };

  installer.set_lock_mid_install(true);
  std::vector<std::uint64_t> progress;
  auto locked = install(progress);
  ASSERT_FALSE(locked);
  const MobrixError* e = find_mobrix(locked.error());
  ASSERT_NE(e, nullptr) << locked.error().full_text();
  EXPECT_EQ(e->kind, MobrixError::Kind::DeviceLocked);
  EXPECT_EQ(progress, std::vector<std::uint64_t>{5});

  installer.set_lock_mid_install(false);
  progress.clear();
  auto done = install(progress);
  EXPECT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{5, 40, 90}));
  EXPECT_EQ(installer.violations(), std::vector<std::string>{});
}

// The repeating phone says Marco for as long as it hears Polo; hanging up
// ends it quietly, a wrong answer is a violation and ends the connection.
TEST(Services, RepeatingHeartbeatRunsUntilTheComputerLeaves) {
  using fakes::FakeHeartbeat;
  using namespace std::chrono_literals;
  FakeHeartbeat heartbeat(FakeHeartbeat::Repeat{.interval = 0});
  Rig rig;
  rig.phone.serve_service("com.apple.mobile.heartbeat", heartbeat.handler(), true);
  auto provider = rig.provider();
  auto poll_polos = [&](std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heartbeat.polos() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return heartbeat.polos();
  };

  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await connect_service(provider, "com.apple.mobile.heartbeat");
    EXPECT_TRUE(c);
    if (!c) co_return;
    for (int i = 0; i < 3; ++i) {
      auto interval = co_await heartbeat_round(*c, default_clock(), 30s);
      EXPECT_EQ(interval.value_or(99), 0u);
    }
  }());
  EXPECT_EQ(poll_polos(3), 3u);

  const plist::Value wrong(plist::Dict{{"Command", plist::Value("Marco")}});
  auto r = run_coro([&]() -> asio::awaitable<Status> {
    auto c = co_await connect_service(provider, "com.apple.mobile.heartbeat");
    if (!c) co_return fail(std::move(c).error());
    auto marco = co_await read_plist(*c);
    if (!marco) co_return fail(std::move(marco).error());
    EXPECT_EQ(*marco, FakeHeartbeat::marco(0));
    if (auto sent = co_await send_plist(*c, wrong); !sent) co_return sent;
    // The phone hangs up instead of sending the next Marco.
    auto next = co_await heartbeat_round(*c, default_clock(), 30s);
    if (!next) co_return fail(std::move(next).error());
    co_return Status{};
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(find_mobrix(r.error())->kind, MobrixError::Kind::Socket) << r.error().full_text();
  EXPECT_EQ(heartbeat.polos(), 3u);
  EXPECT_EQ(heartbeat.violations(), std::vector<std::string>{"answer is not {Command: Polo}"});
}

}  // namespace
}  // namespace zovazizor::device::services_tests
