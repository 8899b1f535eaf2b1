/*
 * Checks how developer service requests are addressed, built, sent and answered. Two tests pin the
 * URL and body builders by exact value, and a wire test sends two real requests to a recording TLS
 * server and compares what arrived. The remaining cases come from a table: each row scripts one
 * answer for `listTeams` in the fake service, sends a request through a session made for that
 * fake, then compares the result, the error chain, the captured log lines and the attachment
 * marker. The fault has to be set and the log capture started before the request runs.
 */
#include "developer/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "developer/teams.hpp"
#include "fakes/co_run.hpp"
#include "fakes/dev_session.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/http_server.hpp"

namespace zovazizor::developer {
namespace {

using fakes::FakeDeveloperServices;
using signin::SideloadError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Fault = FakeDeveloperServices::Fault;

// Gives the chain's texts in walk order, outermost context first, which is the order the table's
// `chain` lists expect. The callback returns true for each node so that the walk goes on to the
// deepest cause.
std::vector<std::string> texts(const ErrorChain& e) {
  std::vector<std::string> out;
  e.walk([&](const ErrorNode& n) {
    out.push_back(n.text());
    return true;
  });
  return out;
}

// Keeps the matching lines whole and in the order they were logged. No match gives an empty
// vector, which the caller uses to prove silence.
std::vector<std::string> lines_with(const log::Capture& capture, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines())
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

// The platform decides the path segment after the protocol version: `Any` leaves it out
// altogether, and a call without a platform gets `ios`. The client id is also in the query,
// whatever the platform.
TEST(DeveloperServicesUrl, PlatformSegments) {
  const std::string base = "https://developerservices2.apple.com";
  EXPECT_EQ(developer_services_url(base, "listTeams", ServicePlatform::Any),
            base + "/services/QH65B2/listTeams.action?clientId=XABBG36SBA");
  EXPECT_EQ(developer_services_url(base, "addDevice"),
            base + "/services/QH65B2/ios/addDevice.action?clientId=XABBG36SBA");
  EXPECT_EQ(developer_services_url(base, "listDevices", ServicePlatform::Tvos),
            base + "/services/QH65B2/tvos/listDevices.action?clientId=XABBG36SBA");
  EXPECT_EQ(developer_services_url(base, "listDevices", ServicePlatform::Watchos),
            base + "/services/QH65B2/watchos/listDevices.action?clientId=XABBG36SBA");
}

// Compares the whole serialized text, so key order, tabs and the trailing newline all count. With
// no action keys the body is just the four standard entries.
TEST(DeveloperRequestBody, StandardKeysFirstAndARepeatedOneKeepsItsPlace) {
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(plist::to_xml(plist::Value(developer_request_body(std::nullopt, id))).value(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>clientId</key>\n\t<string>XABBG36SBA</string>\n"
            "\t<key>protocolVersion</key>\n\t<string>QH65B2</string>\n"
            "\t<key>requestId</key>\n\t<string>0F8FAD5B-D9CB-469F-A165-70867728950E</string>\n"
            "\t<key>userLocale</key>\n\t<array>\n\t\t<string>en_US</string>\n\t</array>\n"
            "</dict>\n"
            "</plist>\n");

  // `userLocale` repeats a standard key while `teamId` and `name` are new, so one dictionary
  // covers both the overriding and the appending case.
  plist::Dict action{
      {"teamId", "TEAM123456"}, {"userLocale", plist::Array{"de_DE"}}, {"name", "Ana's iPhone"}};
  plist::Dict body = developer_request_body(action, id);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body) keys.push_back(k);
  // The repeated `userLocale` stays fourth, where the standard keys put it, and the new keys
  // follow in the action's own order. Moving it to the end would change the bytes on the wire.
  EXPECT_THAT(keys, ElementsAre("clientId", "protocolVersion", "requestId", "userLocale", "teamId",
                                "name"));
  // Only the place is kept from the standard entry; the value is the action's, so `de_DE` stands
  // where `en_US` was.
  EXPECT_EQ(*(*body.get_array("userLocale"))[0].string(), "de_DE");
}

// Gives each test its own fake service with one team, and a session that talks to it. Tests may
// therefore set faults without affecting one another.
class DeveloperRequests : public ::testing::Test {
 protected:
  DeveloperRequests() : fake(fakes::TestCa::shared(), fakes::test_developer_account()) {
    fake.add_team(plist::Dict{{"name", "Ana Example"},
                              {"teamId", "TEAM123456"},
                              {"type", "Individual"},
                              {"status", "active"},
                              {"memberships", plist::Array{plist::Dict{{"platform", "ios"}}}}});
    // Built in the constructor body because the session needs the fake with its team already
    // added, and `session` is an optional so that the destructor can end it early.
    session.emplace(fakes::make_developer_session(io, fake, fakes::TestCa::shared()));
  }
  ~DeveloperRequests() override {
    // The session ends before the fake is asked for its problems, so the check covers the
    // session's whole life.
    session.reset();
    // Runs after every test on this fixture, so a request the fake objected to fails the test even
    // if its own checks passed. It must stay an EXPECT: GoogleTest's fatal assertions cannot be
    // used in a destructor.
    EXPECT_THAT(fake.problems(), ::testing::IsEmpty());
  }

  // Drives one coroutine to its end on the fixture's context and hands back its result. The task
  // is moved because an awaitable cannot be copied.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::co_run(io, std::move(task));
  }

  // Declaration order matters: members are destroyed in reverse, so the context outlives the fake
  // and the session that use it.
  boost::asio::io_context io;
  FakeDeveloperServices fake;
  std::optional<signin::DeveloperSession> session;
};

// The wire form against a plain recording server: address, headers in
// order and the body as written.
TEST(DeveloperRequestWire, GoldenRequestWithAndWithoutActionKeys) {
  std::vector<fakes::HttpExchange> seen;
  // Answers each request with a bare `resultCode` of 0, the least that lets `send_request` succeed
  // without an error or a warning about a missing code.
  fakes::FakeHttpServer server(
      [](const fakes::HttpExchange&) {
        return fakes::HttpReply::ok(
            plist::to_xml(plist::Value(plist::Dict{{"resultCode", 0}})).value());
      },
      {.tls = &fakes::TestCa::shared()});
  // Needed only to make the session; the requests under test go to the recording server instead.
  FakeDeveloperServices fake(fakes::TestCa::shared(), fakes::test_developer_account());
  boost::asio::io_context io;
  {
    auto session = fakes::make_developer_session(io, fake, fakes::TestCa::shared());
    // Redirects the developer services address alone. It has to come before
    // `developer_services_url` is called, as that reads the base from the session.
    session.endpoints.developer_services_base = server.url();
    // The second body repeats the standard key `clientId` with another value, so the override rule
    // is also tried on the wire and not only in the builder.
    for (auto& body : std::vector<std::optional<plist::Dict>>{
             std::nullopt, plist::Dict{{"teamId", "TEAM123456"}, {"clientId", "OTHER"}}}) {
      // Each request finishes before the next starts, so exchange 0 is the one without action keys
      // and exchange 1 the one with them. The checks below rely on that order.
      auto r = fakes::co_run(
          io, send_request(session, developer_services_url(session, "listDevices"), body));
      ASSERT_TRUE(r) << r.error().full_text();
    }
  }
  auto exchanges = server.exchanges();
  // Fatal, because the loop below indexes both exchanges.
  ASSERT_EQ(exchanges.size(), 2u);
  const auto account = fakes::test_developer_account();
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = exchanges[i];
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.target, "/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA");
    std::vector<std::pair<std::string, std::string>> fields;
    // `Host` follows the address the test server was given and `Content-Length` the body, so
    // neither belongs in a fixed list.
    for (const auto& f : e.fields)
      if (f.first != "Host" && f.first != "Content-Length") fields.push_back(f);
    // `ElementsAre` fails on a missing, extra or reordered header, so adding a header to the
    // request means adding it here at the same place.
    EXPECT_THAT(
        fields,
        ElementsAre(
            std::pair<std::string, std::string>{"Content-Type", "text/x-xml-plist"},
            std::pair<std::string, std::string>{"Accept", "text/x-xml-plist"},
            std::pair<std::string, std::string>{"X-Mme-Client-Info", account.client_info},
            std::pair<std::string, std::string>{"User-Agent", account.user_agent},
            std::pair<std::string, std::string>{"X-Xcode-Version", "27.0 (27A5218g)"},
            std::pair<std::string, std::string>{"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
            std::pair<std::string, std::string>{"Connection", "close"},
            std::pair<std::string, std::string>{"X-Apple-I-MD", "T1RQLTE="},
            std::pair<std::string, std::string>{"X-Apple-I-MD-M", "TUFDSElORS1JRA=="},
            std::pair<std::string, std::string>{"X-Mme-Device-Id",
                                                "0F8FAD5B-D9CB-469F-A165-70867728950E"},
            std::pair<std::string, std::string>{"X-Apple-GS-Token", account.token},
            std::pair<std::string, std::string>{"X-Apple-I-Identity-Id", account.adsid}));
    auto body = plist::parse_xml(e.body);
    ASSERT_TRUE(body && body->dict());
    // The id differs from run to run, so it is read back from the body and used to build the
    // expected one.
    const std::string id = *body->dict()->get_string("requestId");
    ids.insert(id);
    std::optional<plist::Dict> keys;
    // Must match the second body sent above; the first request had no action keys and leaves this
    // empty.
    if (i == 1) keys = plist::Dict{{"teamId", "TEAM123456"}, {"clientId", "OTHER"}};
    // Compares bytes, not parsed values, so a changed key order or layout fails too.
    EXPECT_EQ(e.body, plist::to_xml(plist::Value(developer_request_body(keys, id))).value());
  }
  // A set drops duplicates, so two requests sharing an id would leave a size of 1.
  EXPECT_EQ(ids.size(), 2u) << "every request has its own requestId";
}

// One row per kind of answer: what the caller gets and what is logged.
struct AnswerCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // What the fake does with `listTeams`; when empty, the fake gives its normal answer.
  std::optional<Fault> fault;
  bool extract;  // through extract_result (the teams), else send_request
  // Success: the teams read (extract) or the answer returned.
  bool ok;
  // Compared only when a row goes through `extract_result` and succeeds.
  std::size_t teams = 0;
  // Failure: the texts of the chain from the top, and the DeveloperError in it.
  std::vector<std::string> chain;
  // When empty, a failing row must have no `SideloadError` anywhere in its chain, so plain parse
  // and transport failures cannot pass as a coded refusal.
  std::optional<SideloadError::DeveloperError> developer_error;
  const char* log = nullptr;  // a line that must be logged (nothing is logged otherwise)
  // Checked in both directions on failing rows: the marker must be there when true and absent when
  // false.
  bool attachment = false;    // a hidden property-list attachment rides along
};

// Builds an answer for the given code. A null string leaves its key out altogether, which differs
// from an empty text: the rows use it to reach the fallback from `userString` to `resultString`
// and then to the fixed message. The team carries only `teamId`, which is enough for a team to be
// read.
plist::Dict coded(std::int64_t code, const char* user, const char* result, bool with_teams) {
  plist::Dict d{{"resultCode", code}};
  if (user) d.set("userString", user);
  if (result) d.set("resultString", result);
  if (with_teams) d.set("teams", plist::Array{plist::Dict{{"teamId", "TEAM123456"}}});
  return d;
}

// A whole answer of one team, but for its code.
plist::Dict with_teams_and_code(plist::Value code) {
  // Starts from a good answer and then replaces the code, so a failure can only come from the
  // code's type or range. For example, 1 shifted left by 63 is 9223372036854775808, one more than
  // a signed 64-bit integer can hold.
  plist::Dict d = coded(0, nullptr, nullptr, true);
  d.set("resultCode", std::move(code));
  return d;
}

// An answer with one team whose dictionary holds `team_keys` as written
// (a dictionary value cannot hold a key twice).
std::string teams_xml(const std::string& team_keys) {
  // `team_keys` goes in unescaped, so it must already be well-formed key and value elements.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>resultCode</key><integer>0</integer><key>teams</key><array><dict>" +
         team_keys + "</dict></array></dict></plist>\n";
}

Fault scripted(plist::Dict d) {
  return Fault{.kind = Fault::Kind::Scripted, .answer = std::move(d)};
}

// Joins the fixture to the table; each row runs with a fresh fake and session.
class AnswerTable : public DeveloperRequests, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, ChainLogAndAttachments) {
  const AnswerCase& c = GetParam();
  // Faults are set by action name, so this must be the same action as in the URL below.
  if (c.fault) fake.set_fault("listTeams", *c.fault);
  // Starts after the session is made, so only what the request itself logs is judged.
  log::Capture capture;
  const std::string url = developer_services_url(*session, "listTeams", ServicePlatform::Any);
  std::optional<ErrorChain> error;
  if (c.extract) {
    // This path may accept a nonzero code: 9401 with a readable `teams` list succeeds and is only
    // logged, while 9401 without one becomes the developer error. With code 0 and no list, the
    // failure is one of extraction instead.
    auto r = run(extract_result<std::vector<DeveloperTeam>>(*session, url, std::nullopt, "teams"));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().full_text());
    if (r) {
      EXPECT_EQ(r->size(), c.teams);
    }
    if (!r) error = r.error();
  } else {
    // This path has no result to look for, so a nonzero code such as 35 is a failure by itself.
    auto r = run(send_request(*session, url));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().full_text());
    if (!r) error = r.error();
  }
  if (error) {
    // An expected text ending in a space is a prefix (the text goes on with an address).
    auto got = texts(*error);
    // Fatal, because the loop reads `c.chain` by the same index.
    ASSERT_EQ(got.size(), c.chain.size()) << error->full_text();
    for (std::size_t i = 0; i < got.size(); ++i) {
      // For example, "HTTP status 500 from " ends in a space and is matched as a prefix, while
      // "Developer error 35: Taken" must match whole.
      if (c.chain[i].ends_with(' '))
        EXPECT_THAT(got[i], ::testing::StartsWith(c.chain[i]));
      else
        EXPECT_EQ(got[i], c.chain[i]);
    }
    const SideloadError* e = error->find<SideloadError>();
    if (c.developer_error) {
      // Guards the dereference on the next line.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(*e->get<SideloadError::DeveloperError>(), *c.developer_error);
    } else {
      EXPECT_EQ(e, nullptr);
    }
    const std::string full = error->full_text();
    EXPECT_EQ(full.find("<Potentially sensitive data") != std::string::npos, c.attachment) << full;
    // Holds for every failing row: the full text, the most detailed form of the error, must not
    // show the account's token.
    EXPECT_EQ(full.find(fakes::test_developer_account().token), std::string::npos);
  }
  // Takes the module's lines at any level, so an unexpected warning counts as much as an error.
  auto logged = lines_with(capture, "developer:");
  if (c.log) {
    // Exactly one line, so a refusal reported twice would fail even if both texts were right.
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
    EXPECT_THAT(logged[0], HasSubstr(c.log));
  } else {
    EXPECT_THAT(logged, ::testing::IsEmpty());
  }
}

// The text expected when neither string is given. In the log it also stands in for a missing
// `resultString` alone, as in the 9401 rows.
const std::string kNoMsg = "No error message given.";
// Apple's texts are kept whole in the error, and cut in the log line.
const std::string kLongUser(1000, 'u');
// Uses another letter than the user text, so the log check can tell which string was cut where.
const std::string kLongResult(1000, 'r');
// Each string is cut to 300 characters on its own. As " (" and ")" must follow directly, a cut at
// 299 or 301, or an added ellipsis, would not match. Rows keep `c_str()` pointers into this
// string, so it has to outlive the tests.
const std::string kLongLogged =
    "returned error code 35: " + std::string(300, 'u') + " (" + std::string(300, 'r') + ")";

// Rows fill `AnswerCase` by position: name, fault, extract, ok, teams, chain, developer error,
// log, attachment. An empty `{}` only holds a place so that a later field can be given, and fields
// left off keep their defaults. A new field therefore belongs at the end of the struct, or every
// row shifts. In the last row two things happen at once: the missing code is only warned about,
// and the read then fails because `teams` is a dictionary. The closing lambda names each test
// after its row.
INSTANTIATE_TEST_SUITE_P(
    DeveloperAnswers, AnswerTable,
    ::testing::Values(
        AnswerCase{"code0_with_user_string", scripted(coded(0, "All fine", nullptr, true)), true,
                   true, 1},
        AnswerCase{"no_result_code",
                   Fault{.kind = Fault::Kind::NoResultCode},
                   true,
                   true,
                   1,
                   {},
                   {},
                   "WARN developer: No resultCode in developer request response"},
        // A code that is there but is no whole number may be any refusal.
        AnswerCase{"result_code_as_string",
                   Fault{.kind = Fault::Kind::ResultCodeString},
                   false,
                   false,
                   0,
                   {"Failed to parse developer request plist",
                    "property list error: expected a signed 64-bit integer for resultCode, "
                    "found string"}},
        AnswerCase{"result_code_a_real",
                   scripted(with_teams_and_code(0.0)),
                   false,
                   false,
                   0,
                   {"Failed to parse developer request plist",
                    "property list error: expected a signed 64-bit integer for resultCode, "
                    "found real"}},
        AnswerCase{"result_code_past_64_bits",
                   scripted(with_teams_and_code(std::uint64_t{1} << 63)),
                   true,
                   false,
                   0,
                   {"Failed to parse developer request plist",
                    "property list error: expected a signed 64-bit integer for resultCode, "
                    "found 9223372036854775808"}},
        AnswerCase{"result_code_a_dictionary",
                   scripted(with_teams_and_code(plist::Dict{{"code", 0}})),
                   true,
                   false,
                   0,
                   {"Failed to parse developer request plist",
                    "property list error: expected a signed 64-bit integer for resultCode, "
                    "found dictionary"}},
        AnswerCase{
            "code35_user_and_result",
            scripted(coded(35, "Taken", "Device exists", false)),
            false,
            false,
            0,
            {"Developer error 35: Taken"},
            SideloadError::DeveloperError{35, "Taken"},
            "ERROR developer: Developer request returned error code 35: Taken (Device exists)"},
        AnswerCase{"code35_long_strings",
                   scripted(coded(35, kLongUser.c_str(), kLongResult.c_str(), false)),
                   false,
                   false,
                   0,
                   {"Developer error 35: " + kLongUser},
                   SideloadError::DeveloperError{35, kLongUser},
                   kLongLogged.c_str()},
        AnswerCase{"code35_result_only",
                   scripted(coded(35, nullptr, "Device exists", false)),
                   false,
                   false,
                   0,
                   {"Developer error 35: Device exists"},
                   SideloadError::DeveloperError{35, "Device exists"},
                   "returned error code 35: Device exists (Device exists)"},
        AnswerCase{"code35_no_strings",
                   scripted(coded(35, nullptr, nullptr, false)),
                   false,
                   false,
                   0,
                   {"Developer error 35: " + kNoMsg},
                   SideloadError::DeveloperError{35, kNoMsg},
                   "returned error code 35: No error message given. (No error message given.)"},
        AnswerCase{"user_string_a_number",
                   Fault{.kind = Fault::Kind::UserStringNumber, .code = 35},
                   false,
                   false,
                   0,
                   {"Developer error 35: Refused"},
                   SideloadError::DeveloperError{35, "Refused"},
                   "returned error code 35: Refused (Refused)"},
        AnswerCase{"status500_with_plist",
                   Fault{.kind = Fault::Kind::Status,
                         .status = 500,
                         .answer = coded(0, nullptr, nullptr, true)},
                   true,
                   false,
                   0,
                   {"Developer request failed", "HTTP status 500 from "}},
        AnswerCase{"html_with_200",
                   Fault{.kind = Fault::Kind::HtmlOk},
                   false,
                   false,
                   0,
                   {"Failed to parse developer request plist", "property list error: "}},
        AnswerCase{"body_cut_short",
                   Fault{.kind = Fault::Kind::Raw,
                         .raw = fakes::HttpReply{.action = fakes::HttpReply::Action::DropMidBody,
                                                 .body = std::string(4000, 'x')}},
                   false,
                   false,
                   0,
                   {"Failed to read developer request response text",
                    "error reading response body from "}},
        AnswerCase{
            "body_not_utf8",
            Fault{.kind = Fault::Kind::Raw, .raw = fakes::HttpReply::ok("<?xml \xff\xfe")},
            false,
            false,
            0,
            {"Failed to read developer request response text", "response body is not valid UTF-8"}},
        AnswerCase{"nonzero_code_readable_result",
                   scripted(coded(9401, "Soft", nullptr, true)),
                   true,
                   true,
                   1,
                   {},
                   {},
                   "returned error code 9401: Soft (No error message given.)"},
        AnswerCase{"nonzero_code_result_absent",
                   scripted(coded(9401, "Soft", nullptr, false)),
                   true,
                   false,
                   0,
                   {"Developer error 9401: Soft"},
                   SideloadError::DeveloperError{9401, "Soft"},
                   "returned error code 9401"},
        AnswerCase{"code0_result_absent",
                   scripted(coded(0, nullptr, nullptr, false)),
                   true,
                   false,
                   0,
                   {"Failed to extract developer request result",
                    "Plist missing dictionary for key 'teams'"},
                   {},
                   nullptr,
                   true},
        AnswerCase{"missing_required_field",
                   scripted(plist::Dict{{"resultCode", 0},
                                        {"teams", plist::Array{plist::Dict{{"teamId", "A"}},
                                                               plist::Dict{{"name", "B"}}}}}),
                   true,
                   false,
                   0,
                   {"Failed to extract developer request result",
                    "Failed to deserialize plist struct for key 'teams': missing field `teamId`"},
                   {},
                   nullptr,
                   true},
        // A field's key twice in one record fails the read; a key no field
        // names may repeat.
        AnswerCase{"repeated_field_refused",
                   Fault{.kind = Fault::Kind::Raw,
                         .raw = fakes::HttpReply::ok(teams_xml(
                             "<key>teamId</key><string>A</string><key>name</key><string>N</string>"
                             "<key>teamId</key><string>B</string>"))},
                   true,
                   false,
                   0,
                   {"Failed to extract developer request result",
                    "Failed to deserialize plist struct for key 'teams': duplicate field `teamId`"},
                   {},
                   nullptr,
                   true},
        AnswerCase{
            "repeated_unlisted_key_read",
            Fault{.kind = Fault::Kind::Raw,
                  .raw = fakes::HttpReply::ok(teams_xml(
                      "<key>teamId</key><string>A</string><key>extra</key><integer>1</integer>"
                      "<key>extra</key><integer>2</integer>"))},
            true, true, 1},
        AnswerCase{"wrong_kind_names_field",
                   scripted(plist::Dict{{"teams", plist::Dict{{"teamId", "A"}}}}),
                   true,
                   false,
                   0,
                   {"Failed to extract developer request result",
                    "Failed to deserialize plist struct for key 'teams': invalid type: "
                    "dictionary, expected an array"},
                   {},
                   "No resultCode",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zovazizor::developer
