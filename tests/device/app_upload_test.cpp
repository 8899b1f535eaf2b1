// Copying an app folder to the simulated phone over AFC.
#include <gtest/gtest.h>

#include <fstream>

#include "device/app_upload.hpp"
#include "device/lockdown.hpp"
#include "device/run_coro.hpp"
#include "fakes/fake_afc.hpp"
#include "fakes/fake_mux.hpp"
#include "fakes/fake_phone.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::device {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAfc;
using fakes::FakeMux;
using fakes::FakePhone;
using testing::run_coro;

constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

void write_file(const fs::path& p, std::size_t size, std::uint8_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(seed + i * 13));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rig {
  zovazizor::testing::TempDir phone_dir;
  zovazizor::testing::TempDir local;
  // The multiplexer goes first: its thread runs the fake services' handlers,
  // which must not outlive the fakes they belong to.
  std::unique_ptr<FakeMux> mux_owner = std::make_unique<FakeMux>();
  FakeMux& mux = *mux_owner;
  ~Rig() { mux_owner.reset(); }
  FakePhone phone;
  FakeAfc afc{phone_dir.path()};
  UsbmuxdProvider provider{mux.address(), 1, kUdid, 1, "tolvo-companion"};
  PairingFile pairing;
  fs::path app;
  Rig() : phone((mux.add_phone({.udid = kUdid, .device_id = 1}), mux), kUdid) {
    pairing = phone.make_trusted_pairing("5E2B1C4D-0000-4000-8000-123456789ABC", "BUID");
    phone.serve_service("com.apple.afc", afc.handler(), false);
    app = local.path() / "Demo.app";
    write_file(app / "Demo", 2'500'000, 1);
    write_file(app / "Info.plist", 700, 2);
    write_file(app / "empty", 0, 3);
    write_file(app / "Frameworks/A.framework/A", 70'000, 4);
    write_file(app / "Frameworks/A.framework/Info.plist", 10, 5);
    fs::create_directories(app / "PlugIns");
  }
  asio::awaitable<Result<AfcConnection>> open() {
    auto lockdown = co_await lockdown_connect(provider);
    if (!lockdown) co_return fail(std::move(lockdown).error());
    if (auto s = co_await lockdown_start_session(*lockdown, pairing); !s)
      co_return fail(std::move(s).error());
    auto port = co_await lockdown_start_service(*lockdown, "com.apple.afc");
    if (!port) co_return fail(std::move(port).error());
    auto conn = co_await provider.connect(port->port);
    if (!conn) co_return fail(std::move(conn).error());
    co_return AfcConnection{std::move(*conn)};
  }
  Status upload(std::vector<double>* fractions = nullptr, double total = -1) {
    if (total < 0) total = static_cast<double>(directory_size(app).value());
    return run_coro([&]() -> asio::awaitable<Status> {
      auto afc = co_await open();
      if (!afc) co_return fail(std::move(afc).error());
      std::uint64_t copied = 0;
      co_return co_await upload_app_dir(
          *afc, app, "PublicStaging/Demo.app",
          [&](double f) {
            if (fractions) fractions->push_back(f);
          },
          copied, total);
    }());
  }
};

TEST(AppUpload, CopiesTheTreeWithGrowingProgress) {
  Rig rig;
  fs::create_symlink("Info.plist", rig.app / "Link.plist");
  EXPECT_EQ(directory_size(rig.app).value(), 2'500'000u + 700 + 70'000 + 10 + 700);
  std::vector<double> fractions;
  auto r = rig.upload(&fractions);
  ASSERT_TRUE(r) << r.error().full_text();
  const fs::path remote = rig.phone_dir.path() / "PublicStaging/Demo.app";
  for (const char* f : {"Demo", "Info.plist", "empty", "Frameworks/A.framework/A",
                        "Frameworks/A.framework/Info.plist"}) {
    EXPECT_EQ(read_file(remote / f), read_file(rig.app / f)) << f;
  }
  EXPECT_EQ(read_file(remote / "Link.plist"), read_file(rig.app / "Info.plist"));
  EXPECT_TRUE(fs::is_directory(remote / "PlugIns"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(rig.afc.open_files(), 0u);
  EXPECT_TRUE(rig.afc.violations().empty()) << rig.afc.violations().front();
}

TEST(AppUpload, ProgressNeverExceedsOne) {
  Rig rig;
  std::vector<double> fractions;
  ASSERT_TRUE(rig.upload(&fractions, 1.0));  // the pipeline's fallback total
  for (double f : fractions) EXPECT_LE(f, 1.0);
}

TEST(AppUpload, LinksOutOfTheAppAndLoopsAreRefused) {
  {
    Rig rig;
    write_file(rig.local.path() / "secret.txt", 5, 9);
    fs::create_symlink(rig.local.path() / "secret.txt", rig.app / "Frameworks/leak");
    EXPECT_FALSE(directory_size(rig.app));
    EXPECT_FALSE(rig.upload(nullptr, 1.0));
    EXPECT_FALSE(fs::exists(rig.phone_dir.path() / "PublicStaging/Demo.app/Frameworks/leak"));
  }
  {
    Rig rig;
    fs::create_directory_symlink("..", rig.app / "Frameworks/loop");
    EXPECT_FALSE(directory_size(rig.app));
    EXPECT_FALSE(rig.upload(nullptr, 1.0));
  }
}

// The connection dropped before each request in turn: every one fails cleanly.
TEST(AppUpload, DroppedConnectionAtEveryRequestFails) {
  Rig counting;
  ASSERT_TRUE(counting.upload());
  const std::uint64_t requests = counting.afc.requests();
  ASSERT_GT(requests, 5u);
  for (std::uint64_t n = 0; n < requests; ++n) {
    Rig rig;
    rig.afc.drop_at_request(n);
    auto r = rig.upload();
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(find_mobrix(r.error())->kind, MobrixError::Kind::Socket) << n;
  }
}

TEST(AppUpload, FullDiskClosesThePhoneFile) {
  Rig rig;
  rig.afc.set_space(1'500'000);
  auto r = rig.upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(find_mobrix(r.error())->afc_code(), AfcError::NoSpaceLeft);
  EXPECT_EQ(rig.afc.open_files(), 0u);
}

}  // namespace
}  // namespace zovazizor::device
