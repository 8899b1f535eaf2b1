/*
 * Runs enable_wifi_debugging against a simulated phone served over loopback TCP and checks the
 * lockdown values it sets, its answer and how it fails. The fixture pairs with the phone and opens
 * its port before each case; run() then wraps both in a provider and drives the coroutine to its
 * end. A case scripts the phone's refusals, pinned values or silence before the call, and
 * afterwards looks at the result, the log, the phone's values or the requests it received.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "device/mobrix_error.hpp"
#include "device/provider.hpp"
#include "fakes/co_run.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "network/wifi.hpp"

namespace zovazizor::network {
namespace {

namespace ip = boost::asio::ip;
constexpr const char* kUdid = "00008110-001A2B3C4D5E6F70";
constexpr const char* kDomain = "com.apple.mobile.wireless_lockdown";

// The phone's lockdown straight over TCP on the simulated phone's port.
class TestProvider final : public device::DeviceProvider {
 public:
  TestProvider(device::PairingFile pairing, std::uint16_t port)
      : pairing_(std::move(pairing)), port_(port) {}
  std::string debug_text() const override { return "test"; }
  // The port asked for is ignored: the connection goes to the one the simulated phone listens on,
  // given when the provider was built.
  asio::awaitable<Result<device::DeviceConnection>> connect(std::uint16_t) const override {
    co_return co_await device::tcp_provider_connect(ip::make_address("127.0.0.1"), port_, 0,
                                                    label_);
  }
  const std::string& label() const override { return label_; }
  asio::awaitable<Result<device::PairingFile>> pairing_file() const override { co_return pairing_; }

 private:
  device::PairingFile pairing_;
  std::uint16_t port_;
  std::string label_ = "tolvo-companion";
};

class WifiSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing = phone.make_trusted_pairing("5A1E4B6C-2F3D-4E5F-8A9B-0C1D2E3F4A5B",
                                         "00112233-4455-6677-8899-AABBCCDDEEFF");
    port = phone.serve_direct(ip::make_address("127.0.0.1"));
  }
  Result<bool> run(Clock::Duration limit = std::chrono::seconds(15)) {
    TestProvider provider(pairing, port);
    return fakes::co_run(io, enable_wifi_debugging(provider, limit));
  }
  int sets_of(const std::string& key) {
    int n = 0;
    for (const auto& r : phone.requests()) {
      const auto* name = r.get_string("Request");
      const auto* k = r.get_string("Key");
      n += name && *name == "SetValue" && k && *k == key;
    }
    return n;
  }

  boost::asio::io_context io;
  // The phone is built on the mux, so the mux has to be declared first: members are destroyed in
  // reverse order.
  fakes::FakeMux mux;
  fakes::FakePhone phone{mux, kUdid};
  device::PairingFile pairing;
  std::uint16_t port = 0;
};

TEST_F(WifiSwitchTest, TurnsBothOnAndReadsTheFirstBack) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_TRUE(*r);
  EXPECT_EQ(phone.value(kDomain, "EnableWifiConnections")->boolean(), true);
  EXPECT_EQ(phone.value(kDomain, "EnableWifiDebugging")->boolean(), true);
}

TEST_F(WifiSwitchTest, RefusedDebuggingIsLoggedAndTheCallGoesOn) {
  phone.refuse("SetValue", "EnableWifiDebugging", "MissingValue");
  log::Capture capture;
  auto r = run();
  ASSERT_TRUE(r);
  // The answer stays true, since it rests on EnableWifiConnections, which the phone still accepts.
  EXPECT_TRUE(*r);
  int lines = 0;
  for (const auto& l : capture.lines())
    lines += l.find("the iPhone kept Wi-Fi debugging off:") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST_F(WifiSwitchTest, ReadBackTable) {
  struct Case {
    std::optional<plist::Value> pinned;  // none: the read-back is refused
    bool expected;
  };
  // Of these read-backs only a real false turns the answer to false; "yes" and 1 count as on, and
  // so does a refused read, the set before it having gone through.
  const std::vector<Case> cases = {
      {plist::Value("yes"), true},
      {plist::Value(1), true},
      {plist::Value(false), false},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A phone of its own for each row, so that a pin or refusal from one row does not reach the
    // next.
    fakes::FakePhone p{mux, kUdid};
    const auto own = p.make_trusted_pairing("5A1E4B6C-2F3D-4E5F-8A9B-0C1D2E3F4A5B",
                                            "00112233-4455-6677-8899-AABBCCDDEEFF");
    if (c.pinned) {
      p.pin_value(kDomain, "EnableWifiConnections", *c.pinned);
    } else {
      p.refuse("GetValue", "EnableWifiConnections", "MissingValue");
    }
    TestProvider provider(own, p.serve_direct(ip::make_address("127.0.0.1")));
    auto r = fakes::co_run(io, enable_wifi_debugging(provider, std::chrono::seconds(15)));
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(WifiSwitchTest, RefusedConnectionsEndTheCallBeforeDebugging) {
  phone.refuse("SetValue", "EnableWifiConnections", "UserDeniedPairing");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(sets_of("EnableWifiDebugging"), 0);
}

TEST_F(WifiSwitchTest, SilentPhoneTimesOutAsTheDeviceError) {
  phone.set_silent(true);
  // A short limit in place of the 15 s default, which a silent phone would otherwise use up in
  // full.
  auto r = run(std::chrono::milliseconds(700));
  ASSERT_FALSE(r);
  const auto* e = r.error().find<device::MobrixError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, device::MobrixError::Kind::Timeout);
  EXPECT_EQ(device::to_string(*e), "Operation Timeout");
}

}  // namespace
}  // namespace zovazizor::network
