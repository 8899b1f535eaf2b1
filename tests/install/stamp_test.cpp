// Stamping the phone-side Tolvo app with its phone, its LAN secret and this
// computer's companion id.
#include "install/stamp.hpp"
#include "fakes/co_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/plist.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/wireless.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
using zovazizor::testing::slurp;
using zovazizor::testing::spit;

// Writes small Tolvo bundles into a temporary folder, stamps them for made-up phones and reads
// their Info.plist back. The fixture loads its AppState from that same folder with a secret store
// held in memory, so a test can follow one secret through the bundle, the state, the store and
// wireless.json. A test builds a bundle with app(), hands it with a phone() to the stamping
// coroutine, which fakes::run_now drives to its answer, and checks the result through info_of().
class StampTest : public ::testing::Test {
 protected:
  StampTest() : state(state::load_state(dir.path(), io.get_executor(), secrets, clock)) {}

  // `id` goes only into the returned UnpackedApp, while the file gets `info`. A test that wants
  // another identifier in both has to give it twice.
  UnpackedApp app(std::string id, plist::Dict info = {{"CFBundleIdentifier", "one.tolvo.ios"}},
                  bool binary = false) {
    // The counter gives each bundle its own work folder (work-1, work-2), so an earlier bundle
    // stays on disk to be compared with a later one.
    const fs::path bundle = dir / ("work-" + std::to_string(++apps)) / "Payload" / "Tolvo.app";
    fs::create_directories(bundle);
    if (binary) {
      const auto b = plist::to_binary(plist::Value(std::move(info))).value();
      spit(bundle / "Info.plist", std::string(b.begin(), b.end()));
    } else {
      spit(bundle / "Info.plist", plist::to_xml(plist::Value(std::move(info))).value());
    }
    return UnpackedApp{.app_dir = bundle, .bundle_id = std::move(id), .app_name = "Tolvo"};
  }

  static devices::ConnectedDevice phone(std::string udid) {
    devices::ConnectedDevice d;
    d.udid = std::move(udid);
    d.name = "Ada's iPhone";
    return d;
  }

  // A plist that doesn't parse, or whose root is no dictionary, fails the test and gives an empty
  // dictionary. The check is an EXPECT because gtest's ASSERT macros return without a value and so
  // don't fit here.
  static plist::Dict info_of(const UnpackedApp& a) {
    auto root = plist::parse(std::string_view(slurp(a.app_dir / "Info.plist")));
    EXPECT_TRUE(root && root->dict());
    return root && root->dict() ? *root->dict() : plist::Dict{};
  }

  testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  ManualClock clock;
  // Declared after dir, io, secrets and clock because the constructor passes them to load_state,
  // and members are built in the order of their declaration.
  std::shared_ptr<state::AppState> state;
  int apps = 0;
};

TEST_F(StampTest, OnePhoneKeepsItsSecretAndTwoPhonesGetTwo) {
  const auto first = app("one.tolvo.ios");
  ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, first, phone("P1"))));
  const auto again = app("one.tolvo.ios");
  ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, again, phone("P1"))));
  const auto other = app("one.tolvo.ios");
  ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, other, phone("P2"))));

  const auto a = info_of(first), b = info_of(again), c = info_of(other);
  const std::string secret = *a.get_string("TolvoZovazizorSecret");
  // 64 lower-case hex digits, which is 32 bytes written out.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*b.get_string("TolvoZovazizorSecret"), secret);
  EXPECT_NE(*c.get_string("TolvoZovazizorSecret"), secret);
  EXPECT_EQ(*a.get_string("TolvoDeviceUDID"), "P1");
  EXPECT_EQ(*c.get_string("TolvoDeviceUDID"), "P2");
  EXPECT_EQ(*a.get_string("TolvoZovazizorId"), state::zovazizor_id(*state));
  // The secrets live in the credential store and the records, not the file.
  EXPECT_EQ(state::launcher_secret(*state, "P1"), secret);
  EXPECT_TRUE(secrets->contains(state::kLauncherSecretService, "P2"));
  const std::string file = slurp(dir / "wireless.json");
  // Finding the phone's udid shows that the file was written and holds the phone, so the missing
  // secret below means something.
  EXPECT_NE(file.find("P2"), std::string::npos);
  EXPECT_EQ(file.find(secret), std::string::npos);
}

TEST_F(StampTest, OnlyTheTolvoAppItselfIsStamped) {
  // Near misses: a child identifier, a longer last part, another letter case, and a foreign app.
  // Only the whole identifier, letter for letter, may match.
  for (std::string id : {"one.tolvo.ios.widget", "one.tolvo.iosx", "One.Tolvo.iOS", "a.b"}) {
    const auto a = app(id, {{"CFBundleIdentifier", id}});
    const std::string before = slurp(a.app_dir / "Info.plist");
    // Another app is no error: the call succeeds and leaves the file byte for byte as it was.
    ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, a, phone("P1")))) << id;
    EXPECT_EQ(slurp(a.app_dir / "Info.plist"), before) << id;
  }
  EXPECT_FALSE(state::launcher_secret(*state, "P1"));
}

TEST_F(StampTest, KeysAreOverwrittenInPlaceAndBinaryBecomesXml) {
  const auto a = app("one.tolvo.ios",
                     {{"CFBundleIdentifier", "one.tolvo.ios"},
                      {"TolvoZovazizorId", "old-id"},
                      {"CFBundleName", "Tolvo"}},
                     /*binary=*/true);
  ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, a, phone("P1"))));
  EXPECT_TRUE(slurp(a.app_dir / "Info.plist").starts_with("<?xml"));
  std::vector<std::string> keys;
  const auto info = info_of(a);
  for (const auto& [k, v] : info) keys.push_back(k);
  // The order is part of the check: the old TolvoZovazizorId keeps its second place with a new
  // value, and the two keys that were missing follow at the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"CFBundleIdentifier", "TolvoZovazizorId", "CFBundleName",
                                      "TolvoDeviceUDID", "TolvoZovazizorSecret"}));
  EXPECT_NE(*info.get_string("TolvoZovazizorId"), "old-id");
}

TEST_F(StampTest, WithoutAKeptSecretTheInstallStops) {
  // The random source fails.
  auto none = []() -> std::optional<std::string> { return std::nullopt; };
  auto got = fakes::run_now(stamp_tolvo_app(*state, app("one.tolvo.ios"), phone("P1"), none));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), state::sentence::kTolvoAppKeyFailed);

  // The credential store refuses a new secret: it would be gone at the next
  // start while the phone kept it, so it counts as none.
  log::Capture logs;
  secrets->fail_all("locked");
  // A fixed secret, so that the log lines can be searched for it below.
  auto made = [] { return std::optional<std::string>(std::string(64, 'a')); };
  const auto a = app("one.tolvo.ios");
  const std::string before = slurp(a.app_dir / "Info.plist");
  got = fakes::run_now(stamp_tolvo_app(*state, a, phone("P1"), made));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), state::sentence::kTolvoAppKeyFailed);
  EXPECT_FALSE(state::launcher_secret(*state, "P1"));
  // The refusal has to come before the Info.plist is written, or the bundle would carry a secret
  // that nobody kept.
  EXPECT_EQ(slurp(a.app_dir / "Info.plist"), before);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find(std::string(64, 'a')), std::string::npos) << line;
}

// The keyring was still locked when the program started: the phone's app
// holds the secret the keyring keeps, and a new install gives it that one.
TEST_F(StampTest, ASecretTheKeyringCouldNotAnswerAtStartIsTheOneStamped) {
  const std::string kept(64, 'd');
  // The order of these steps matters: the secret goes in while the store still answers, and the
  // store is locked before the state is loaded.
  ASSERT_TRUE(secrets->set_text(state::kLauncherSecretService, "P1", kept));
  spit(dir / "wireless.json", R"({"zovazizorId": "id", "devices": [{"udid": "P1", "name": "n"}]})");
  secrets->fail_all("locked");
  // Replaces the fixture's state, which was loaded before wireless.json was there and so knows
  // nothing of P1.
  state = state::load_state(dir.path(), io.get_executor(), secrets, clock);
  EXPECT_FALSE(fakes::run_now(state::settle_launcher_secrets(*state)));
  // The store answers again, but nothing settles the secrets before the stamping, which has to
  // come by the kept one itself.
  secrets->fail_all(std::nullopt);

  const auto a = app("one.tolvo.ios");
  ASSERT_TRUE(fakes::run_now(stamp_tolvo_app(*state, a, phone("P1"))));
  EXPECT_EQ(*info_of(a).get_string("TolvoZovazizorSecret"), kept);
  // The store must still hold the old secret, not a new one written over it.
  EXPECT_EQ(**secrets->get_text(state::kLauncherSecretService, "P1"), kept);
}

TEST_F(StampTest, AnUnreadableInfoPlistKeepsTheNewSecretForNextTime) {
  auto a = app("one.tolvo.ios");
  fs::remove(a.app_dir / "Info.plist");
  auto got = fakes::run_now(stamp_tolvo_app(*state, a, phone("P1")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), state::sentence::kTolvoAppNotPrepared);
  // The secret is kept although the stamping failed, so the next try for this phone can use the
  // same one.
  EXPECT_TRUE(state::launcher_secret(*state, "P1"));

  a = app("one.tolvo.ios");
  // A well-formed plist with a list at its root: it can be parsed, but has no dictionary to take
  // the keys.
  spit(a.app_dir / "Info.plist", plist::to_xml(plist::Value(plist::Array{})).value());
  EXPECT_EQ(fakes::run_now(stamp_tolvo_app(*state, a, phone("P1"))).error(),
            state::sentence::kTolvoAppNotPrepared);
}

}  // namespace
}  // namespace zovazizor::install
