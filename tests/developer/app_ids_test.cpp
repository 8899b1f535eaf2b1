/*
 * Checks the calls that manage a developer team's app IDs, app groups, provisioning profiles and
 * one capability, against a fake of the service. The first tests need no session: they clean a
 * name, build a JSON body and a URL, and read records from property-list values. The others share
 * a fixture whose session talks to the fake through one io_context; a test runs a coroutine to its
 * end, then looks at the value or error returned and at what the fake recorded. State builds up
 * within a test, so order matters: the app ID one call adds is what later calls update, list or
 * fetch a profile for. Faults and settings put on the fake decide the answers to the calls after
 * them.
 */
#include "developer/app_ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "developer/app_groups.hpp"
#include "developer/capabilities.hpp"
#include "developer/profiles.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_pki.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/temp_dir.hpp"
#include "signing/codesign/provisioning_profile.hpp"

namespace zovazizor::developer {
namespace {

using fakes::FakeDeveloperServices;
using signin::SideloadError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fault = FakeDeveloperServices::Fault;

// Cleaning drops characters and does not translate them: "Café" gives "Caf", with no plain e put
// in place of the accented one. When nothing is left, or nothing was given, the result is "App",
// so the service is not sent an empty name.
TEST(SanitizeIdentifierName, KeepsAsciiLettersAndDigits) {
  // The full-width digits are three-byte UTF-8 sequences (EF BC 91 is U+FF11). A digit test that
  // knew Unicode would keep them, but they must go like other characters outside ASCII: in the
  // sixth case the full-width 3 is dropped while the plain 2 of "v2" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"My App 2!", "MyApp2"},
      {"Café", "Caf"},
      {"   ", "App"},
      {"", "App"},
      {"\xEF\xBC\x91\xEF\xBC\x92", "App"},  // full-width digits
      {"Game\xEF\xBC\x93 v2", "Gamev2"},
      {"日本語アプリ", "App"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_identifier_name(in), out) << in;
}

TEST(BundleIdCapabilityDocument, MembersInOrderAndAQuoteEscaped) {
  const AppId app{
      .app_id_id = "AI00000001", .identifier = "one.tolvo.app.TEAM123456", .name = "Say \"Hi\""};
  // The body is compared as text, not parsed, so a change of member order or spacing fails here.
  // The team ID must appear as both teamId and seedId. In the raw literal the backslashes before
  // the quotes in the name are real characters of the JSON.
  EXPECT_EQ(
      bundle_id_capability_document(DeveloperTeam{.team_id = "TEAM123456"}, app,
                                    kIncreasedMemoryLimit),
      R"({"data":{"relationships":{"bundleIdCapabilities":{"data":[{"relationships":{"capability":)"
      R"({"data":{"id":"INCREASED_MEMORY_LIMIT","type":"capabilities"}}},"type":"bundleIdCapabilities",)"
      R"("attributes":{"settings":[],"enabled":true}}]}},"id":"AI00000001","attributes":)"
      R"({"hasExclusiveManagedCapabilities":false,"teamId":"TEAM123456","bundleType":"bundle",)"
      R"("identifier":"one.tolvo.app.TEAM123456","seedId":"TEAM123456","name":"Say \"Hi\""},)"
      R"("type":"bundleIds"}})");
}

TEST(BundleIdUrl, TheIdIsOneSegment) {
  const std::string base = "https://developerservices2.apple.com";
  EXPECT_EQ(bundle_id_url(base, "AB12CD34EF"), base + "/services/v1/bundleIds/AB12CD34EF");
  // Dots are escaped as well as the slash, question mark and hash. Left bare, "../" could be
  // folded away as a path step, and "?" or "#" would begin a query or fragment, so the request
  // would name another resource. Letters and digits pass unchanged.
  EXPECT_EQ(bundle_id_url(base, "../../v2/x?y#z"),
            base + "/services/v1/bundleIds/%2E%2E%2F%2E%2E%2Fv2%2Fx%3Fy%23z");
}

// Reading the records straight from property-list values.
TEST(AppIdRecords, ReadingTable) {
  // Builds an app record that reads, then lays `extra` over it: a key already there is replaced
  // and a new one is added. Passing identifier 5 thus gives a record with one fault, so the error
  // expected can come from nowhere else.
  auto app = [](plist::Dict extra) {
    plist::Dict d{{"appIdId", "AI1"},
                  {"identifier", "a.b"},
                  {"name", "AB"},
                  {"features", plist::Dict{{"push", true}, {"APG3427HIY", false}}}};
    for (auto& [k, v] : extra) d.set(k, v);
    return plist::Value(d);
  };
  struct Case {
    const char* name;
    plist::Dict answer;
    const char* error;  // null: reads
  };
  // Written out in full because the helper above can add or replace a key but cannot take one
  // away.
  plist::Dict no_features{{"appIdId", "AI1"}, {"identifier", "a.b"}, {"name", "AB"}};
  // The two quantities differ in sign: availableQuantity may be negative, maxQuantity may not.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is refused and
  // not wrapped round to a negative number. One bad app record fails the whole list, even after a
  // good one, while unknown keys are ignored.
  const Case cases[] = {
      {"empty", {{"appIds", plist::Array{}}}, nullptr},
      {"negative available", {{"appIds", plist::Array{}}, {"availableQuantity", -1}}, nullptr},
      {"negative max",
       {{"appIds", plist::Array{}}, {"maxQuantity", -1}},
       "invalid value: integer `-1`, expected an unsigned 64-bit integer at field `maxQuantity`"},
      {"available 2^63",
       {{"appIds", plist::Array{}}, {"availableQuantity", plist::Value(std::uint64_t{1} << 63)}},
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at field "
       "`availableQuantity`"},
      {"no appIds", {{"maxQuantity", 10}}, "missing field `appIds`"},
      {"no features",
       {{"appIds", plist::Array{app({}), plist::Value(no_features)}}},
       "missing field `features`"},
      {"extra keys",
       {{"appIds", plist::Array{app({{"prefix", "T"}, {"isWildCard", false}})}},
        {"creationTimestamp", plist::Date{}}},
       nullptr},
      {"identifier a number",
       {{"appIds", plist::Array{app({{"identifier", 5}})}}},
       "invalid type: integer, expected a string at field `identifier`"},
  };
  for (const auto& c : cases) {
    auto r = read_record<ListAppIdsResponse>(c.answer);
    if (!c.error) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not touched
      // while `r` holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      // ASSERT, not EXPECT, because the next line takes the error, which may not be asked of a
      // result that holds a value.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  auto read = read_record<ListAppIdsResponse>(
      plist::Dict{{"appIds", plist::Array{app({})}}, {"availableQuantity", -1}});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->max_quantity);
  EXPECT_EQ(read->available_quantity, -1);
  EXPECT_FALSE(read->app_ids[0].expiration_date);
  std::vector<std::string> feature_keys;
  for (const auto& [k, v] : read->app_ids[0].features) feature_keys.push_back(k);
  // The order is that of the record, not a sorted one: in ASCII, "APG3427HIY" would come before
  // "push".
  EXPECT_THAT(feature_keys, ElementsAre("push", "APG3427HIY"));
}

TEST(ProvisioningProfileRecord, ReadingTable) {
  plist::Dict full{{"encodedProfile", plist::Data{1, 2, 3}},
                   {"filename", "p.mobileprovision"},
                   {"provisioningProfileId", "PP1"},
                   {"name", "Profile"},
                   {"status", "Active"},
                   {"type", "iOS Development"},
                   {"distributionMethod", "limited"},
                   {"proProPlatorm", "ios"},
                   {"UUID", "U"},
                   {"dateExpire", plist::Date{}},
                   {"appIdId", "AI1"},
                   {"isTemplateProfile", false}};
  // Copies the full record, drops one key and may set one, so each case differs from a readable
  // record in a single place. `full` itself is left as it was for the next case.
  auto with = [&](std::string_view drop, std::optional<plist::Dict::Item> add = std::nullopt) {
    plist::Dict d = full;
    d.erase(drop);
    if (add) d.set(add->first, add->second);
    return d;
  };
  auto ok = read_record<ProvisioningProfile>(full);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pro_pro_platform, "ios");
  EXPECT_FALSE(ok->is_team_profile);

  // The platform is read from the key spelled `proProPlatorm`. Under the other spelling the record
  // still reads, since the field is optional, but the field stays empty. Changing the key in the
  // reader would lose the value.
  auto other_spelling = read_record<ProvisioningProfile>(
      with("proProPlatorm", plist::Dict::Item{"proProPlatform", "ios"}));
  ASSERT_TRUE(other_spelling);
  EXPECT_FALSE(other_spelling->pro_pro_platform);

  EXPECT_EQ(read_record<ProvisioningProfile>(with("isTemplateProfile")).error(),
            "missing field `isTemplateProfile`");
  EXPECT_EQ(read_record<ProvisioningProfile>(with("dateExpire")).error(),
            "missing field `dateExpire`");
  // "AQID" is the base64 text of the bytes 1, 2, 3, the same content as in the full record. It is
  // still refused: the field must be of the property list's data type, and a string is not decoded
  // in its place.
  EXPECT_EQ(read_record<ProvisioningProfile>(
                with("encodedProfile", plist::Dict::Item{"encodedProfile", "AQID"}))
                .error(),
            "invalid type: string, expected data at field `encodedProfile`");
}

// Each test gets its own fake, session and io_context, so app IDs, groups and faults do not leak
// from one test to the next.
class AppIdsAndGroups : public ::testing::Test {
 protected:
  AppIdsAndGroups() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    // The ID must equal the one in `team` below, which the tests pass to each call. The session is
    // an optional so that it can be made here, after the team is added, and dropped early in the
    // destructor.
    fake.add_team(plist::Dict{{"teamId", "TEAM123456"}, {"name", "Ana Example"}});
    session.emplace(fakes::make_developer_session(io, fake, fakes::TestCa::shared()));
  }
  // The session goes first, so that anything the fake notes while it closes is still counted. The
  // check then runs after each test of this fixture, even one that an ASSERT ended early.
  ~AppIdsAndGroups() override {
    session.reset();
    EXPECT_THAT(fake.problems(), IsEmpty());
  }
  // Drives the io_context until `task` has finished and hands back its result, so test bodies read
  // as plain calls, one after another.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::co_run(io, std::move(task));
  }
  // The action's keys in order, as XML, so that order counts.
  std::string sent(std::size_t i) {
    return plist::to_xml(plist::Value(fake.requests().at(i).keys)).value();
  }
  // Expected keys go through the same writer as the sent ones, so equal text means equal keys,
  // values, types and order.
  static std::string xml(plist::Dict d) {
    return plist::to_xml(plist::Value(std::move(d))).value();
  }

  // Declared first and so destroyed last: the session is built on this io_context and must not
  // outlive it.
  boost::asio::io_context io;
  FakeDeveloperServices fake;
  std::optional<signin::DeveloperSession> session;
  DeveloperTeam team{.team_id = "TEAM123456"};
};

TEST_F(AppIdsAndGroups, GoldenBodiesOfTheSevenActions) {
  // Six calls make seven requests, because ensuring a group first lists and then adds. That is why
  // the bodies checked below are numbered 0 to 6, with the group's two at 3 and 4.
  auto added = run(add_app_id(*session, team, "My App!", "one.tolvo.app.TEAM123456"));
  ASSERT_TRUE(added) << added.error().full_text();
  auto listed = run(list_app_ids(*session, team));
  ASSERT_TRUE(listed);
  // APG3427HIY must be on before the group is assigned further down; an app ID without this update
  // is refused there, as AssigningNeedsGroupsEnabled shows.
  auto updated = run(
      update_app_id(*session, team, *added, plist::Dict{{"APG3427HIY", true}, {"push", false}}));
  ASSERT_TRUE(updated) << updated.error().full_text();
  auto group = run(ensure_application_group(*session, team, "group.one.tolvo.app", "My Group!"));
  ASSERT_TRUE(group) << group.error().full_text();
  ASSERT_TRUE(run(assign_application_group_to_app_id(*session, team, *group, *updated)));
  auto profile = run(download_team_provisioning_profile(*session, team, *updated));
  ASSERT_TRUE(profile) << profile.error().full_text();

  EXPECT_THAT(fake.actions(),
              ElementsAre("addAppId", "listAppIds", "updateAppId", "listApplicationGroups",
                          "addApplicationGroup", "assignApplicationGroupToAppId",
                          "downloadTeamProvisioningProfile"));
  const std::string id = added->app_id_id;
  // Only the name is cleaned, "My App!" becoming "MyApp". The identifier goes out as given, dots
  // included.
  EXPECT_EQ(sent(0), xml({{"teamId", "TEAM123456"},
                          {"identifier", "one.tolvo.app.TEAM123456"},
                          {"name", "MyApp"}}));
  EXPECT_EQ(sent(1), xml({{"teamId", "TEAM123456"}}));
  // Features are sent flat, beside teamId and appIdId and in the caller's order, though the answer
  // holds them in a dictionary of their own.
  EXPECT_EQ(
      sent(2),
      xml({{"teamId", "TEAM123456"}, {"appIdId", id}, {"APG3427HIY", true}, {"push", false}}));
  EXPECT_EQ(sent(3), xml({{"teamId", "TEAM123456"}}));
  EXPECT_EQ(
      sent(4),
      xml({{"teamId", "TEAM123456"}, {"name", "MyGroup"}, {"identifier", "group.one.tolvo.app"}}));
  // The request names the group by the ID the service gave it, not by its "group." identifier,
  // which is what the fake lists as assigned below.
  EXPECT_EQ(sent(5), xml({{"teamId", "TEAM123456"},
                          {"applicationGroups", group->application_group},
                          {"appIdId", id}}));
  EXPECT_EQ(sent(6), xml({{"teamId", "TEAM123456"}, {"appIdId", id}}));

  EXPECT_EQ(updated->features.get_bool("APG3427HIY"), true);
  EXPECT_THAT(fake.assigned_groups(id), ElementsAre("group.one.tolvo.app"));
  EXPECT_EQ(profile->app_id_id, id);
}

TEST_F(AppIdsAndGroups, FreeTeamQuotaAndRefusals) {
  // Room for two app IDs. One added leaves 2 - 1 = 1 available, the figure expected from the
  // listing.
  fake.set_free("TEAM123456", 2);
  ASSERT_TRUE(run(add_app_id(*session, team, "", "a.one")));
  auto listed = run(list_app_ids(*session, team));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->max_quantity, 2u);
  EXPECT_EQ(listed->available_quantity, 1);
  ASSERT_EQ(listed->app_ids.size(), 1u);
  EXPECT_EQ(listed->app_ids[0].name, "App");
  EXPECT_TRUE(listed->app_ids[0].expiration_date);

  auto again = run(add_app_id(*session, team, "One", "a.one"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Failed to add developer app ID");
  // The typed error survives under the context text, so a caller can still branch on the code.
  EXPECT_EQ(again.error().find<SideloadError>()->get<SideloadError::DeveloperError>()->code, 9401);

  // This one fits because the refused duplicate took no place; it uses up the last, so the third
  // is refused.
  ASSERT_TRUE(run(add_app_id(*session, team, "Two", "a.two")));
  auto full = run(add_app_id(*session, team, "Three", "a.three"));
  ASSERT_FALSE(full);

  fake.set_negative_quantity(true);
  EXPECT_EQ(run(list_app_ids(*session, team))->available_quantity, -1);
}

TEST_F(AppIdsAndGroups, ListingFailures) {
  // The answer carries a list that would read, yet the nonzero code decides. Adding an app ID
  // works the other way round, as the next test shows.
  fake.set_fault("listAppIds", Fault{.kind = Fault::Kind::Scripted,
                                     .answer = plist::Dict{{"resultCode", 9999},
                                                           {"userString", "No"},
                                                           {"appIds", plist::Array{}}}});
  auto refused = run(list_app_ids(*session, team));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(),
            "Failed to list developer app IDs: Developer error 9999: No");

  // Here the code is 0, so the failure comes from reading the record, and the message names the
  // field.
  fake.set_fault("listAppIds",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{
                           {"resultCode", 0}, {"appIds", plist::Array{}}, {"maxQuantity", -1}}});
  auto unreadable = run(list_app_ids(*session, team));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().one_line(),
            "Failed to deserialize app id response: invalid value: integer `-1`, expected an "
            "unsigned 64-bit integer at field `maxQuantity`");
  // The marker belongs to the full text alone: the one-line form is matched whole above and does
  // not contain it.
  EXPECT_THAT(unreadable.error().full_text(), HasSubstr("<Potentially sensitive data"));
}

TEST_F(AppIdsAndGroups, AReadableResultWinsOverANonzeroCodeAndAnUnreadableOneDoesNot) {
  plist::Dict app{
      {"appIdId", "AI9"}, {"identifier", "x.y"}, {"name", "XY"}, {"features", plist::Dict{}}};
  fake.set_fault("addAppId", Fault{.kind = Fault::Kind::Scripted,
                                   .answer = plist::Dict{{"resultCode", 9401}, {"appId", app}}});
  auto readable = run(add_app_id(*session, team, "XY", "x.y"));
  ASSERT_TRUE(readable) << readable.error().full_text();
  EXPECT_EQ(readable->app_id_id, "AI9");

  // Without `features` the record no longer reads, and then the service's code is reported, not
  // the missing field. The answer has neither userString nor resultString, hence the stock
  // message.
  app.erase("features");
  fake.set_fault("addAppId", Fault{.kind = Fault::Kind::Scripted,
                                   .answer = plist::Dict{{"resultCode", 9401}, {"appId", app}}});
  auto unreadable = run(add_app_id(*session, team, "XY", "x.y"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().one_line(),
            "Failed to add developer app ID: Developer error 9401: No error message given.");
}

TEST_F(AppIdsAndGroups, EnsureApplicationGroup) {
  // Must exist before the first call, as the lines it gathers are counted below.
  log::Capture capture;
  auto added = run(ensure_application_group(*session, team, "group.one.tolvo", "日本"));
  ASSERT_TRUE(added) << added.error().full_text();
  EXPECT_EQ(added->name, "App");
  // Found by its identifier, so the stored group comes back unchanged and the name "Other" is not
  // used.
  auto found = run(ensure_application_group(*session, team, "group.one.tolvo", "Other"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *added);
  // Identifiers are matched with case, so this is a new group and is added.
  auto other_case = run(ensure_application_group(*session, team, "group.One.Tolvo", "Other"));
  ASSERT_TRUE(other_case);
  EXPECT_NE(other_case->application_group, added->application_group);
  EXPECT_THAT(fake.actions(),
              ElementsAre("listApplicationGroups", "addApplicationGroup", "listApplicationGroups",
                          "listApplicationGroups", "addApplicationGroup"));
  int adding = 0;
  for (const auto& l : capture.lines()) adding += l.ends_with("Adding application group");
  // Three calls but two additions; the call that found its group logs none.
  EXPECT_EQ(adding, 2);

  // The entry has the identifier asked for but lacks its ID. The call fails instead of skipping
  // the entry and adding a second group.
  fake.set_fault("listApplicationGroups",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{{"resultCode", 0},
                                             {"applicationGroupList",
                                              plist::Array{plist::Dict{{"identifier", "g.x"}}}}}});
  auto broken = run(ensure_application_group(*session, team, "g.x", "X"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().one_line(),
            "Failed to list developer app groups: Failed to extract developer request result: "
            "Failed to deserialize plist struct for key 'applicationGroupList': missing field "
            "`applicationGroup`");
}

// The app ID is used as added, with no update to turn groups on; that is the difference from the
// sequence that succeeds in the golden test.
TEST_F(AppIdsAndGroups, AssigningNeedsGroupsEnabled) {
  auto app = run(add_app_id(*session, team, "A", "a.b"));
  auto group = run(ensure_application_group(*session, team, "group.a.b", "G"));
  auto refused = run(assign_application_group_to_app_id(*session, team, *group, *app));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to assign developer app group");
  EXPECT_NE(refused.error().find<SideloadError>(), nullptr);
}

TEST_F(AppIdsAndGroups, ProfileDecodesAndVerifiesAgainstTheServiceRoot) {
  fake.add_device("TEAM123456", "00008110-000A1C2E3F40801E", "Ana's iPhone");
  auto app = run(add_app_id(*session, team, "A", "one.tolvo.a"));
  // Done before the download, because the profile is expected to carry the matching entitlement.
  ASSERT_TRUE(run(add_increased_memory_limit(*session, team, *app)));
  auto profile = run(download_team_provisioning_profile(*session, team, *app));
  ASSERT_TRUE(profile) << profile.error().full_text();
  EXPECT_EQ(profile->pro_pro_platform, "ios");

  auto decoded = signing::decode_provisioning_profile(profile->encoded_profile);
  ASSERT_TRUE(decoded) << decoded.error().full_text();
  EXPECT_EQ(decoded->team_id, "TEAM123456");
  // The value is the team ID, a dot and the app's identifier.
  EXPECT_EQ(*decoded->entitlements.get_string("application-identifier"), "TEAM123456.one.tolvo.a");
  EXPECT_EQ(decoded->entitlements.get_bool("com.apple.developer.kernel.increased-memory-limit"),
            true);
  EXPECT_EQ(decoded->certificates.size(), 3u);

  testing::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before openssl opens it. The same holds for the root below.
  std::ofstream(dir / "profile.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(profile->encoded_profile.data()),
             static_cast<std::streamsize>(profile->encoded_profile.size()));
  std::ofstream(dir / "root.pem") << fakes::DevPki::shared().root_pem;
  // A second opinion that does not rest on the decoder above. "-purpose any" is needed because
  // openssl otherwise wants a signer fit for S/MIME mail. All output is discarded, so only the
  // exit status speaks, and a machine with no openssl on its path fails here too.
  const std::string cmd = "openssl cms -verify -inform DER -in '" + (dir / "profile.der").string() +
                          "' -CAfile '" + (dir / "root.pem").string() +
                          "' -purpose any -out /dev/null 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // These keys may be absent without the profile becoming unreadable, unlike isTemplateProfile and
  // dateExpire.
  fake.set_profile_without_optional_keys(true);
  auto bare = run(download_team_provisioning_profile(*session, team, *app));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->pro_pro_platform);
  EXPECT_FALSE(bare->is_team_profile);
  EXPECT_FALSE(bare->is_free_provisioning_profile);

  // With no userString in the answer, the message falls back to resultString.
  fake.set_fault("downloadTeamProvisioningProfile",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{{"resultCode", 8}, {"resultString", "Nope"}}});
  auto missing = run(download_team_provisioning_profile(*session, team, *app));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            "Failed to download provisioning profile: Developer error 8: Nope");
}

TEST_F(AppIdsAndGroups, IncreasedMemoryLimitStatuses) {
  auto app = run(add_app_id(*session, team, "Say \"Hi\"", "one.tolvo.hi"));
  ASSERT_TRUE(app);
  // 204 means success with no body, so the call must not depend on there being one to read.
  for (int status : {200, 204}) {
    fake.set_patch_status(status);
    auto r = run(add_increased_memory_limit(*session, team, *app));
    EXPECT_TRUE(r) << status << ": " << r.error().full_text();
  }
  EXPECT_TRUE(fake.increased_memory_limit(app->app_id_id));
  fake.set_patch_status(409);
  auto conflict = run(add_increased_memory_limit(*session, team, *app));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "Failed to add increased memory entitlement");
  // Three PATCH requests, for 200, 204 and 409: the refused one was sent too, and was not
  // repeated.
  EXPECT_EQ(fake.patches(), 3);
}

// A provider that has nothing to give: the PATCH is never sent.
class EmptyAnisette final : public signin::AnisetteProvider {
 public:
  // co_return makes each override a coroutine, so its failure arrives as a result when awaited,
  // not as an exception.
  boost::asio::awaitable<Result<signin::GetHeadersResult>> get_headers() override {
    co_return fail_msg("anisette server unreachable");
  }
  boost::asio::awaitable<Result<signin::GetHeadersResult>> get_headers_with(std::string) override {
    co_return fail_msg("anisette server unreachable");
  }
  boost::asio::awaitable<Result<signin::AnisetteClientInfo>> client_info() override {
    co_return fail_msg("anisette server unreachable");
  }
  boost::asio::awaitable<Status> provision(const signin::GrandSlam&, bool) override {
    co_return fail_msg("anisette server unreachable");
  }
};

TEST_F(AppIdsAndGroups, NoAnisetteDataSendsNothing) {
  auto app = run(add_app_id(*session, team, "A", "one.tolvo.a"));
  // Swapped only after the app ID exists, so the failure below belongs to the capability call
  // alone.
  session->anisette = fakes::anisette_source_of(std::make_shared<EmptyAnisette>());
  auto r = run(add_increased_memory_limit(*session, team, *app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to get anisette headers");
  EXPECT_EQ(fake.patches(), 0);
}

}  // namespace
}  // namespace zovazizor::developer
