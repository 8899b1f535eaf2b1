// Capability sync against the simulated developer services: the mode, the
// requested list, the document, the results Apple's answers give, and the
// keys written into the app and its plug-ins.
#include "install/capabilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <boost/asio/io_context.hpp>
#include <map>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "install/unpack.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fault = fakes::FakeDeveloperServices::Fault;

EnvReader env_of(std::optional<std::string> value) {
  return [value](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) != "TOLVO_ZOVAZIZOR_CAPABILITIES") return std::nullopt;
    return value;
  };
}

TEST(Capabilities, ModeFromTheVariable) {
  const std::pair<std::optional<std::string>, CapabilitiesMode> cases[] = {
      {std::nullopt, CapabilitiesMode::Default}, {" ON ", CapabilitiesMode::Forced},
      {"on", CapabilitiesMode::Forced},          {"oFF", CapabilitiesMode::Off},
      {"\toff\n", CapabilitiesMode::Off},        {"yes", CapabilitiesMode::Default},
      {"o\xff", CapabilitiesMode::Default},      {"", CapabilitiesMode::Default},
  };
  for (const auto& [value, mode] : cases)
    EXPECT_EQ(capabilities_mode(env_of(value)), mode) << value.value_or("(unset)");
}

// Known names in the order first listed, each once however often listed.
TEST(Capabilities, RequestedListKeepsKnownNamesInOrderByMode) {
  const plist::Dict info{
      {"TolvoCapabilities", plist::Array{"PUSH_NOTIFICATIONS", "HOMEKIT", "homekit", 5, "ICLOUD",
                                         plist::Dict{}, "HOMEKIT", "HEALTHKIT", "ICLOUD"}}};
  EXPECT_THAT(requested_capabilities(info, CapabilitiesMode::Default),
              ElementsAre("HOMEKIT", "HEALTHKIT"));
  EXPECT_THAT(requested_capabilities(info, CapabilitiesMode::Forced),
              ElementsAre("PUSH_NOTIFICATIONS", "HOMEKIT", "ICLOUD", "HEALTHKIT"));
  EXPECT_THAT(requested_capabilities(info, CapabilitiesMode::Off), IsEmpty());
  EXPECT_THAT(requested_capabilities(plist::Dict{{"TolvoCapabilities", "HOMEKIT"}},
                                     CapabilitiesMode::Forced),
              IsEmpty());
}

TEST(Capabilities, DocumentMembersInTheServicesOrder) {
  const developer::AppId app{.app_id_id = "AI1", .identifier = "a.b.TEAM"};
  EXPECT_EQ(
      capability_document(app, "TEAM", "Say \"Hi\"", "HOMEKIT"),
      R"({"data":{"type":"bundleIds","id":"AI1","attributes":{"hasExclusiveManagedCapabilities":false,)"
      R"("teamId":"TEAM","bundleType":"bundle","identifier":"a.b.TEAM","seedId":"TEAM",)"
      R"("name":"Say \"Hi\""},"relationships":{"bundleIdCapabilities":{"data":[{"type":)"
      R"("bundleIdCapabilities","attributes":{"enabled":true,"settings":[]},"relationships":)"
      R"({"capability":{"data":{"id":"HOMEKIT","type":"capabilities"}}}}]}}}})");
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Capabilities, RefusedResultsTakeDetailTitleOrText) {
  const std::string long_text(300, 'e');
  // Apple's own words are cut as the log cuts outside text, at characters.
  const std::string long_detail = repeated("\u00e9", 100'000);
  const std::tuple<int, std::string, std::string> cases[] = {
      {409, nlohmann::json{{"errors", {{{"detail", long_detail}}}}}.dump(),
       "409: " + repeated("\u00e9", log::kOutsideTextChars)},
      {403, nlohmann::json{{"errors", {{{"title", long_text + long_text}}}}}.dump(),
       "403: " + long_text},
      {409, R"({"errors":[{"title":"T","detail":"An App ID with this id exists."}]})",
       "409: An App ID with this id exists."},
      {403, R"({"errors":[{"title":"Forbidden"}]})", "403: Forbidden"},
      {500, long_text, "500: " + long_text.substr(0, 200)},
      {400, R"({"errors":[{"detail":7}]})", R"(400: {"errors":[{"detail":7}]})"},
      {400, R"({"errors":[]})", R"(400: {"errors":[]})"},
      {502, "bad \xff byte", "502: bad \xEF\xBF\xBD byte"},
      {404, "", "404: "},
  };
  for (const auto& [status, body, result] : cases)
    EXPECT_EQ(refused_capability_result(status, body), result) << body;
}

class CapabilitySync : public ::testing::Test {
 protected:
  CapabilitySync() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    fake.add_team(plist::Dict{{"teamId", "TEAM123456"}, {"name", "Ana Example"}});
    session.emplace(fakes::make_developer_session(io, fake, fakes::TestCa::shared()));
  }
  ~CapabilitySync() override {
    session.reset();
    EXPECT_THAT(fake.problems(), IsEmpty());
  }

  // The app (binary Info.plist listing `listed`) with two plug-ins, one of
  // them without an Info.plist.
  void make_app(std::optional<plist::Array> listed) {
    plist::Dict info{{"CFBundleIdentifier", "com.example.demo"}};
    if (listed) info.set("TolvoCapabilities", *listed);
    const auto bytes = plist::to_binary(plist::Value(info)).value();
    fs::create_directories(app / "PlugIns" / "Share.appex");
    fs::create_directories(app / "PlugIns" / "Bare.appex");
    testing::spit(app / "Info.plist", std::string(bytes.begin(), bytes.end()));
    testing::spit(app / "PlugIns" / "Share.appex" / "Info.plist",
                  plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "x"}})).value());
  }

  static boost::asio::awaitable<bool> sync_then_done(fs::path app_dir, signin::DeveloperSession& s,
                                                     EnvReader env, boost::asio::thread_pool* pool,
                                                     std::string bundle_id) {
    std::string name = "Demo App";
    developer::DeveloperTeam team;
    team.team_id = "TEAM123456";
    auto sync = sync_capabilities(std::move(app_dir), std::move(bundle_id), std::move(name), s,
                                  std::move(team), std::move(env), pool);
    co_await std::move(sync);
    co_return true;
  }
  void sync(std::optional<std::string> mode) {
    fakes::co_run(io, sync_then_done(app, *session, env_of(mode), pool, bundle_id));
  }

  plist::Dict info_of(const fs::path& bundle) { return read_info_plist(bundle).value(); }

  std::string bundle_id = "com.example.demo";
  boost::asio::io_context io;
  boost::asio::thread_pool* pool = nullptr;  // the app's files read and written here
  fakes::FakeDeveloperServices fake;
  std::optional<signin::DeveloperSession> session;
  testing::TempDir dir;
  fs::path app = dir.path() / "Payload" / "Demo.app";
  log::Capture logs;
};

TEST_F(CapabilitySync, ForcedRequestsEachListedCapabilityAndWritesTheReport) {
  make_app(plist::Array{"PUSH_NOTIFICATIONS", "HOMEKIT", "ICLOUD"});
  fake.set_capability_reply("ICLOUD", 409,
                            R"({"errors":[{"detail":"iCloud needs a container."}]})");
  sync("on");

  const auto ids = fake.app_ids("TEAM123456");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids[0].get_string("identifier"), "com.example.demo.TEAM123456");
  EXPECT_THAT(fake.capabilities(*ids[0].get_string("appIdId")),
              ElementsAre("PUSH_NOTIFICATIONS", "HOMEKIT"));

  const auto info = info_of(app);
  EXPECT_EQ(*info.get_string("TolvoAppGroup"), "group.com.example.demo.TEAM123456");
  const plist::Dict* report = info.get_dict("TolvoCapabilityReport");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(*report, (plist::Dict{{"PUSH_NOTIFICATIONS", "on"},
                                  {"HOMEKIT", "on"},
                                  {"ICLOUD", "409: iCloud needs a container."}}));
  // Written back as XML; the plug-in gets the group alone.
  EXPECT_TRUE(testing::slurp(app / "Info.plist").starts_with("<?xml"));
  const auto plugin = info_of(app / "PlugIns" / "Share.appex");
  EXPECT_EQ(*plugin.get_string("TolvoAppGroup"), "group.com.example.demo.TEAM123456");
  EXPECT_FALSE(plugin.contains("TolvoCapabilityReport"));
  EXPECT_FALSE(fs::exists(app / "PlugIns" / "Bare.appex" / "Info.plist"));

  // A second install finds the App ID; the default set asks for HOMEKIT only.
  make_app(plist::Array{"PUSH_NOTIFICATIONS", "HOMEKIT", "ICLOUD"});
  sync(std::nullopt);
  EXPECT_EQ(fake.app_ids("TEAM123456").size(), 1u);
  EXPECT_THAT(fake.capabilities(*ids[0].get_string("appIdId")),
              ElementsAre("PUSH_NOTIFICATIONS", "HOMEKIT", "HOMEKIT"));
  EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"), (plist::Dict{{"HOMEKIT", "on"}}));
}

// A list naming each capability over and over asks Apple once per
// capability: the App ID's lookup and creation, one change each, and one
// line each in the log.
TEST_F(CapabilitySync, ARepeatedListAsksAppleOncePerCapability) {
  const std::vector<std::string> known = {"HEALTHKIT",
                                          "PUSH_NOTIFICATIONS",
                                          "NFC_TAG_READING",
                                          "APPLE_ID_AUTH",
                                          "WEATHERKIT",
                                          "SIRIKIT",
                                          "HOMEKIT",
                                          "ICLOUD",
                                          "INCREASED_MEMORY_LIMIT"};
  plist::Array listed;
  for (int i = 0; i < 300; ++i)
    for (const auto& name : known) listed.emplace_back(name);
  make_app(listed);
  sync("on");
  EXPECT_EQ(fake.patches(), 9);
  EXPECT_THAT(fake.actions(), ElementsAre("listAppIds", "addAppId"));
  EXPECT_EQ(info_of(app).get_dict("TolvoCapabilityReport")->size(), 9u);
  int lines = 0;
  for (const auto& line : logs.lines()) lines += line.find("capability ") != std::string::npos;
  EXPECT_EQ(lines, 9);

  // The default set, HOMEKIT listed 3,000 times: one change.
  make_app(plist::Array(3000, plist::Value("HOMEKIT")));
  sync(std::nullopt);
  EXPECT_EQ(fake.patches(), 10);
}

TEST_F(CapabilitySync, WithoutAListOnlyTheGroupIsWrittenAndAppleIsNotAsked) {
  make_app(std::nullopt);
  sync("on");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(fake.patches(), 0);
  const auto info = info_of(app);
  EXPECT_EQ(*info.get_string("TolvoAppGroup"), "group.com.example.demo.TEAM123456");
  EXPECT_FALSE(info.contains("TolvoCapabilityReport"));
  EXPECT_TRUE(info_of(app / "PlugIns" / "Share.appex").contains("TolvoAppGroup"));
}

// A PlugIns folder that is a link to Frameworks holds no plug-in: the
// frameworks' lists stay as they were. The app's own list is still read
// and written, here on the blocking pool.
TEST_F(CapabilitySync, ALinkedPlugInsFolderGetsNoGroup) {
  boost::asio::thread_pool files(1);
  pool = &files;
  make_app(plist::Array{"HOMEKIT"});
  fs::remove_all(app / "PlugIns");
  const std::string framework_info =
      plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "com.example.demo.kit"}}))
          .value();
  fs::create_directories(app / "Frameworks" / "Kit.framework");
  testing::spit(app / "Frameworks" / "Kit.framework" / "Info.plist", framework_info);
  fs::create_directory_symlink("Frameworks", app / "PlugIns");
  sync("on");
  EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"), (plist::Dict{{"HOMEKIT", "on"}}));
  EXPECT_EQ(testing::slurp(app / "Frameworks" / "Kit.framework" / "Info.plist"), framework_info);
}

TEST_F(CapabilitySync, OffTouchesNothing) {
  make_app(plist::Array{"HOMEKIT"});
  const std::string before = testing::slurp(app / "Info.plist");
  // The stage skips the sync when off; a sync run anyway requests nothing.
  sync(" OFF");
  EXPECT_EQ(fake.patches(), 0);
  EXPECT_FALSE(info_of(app).contains("TolvoCapabilityReport"));
  EXPECT_NE(before, testing::slurp(app / "Info.plist"));  // the group is still written
}

TEST_F(CapabilitySync, NoAppIdGivesEveryCapabilityThatResult) {
  make_app(plist::Array{"HOMEKIT", "HEALTHKIT"});
  fake.set_fault("listAppIds", Fault{.kind = Fault::Kind::Status, .status = 500});
  sync(std::nullopt);
  EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"),
            (plist::Dict{{"HOMEKIT", "no App ID"}, {"HEALTHKIT", "no App ID"}}));
  bool warned = false;
  for (const auto& line : logs.lines())
    warned |= line.find("capabilities: no App ID: ") != std::string::npos;
  EXPECT_TRUE(warned);
}

// An identifier the team's suffix takes past 255 bytes is never sent to
// Apple: the signing refuses the build after this.
TEST_F(CapabilitySync, AnIdentifierTooLongWithTheTeamsIsNotRegistered) {
  bundle_id = "com." + std::string(250, 'x');
  make_app(plist::Array{"HOMEKIT"});
  sync(std::nullopt);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"),
            (plist::Dict{{"HOMEKIT", "no App ID"}}));
  // At 255 bytes with the team's it is still registered.
  bundle_id = "com." + std::string(255 - 4 - 11, 'x');
  make_app(plist::Array{"HOMEKIT"});
  sync(std::nullopt);
  ASSERT_EQ(fake.app_ids("TEAM123456").size(), 1u);
  EXPECT_EQ(fake.app_ids("TEAM123456")[0].get_string("identifier")->size(), 255u);
}

// Apple's long texts (a refusal's detail, the message of a listing or an
// addition it refused) are quoted cut: in the log, and in the report the
// app's Info.plist carries to the phone.
TEST_F(CapabilitySync, ApplesLongTextsAreCutInTheLogAndTheReport) {
  const std::string long_detail = repeated("\u00e9", 100'000);
  const std::string cut = repeated("\u00e9", log::kOutsideTextChars);
  auto longest_line = [&] {
    std::size_t most = 0;
    for (const auto& line : logs.lines()) most = std::max(most, line.size());
    return most;
  };
  auto warned = [&] {
    int n = 0;
    for (const auto& line : logs.lines())
      n += line.find("capabilities: no App ID: ") != std::string::npos;
    return n;
  };
  // Before the App ID exists: its addition refused, then the listing.
  const plist::Dict refused{{"resultCode", 9401}, {"userString", long_detail}};
  for (const char* action : {"addAppId", "listAppIds"}) {
    SCOPED_TRACE(action);
    const int before = warned();
    make_app(plist::Array{"HOMEKIT"});
    fake.set_fault(action, Fault{.kind = Fault::Kind::Scripted, .answer = refused, .times = 1});
    sync(std::nullopt);
    EXPECT_EQ(warned(), before + 1);
    EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"),
              (plist::Dict{{"HOMEKIT", "no App ID"}}));
    EXPECT_LT(longest_line(), 2048u);
  }

  make_app(plist::Array{"HOMEKIT"});
  fake.set_capability_reply("HOMEKIT", 409,
                            nlohmann::json{{"errors", {{{"detail", long_detail}}}}}.dump());
  sync(std::nullopt);
  EXPECT_EQ(*info_of(app).get_dict("TolvoCapabilityReport"),
            (plist::Dict{{"HOMEKIT", "409: " + cut}}));
  EXPECT_LT(longest_line(), 2048u);
}

TEST_F(CapabilitySync, AFailedWriteKeepsTheOldFileWhole) {
  make_app(plist::Array{"HOMEKIT"});
  const std::string before = testing::slurp(app / "Info.plist");
  fs::create_directories(app / "Info.plist.tmp");  // the sibling cannot be written
  write_capabilities_plist(app / "Info.plist", {{"TolvoAppGroup", plist::Value("group.x")}});
  EXPECT_EQ(testing::slurp(app / "Info.plist"), before);
  bool warned = false;
  for (const auto& line : logs.lines())
    warned |= line.find("capabilities: Info.plist not written: ") != std::string::npos;
  EXPECT_TRUE(warned);
  // A file that is not a property list is left alone, without a word.
  testing::spit(dir.path() / "Info.plist", "not a plist");
  write_capabilities_plist(dir.path() / "Info.plist", {{"k", plist::Value("v")}});
  EXPECT_EQ(testing::slurp(dir.path() / "Info.plist"), "not a plist");
}

// A temporary name that is a link (planted, or from the archive) is
// replaced, never written through: nothing outside the app changes.
TEST_F(CapabilitySync, WritesNothingThroughALinkAtTheTemporaryName) {
  make_app(std::nullopt);
  const fs::path outside = dir.path() / "outside.txt";
  const fs::path kept = dir.path() / "kept.txt";
  testing::spit(kept, "keep");
  fs::create_symlink(outside, app / "Info.plist.tmp");
  fs::create_symlink(kept, app / "PlugIns" / "Share.appex" / "Info.plist.tmp");
  sync(std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  EXPECT_EQ(testing::slurp(kept), "keep");
  EXPECT_TRUE(info_of(app).contains("TolvoAppGroup"));
  EXPECT_TRUE(info_of(app / "PlugIns" / "Share.appex").contains("TolvoAppGroup"));
  EXPECT_FALSE(fs::is_symlink(app / "Info.plist"));
}

}  // namespace
}  // namespace zovazizor::install
