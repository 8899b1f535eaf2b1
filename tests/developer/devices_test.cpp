/*
 * Runs the device and team calls of a developer session against a fake service and checks three
 * things: what the calls return, which actions the fake saw, and what was logged. The fixture
 * gives the fake one team and opens a session to it. Tests plant devices or set a fault first,
 * then drive one coroutine to its end on the fixture's io_context. The order of recorded actions
 * matters, since it shows whether a call stopped after listing or went on to register. On teardown
 * the fake must have noted no problems.
 */
#include "developer/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "developer/teams.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"

namespace zovazizor::developer {
namespace {

using fakes::FakeDeveloperServices;
using signin::SideloadError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fault = FakeDeveloperServices::Fault;

constexpr const char* kUdid = "00008110-000A1C2E3F40801E";

class DevelopmentDevices : public ::testing::Test {
 protected:
  DevelopmentDevices() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    fake.add_team(plist::Dict{{"teamId", "TEAM123456"}, {"name", "Ana Example"}});
    session.emplace(fakes::make_developer_session(io, fake, fakes::TestCa::shared()));
  }
  // The session is closed before the problem list is read, so whatever the fake noted while
  // serving it is included. An unexpected request therefore fails a test whose own checks passed.
  ~DevelopmentDevices() override {
    session.reset();
    EXPECT_THAT(fake.problems(), IsEmpty());
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::co_run(io, std::move(task));
  }
  // Cuts each line at "developer:", so the comparisons do not depend on what the logger writes
  // before it. Lines without that word are skipped.
  std::vector<std::string> logged(const log::Capture& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines())
      if (l.find("developer:") != std::string::npos) out.push_back(l.substr(l.find("developer:")));
    return out;
  }

  // Declaration order matters here: the session is made from io and fake, so it comes after both
  // and is destroyed before them.
  boost::asio::io_context io;
  FakeDeveloperServices fake;
  std::optional<signin::DeveloperSession> session;
  DeveloperTeam team{.team_id = "TEAM123456"};
};

TEST_F(DevelopmentDevices, ListedUdidSendsNoRegistration) {
  fake.add_device("TEAM123456", kUdid, "Ana's iPhone");
  log::Capture capture;
  ASSERT_TRUE(run(ensure_device_registered(*session, team, kUdid, "Ana's iPhone")));
  EXPECT_THAT(fake.actions(), ElementsAre("listDevices"));
  EXPECT_THAT(logged(capture), ElementsAre("developer: Device is a development device"));
}

// The lookup in the listed devices compares letter case exactly, so 000A1C2E... does not match the
// listed 000a1c2e... and an addDevice follows. The service then answers 35, which counts as
// success because the device is already on the team.
TEST_F(DevelopmentDevices, OtherLetterCaseIsRegisteredAndTheServiceAnswer35IsSuccess) {
  std::string lower = kUdid;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fake.add_device("TEAM123456", lower, "Ana's iPhone");
  log::Capture capture;
  auto r = run(ensure_device_registered(*session, team, kUdid, "Ana's iPhone"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_THAT(fake.actions(), ElementsAre("listDevices", "addDevice"));
  // Still one record: the refused addDevice left no second entry that differs only in case.
  EXPECT_EQ(fake.devices("TEAM123456").size(), 1u);
  auto lines = logged(capture);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "developer: Registering development device");
  EXPECT_THAT(lines[1], HasSubstr("Developer request returned error code 35"));
  EXPECT_EQ(lines[2], "developer: Device already registered on team");
}

TEST_F(DevelopmentDevices, AnotherCodeFailsUnderTheAddContext) {
  // Only addDevice is scripted, so the listing succeeds with no devices and the error can come
  // from the registration alone. Code 35 is the exception; 36 has to reach the caller.
  fake.set_fault("addDevice",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{{"resultCode", 36}, {"userString", "Too many"}}});
  auto r = run(ensure_device_registered(*session, team, kUdid, "Ana's iPhone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "Failed to add developer device: Developer error 36: Too many");
  // The context text is wrapped around the typed error, so callers can still get at the numeric
  // code.
  EXPECT_EQ(r.error().find<SideloadError>()->get<SideloadError::DeveloperError>()->code, 36);
}

TEST_F(DevelopmentDevices, EmptyListRegistersWithTheNameAsGiven) {
  // The name holds a non-ASCII letter, a typographic apostrophe and two spaces in a row, so any
  // trimming, folding or re-encoding on the way would show.
  const std::string name = "Zoë’s iPhone  (2)";
  ASSERT_TRUE(run(ensure_device_registered(*session, team, kUdid, name)));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // requests[0] is the listing and requests[1] the registration; the size check above guards the
  // index.
  EXPECT_EQ(*requests[1].keys.get_string("name"), name);
  EXPECT_EQ(*requests[1].keys.get_string("deviceNumber"), kUdid);
  auto held = fake.devices("TEAM123456");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(*held[0].get_string("name"), name);

  // A second run finds it listed.
  ASSERT_TRUE(run(ensure_device_registered(*session, team, kUdid, name)));
  EXPECT_THAT(fake.actions(), ElementsAre("listDevices", "addDevice", "listDevices"));
}

TEST_F(DevelopmentDevices, ListingFailureRegistersNothing) {
  // Without a listing it is unknown whether the device is there, so the call ends and no addDevice
  // goes out.
  fake.set_fault("listDevices", Fault{.kind = Fault::Kind::Status, .status = 503});
  auto r = run(ensure_device_registered(*session, team, kUdid, "Ana's iPhone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to list developer devices");
  EXPECT_THAT(fake.actions(), ElementsAre("listDevices"));
}

TEST_F(DevelopmentDevices, AddDeviceReadsTheNewRecord) {
  auto device = run(add_device(*session, team, "Ana's iPhone", kUdid));
  ASSERT_TRUE(device) << device.error().full_text();
  EXPECT_EQ(device->device_number, kUdid);
  EXPECT_EQ(device->name, "Ana's iPhone");
  // The id is assigned by the service and not passed in, so its presence shows that the record was
  // read from the answer.
  ASSERT_TRUE(device->device_id);
  auto listed = run(list_devices(*session, team));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The answer to addDevice and the later listing must yield equal records, field by field.
  EXPECT_EQ((*listed)[0], *device);
}

TEST_F(DevelopmentDevices, UnknownTeamIsTheServiceRefusal) {
  // The team id is not known to the fake. The refusal has to arrive as a SideloadError below the
  // same context text that a transport failure gets.
  auto r = run(list_devices(*session, DeveloperTeam{.team_id = "NOSUCHTEAM"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to list developer devices");
  EXPECT_NE(r.error().find<SideloadError>(), nullptr);
}

TEST_F(DevelopmentDevices, TeamsAreReadWithExtraKeysSkipped) {
  fake.add_team(plist::Dict{{"status", "active"},
                            {"teamId", "PAID000001"},
                            {"memberships", plist::Array{plist::Dict{{"name", "Paid"}}}},
                            {"extendedTeamAttributes", plist::Dict{}}});
  auto teams = run(list_teams(*session));
  ASSERT_TRUE(teams) << teams.error().full_text();
  ASSERT_EQ(teams->size(), 2u);
  EXPECT_EQ((*teams)[0], (DeveloperTeam{.name = "Ana Example", .team_id = "TEAM123456"}));
  // The second team has no name, and the comparison expects that field at its default. The keys
  // memberships and extendedTeamAttributes have no counterpart and must not disturb the reading.
  EXPECT_EQ((*teams)[1], (DeveloperTeam{.team_id = "PAID000001", .status = "active"}));
}

// A name that is not text fails the whole listing under the action's context.
TEST_F(DevelopmentDevices, ATeamWithANumberForItsNameFailsTheListing) {
  // The resultCode of 0 marks the answer as a success, so the failure can come only from reading
  // the records.
  fake.set_fault("listTeams",
                 Fault{.kind = Fault::Kind::Scripted,
                       .answer = plist::Dict{
                           {"resultCode", 0},
                           {"teams", plist::Array{plist::Dict{{"teamId", "A"}},
                                                  plist::Dict{{"name", 7}, {"teamId", "B"}}}}}});
  auto teams = run(list_teams(*session));
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error().one_line(),
            "Failed to list developer teams: Failed to extract developer request result: Failed to "
            "deserialize plist struct for key 'teams': invalid type: integer, expected a string "
            "at field `name`");
}

// The token goes out as a header and nowhere else: not into an error text
// when it cannot be sent, not into a log line.
TEST_F(DevelopmentDevices, TokenNeverInErrorsOrLogs) {
  log::Capture capture;
  const std::string token = session->xcode_token.token;
  // A line break inside the value would begin a second header line. The call has to fail while the
  // headers are put together, which is why the fake records no action at all.
  session->xcode_token.token = token + "\r\nX-Evil: 1";
  auto r = run(list_teams(*session));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full_text(), HasSubstr("Failed to get anisette headers"));
  EXPECT_THAT(r.error().full_text(), HasSubstr("X-Apple-GS-Token"));
  // The original token is the beginning of the altered one, so this search would also find the
  // altered value if it were quoted in the error.
  EXPECT_EQ(r.error().full_text().find(token), std::string::npos);
  EXPECT_THAT(fake.actions(), IsEmpty());

  // This value is well formed, so the request does go out and the refusal is the service's own
  // 401.
  session->xcode_token.token = "wrong-token";
  auto refused = run(list_teams(*session));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to list developer teams");
  EXPECT_THAT(refused.error().one_line(), HasSubstr("HTTP status 401"));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(token), std::string::npos);
}

}  // namespace
}  // namespace zovazizor::developer
