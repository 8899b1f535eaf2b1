// devservices-probe: runs developer-services actions for an account whose
// token and directory id are given, printing JSON lines.
//
//   devservices-probe --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID
//                     --token-file FILE
//                     (--anisette-headers FILE.json | --anisette-url URL --auth-url URL)
//                     [--client-info T --user-agent T] [--keyring] COMMAND
//
//   teams                           the account's teams
//   team                            the team a fresh signing configuration chooses
//   devices TEAM                    the team's development devices
//   register-device TEAM UDID NAME  registers the device unless the team holds it
//   app-ids TEAM                    the team's app IDs, then the quantities
//   add-app-id TEAM IDENTIFIER NAME registers an app ID
//   enable-groups TEAM APPIDID      turns app groups on for the app ID
//   groups TEAM                     the team's app groups
//   ensure-group TEAM GROUP NAME    the group with that identifier, added if missing
//   assign-group TEAM GROUP APPIDID assigns the group (by identifier) to the app ID
//   profile TEAM APPIDID --out FILE the team profile's fields; its bytes to FILE
//   memory-limit TEAM APPIDID       turns the increased memory limit on
//   certs TEAM [--ios]              the team's development certificates
//   revoke TEAM SERIAL              revokes a development certificate
//   csr --key KEY.pem --out FILE    writes a certificate request for the key (offline)
//   identity TEAM --email EMAIL [--cert-out FILE.pem]
//                                   the signing identity: serial, machineId,
//                                   machineName, reused or new (never the key)
//
// The token is read from a file (arguments are visible in the process list)
// and is never printed. Anything stored stays in memory unless --keyring.
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/pem.h>
#include "base/http.hpp"

#include "base/log.hpp"
#include "developer/app_groups.hpp"
#include "developer/app_ids.hpp"
#include "developer/capabilities.hpp"
#include "developer/certificates.hpp"
#include "developer/csr.hpp"
#include "developer/devices.hpp"
#include "developer/identity.hpp"
#include "developer/profiles.hpp"
#include "developer/requests.hpp"
#include "developer/teams.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/credential_storage.hpp"
#include "signing/sideloader.hpp"
#include "signing/team_choice.hpp"
#include "tools/devservices_session.hpp"
#include "tools/probe.hpp"

using namespace zovazizor;
namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// The text is a plain literal that nothing ties to the branches in run, so a new command needs its
// words here as well as a branch there.
constexpr std::string_view kUsage =
    "usage: devservices-probe --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID\n"
    "                         --token-file FILE\n"
    "                         (--anisette-headers FILE.json | --anisette-url URL --auth-url "
    "URL)\n"
    "                         [--client-info T --user-agent T] [--keyring] COMMAND\n"
    "commands: teams | team | devices TEAM | register-device TEAM UDID NAME\n"
    "          app-ids TEAM | add-app-id TEAM IDENTIFIER NAME | enable-groups TEAM APPIDID\n"
    "          groups TEAM | ensure-group TEAM GROUP NAME | assign-group TEAM GROUP APPIDID\n"
    "          profile TEAM APPIDID --out FILE | memory-limit TEAM APPIDID\n"
    "          certs TEAM [--ios] | revoke TEAM SERIAL | csr --key KEY.pem --out FILE\n"
    "          identity TEAM --email EMAIL [--cert-out FILE.pem]\n";

// An entry without a value name is a plain flag: --ios is read with has, the others with get. The
// table does not say which command needs which option; run and run_command check that themselves.
constexpr probe::Option kOwnOptions[] = {
    {"--ios"},
    {"--out", "FILE"},
    {"--key", "KEY.pem"},
    {"--email", "EMAIL"},
    {"--cert-out", "FILE.pem"},
};
// One joined table lets a single parse serve both readers: tools::session_options picks the
// session's part out of the same Args from which run_command takes its own.
constexpr auto kOptions = probe::join(tools::kSessionOptions, kOwnOptions);

// Optional fields that are absent are left out rather than written as null, so a reader of the
// output must test for the key. ordered_json keeps insertion order, so the order of these
// assignments is the order of the printed keys.
ordered_json to_json(const developer::DeveloperTeam& t) {
  ordered_json j;
  j["teamId"] = t.team_id;
  if (t.name) j["name"] = *t.name;
  if (t.type) j["type"] = *t.type;
  if (t.status) j["status"] = *t.status;
  return j;
}

// Follows the same rule for absent fields as the team's form. deviceNumber is also the key under
// which register-device echoes its UDID argument, so the two outputs can be matched on it.
ordered_json to_json(const developer::DeveloperDevice& d) {
  ordered_json j;
  j["deviceNumber"] = d.device_number;
  if (d.name) j["name"] = *d.name;
  if (d.device_id) j["deviceId"] = *d.device_id;
  if (d.status) j["status"] = *d.status;
  return j;
}

void print(const ordered_json& j) {
  probe::print_json(j);
}

// Flooring to whole seconds comes first because %S would otherwise print the clock's fraction too:
// 12:00:05.9 becomes 12:00:05Z. The literal Z holds because system_clock counts in UTC.
std::string iso(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// appGroups has three outcomes: true, false, or no key at all when the features hold no boolean
// under that name. A missing key therefore does not mean that the feature is off.
ordered_json to_json(const developer::AppId& a) {
  ordered_json j{{"appIdId", a.app_id_id}, {"identifier", a.identifier}, {"name", a.name}};
  if (auto groups = a.features.get_bool(developer::kAppGroupsFeature)) j["appGroups"] = *groups;
  if (a.expiration_date) j["expirationDate"] = iso(*a.expiration_date);
  return j;
}

// The two ids are different fields: assign-group looks a group up by identifier, so that is the
// value to copy from this output into its GROUP argument.
ordered_json to_json(const developer::ApplicationGroup& g) {
  ordered_json j{{"identifier", g.identifier}, {"applicationGroup", g.application_group}};
  if (g.name) j["name"] = *g.name;
  return j;
}

// No field is certain to be present here. The value starts as JSON null and turns into an object
// at the first key written, so a certificate with no field set prints as null.
ordered_json to_json(const developer::DevelopmentCertificate& c) {
  ordered_json j;
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v) j[k] = *v;
  };
  put("name", c.name);
  put("certificateId", c.certificate_id);
  put("serialNumber", c.serial_number);
  put("machineId", c.machine_id);
  put("machineName", c.machine_name);
  put("certificatePlatform", c.certificate_platform);
  put("status", c.status);
  if (c.expiration_date) j["expirationDate"] = iso(*c.expiration_date);
  return j;
}

// Replaces whatever the file held. The one check after the write also covers a failed open,
// because a stream that could not open stays in its failed state and the write does nothing.
Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) return fail_msg("Cannot write " + path);
  return {};
}

// Writes two uppercase digits for each byte, most significant byte first, so the bytes 01 0A FF
// give 010AFF; without the zero padding 0A would shrink to A and the result would be ambiguous.
// The integer belongs to the certificate and must not be freed here.
std::string serial_hex(X509* cert) {
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert);
  std::string out;
  for (int i = 0; i < sn->length; ++i) out += fmt::format("{:02X}", sn->data[i]);
  return out;
}

// An empty string stands for an option that was not given, which is what the checks in run and
// run_command test. command[0] is the command word and the rest are its arguments, in the order
// typed.
struct Options {
  tools::SessionOptions session;
  std::string out, key, email, cert_out;
  bool ios = false;
  std::vector<std::string> command;
};

// The offline request of a key in a PEM file.
Status write_csr(const Options& o) {
  auto pem = tools::read_text(o.key);
  if (!pem) return fail(std::move(pem).error());
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive bio;
  // declaring pem first ensures that.
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  // With neither a callback nor a passphrase passed, OpenSSL falls back to its own prompt, so an
  // encrypted key makes the program ask at the terminal.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail_msg("Cannot read the key in " + o.key);
  auto csr = developer::generate_csr(key.get());
  if (!csr) return fail(std::move(csr).error());
  // A failed write returns from here, so the JSON line below is printed just for a request that
  // write_file accepted.
  ZV_TRY(write_file(o.out,
                    std::span(reinterpret_cast<const std::uint8_t*>(csr->data()), csr->size())));
  print(ordered_json{{"out", o.out}, {"bytes", csr->size()}});
  return {};
}

// The options are held by reference across every suspension, so the caller must keep them alive
// until the coroutine ends. Each branch tests the command word together with the word count, so a
// known word with too few or too many arguments falls through to the last branch. The session is
// made before any of these tests.
asio::awaitable<Status> run(const Options& o) {
  auto made = co_await tools::make_developer_session(o.session);
  if (!made) co_return fail(std::move(made).error());
  signin::DeveloperSession session = std::move(*made);

  const auto& cmd = o.command;
  // Builds a team from the id alone, without looking it up: name, type and status stay unset, and
  // a mistyped id shows up as a failure of the action that uses it.
  auto team_of = [](const std::string& id) { return developer::DeveloperTeam{.team_id = id}; };
  if (cmd[0] == "teams" && cmd.size() == 1) {
    auto teams = co_await developer::list_teams(session);
    if (!teams) co_return fail(std::move(teams).error());
    for (const auto& t : *teams) print(to_json(t));
  } else if (cmd[0] == "team" && cmd.size() == 1) {
    platform::SecretStorePtr store = tools::secret_store(o.session.keyring);
    // The session is moved into the sideloader, so code added to this branch must not use session
    // afterwards. The other branches pass it on as it is.
    auto sideloader = signing::Sideloader::Builder(std::move(session), "")
                          .machine_name("Tolvo Zovazedez")
                          .storage(std::make_shared<signin::KeyringStorage>(
                              std::string(signin::kKeyringServiceBase), store))
                          .build();
    auto team = co_await signing::get_team(sideloader);
    if (!team) co_return fail(std::move(team).error());
    print(to_json(*team));
  } else if (cmd[0] == "devices" && cmd.size() == 2) {
    auto devices = co_await developer::list_devices(session, team_of(cmd[1]));
    if (!devices) co_return fail(std::move(devices).error());
    for (const auto& d : *devices) print(to_json(d));
  } else if (cmd[0] == "register-device" && cmd.size() == 4) {
    // The line printed on success is built from the arguments, so it does not tell whether the
    // device was added now or was already there.
    auto ok =
        co_await developer::ensure_device_registered(session, team_of(cmd[1]), cmd[2], cmd[3]);
    if (!ok) co_return fail(std::move(ok).error());
    print(ordered_json{{"teamId", cmd[1]}, {"deviceNumber", cmd[2]}, {"registered", true}});
  } else if (cmd[0] == "app-ids" && cmd.size() == 2) {
    auto list = co_await developer::list_app_ids(session, team_of(cmd[1]));
    if (!list) co_return fail(std::move(list).error());
    for (const auto& a : list->app_ids) print(to_json(a));
    // Starts as an empty object so that an answer without quantities prints {} and not null.
    ordered_json q = ordered_json::object();
    if (list->max_quantity) q["maxQuantity"] = *list->max_quantity;
    if (list->available_quantity) q["availableQuantity"] = *list->available_quantity;
    print(ordered_json{{"quantities", q}});
  } else if (cmd[0] == "add-app-id" && cmd.size() == 4) {
    // The argument order differs from the command line: the command takes IDENTIFIER then NAME,
    // while the call gets the name, cmd[3], before the identifier, cmd[2].
    auto a = co_await developer::add_app_id(session, team_of(cmd[1]), cmd[3], cmd[2]);
    if (!a) co_return fail(std::move(a).error());
    print(to_json(*a));
  } else if ((cmd[0] == "enable-groups" || cmd[0] == "assign-group" || cmd[0] == "profile" ||
              cmd[0] == "memory-limit") &&
             cmd.size() == (cmd[0] == "assign-group" ? 4u : 3u)) {
    // Find the app ID by its id among the team's.
    const std::string& app_id_id = cmd.back();
    // The last word is the app ID in both shapes: cmd[3] for assign-group, cmd[2] for the other
    // three. The iterator found below points into this list, so the list must live until the
    // command is done.
    auto list = co_await developer::list_app_ids(session, team_of(cmd[1]));
    if (!list) co_return fail(std::move(list).error());
    auto it = std::find_if(list->app_ids.begin(), list->app_ids.end(),
                           [&](const developer::AppId& a) { return a.app_id_id == app_id_id; });
    // Stops before any of the four actions starts, so a wrong id changes nothing in the team.
    if (it == list->app_ids.end()) co_return fail_msg("No app ID " + app_id_id + " in the team");
    const developer::DeveloperTeam team = team_of(cmd[1]);
    if (cmd[0] == "enable-groups") {
      // Names the one feature to switch on. The line printed comes from the app ID that the call
      // returns, not from this request.
      plist::Dict features{{std::string(developer::kAppGroupsFeature), true}};
      auto a = co_await developer::update_app_id(session, team, *it, features);
      if (!a) co_return fail(std::move(a).error());
      print(to_json(*a));
    } else if (cmd[0] == "assign-group") {
      auto groups = co_await developer::list_application_groups(session, team);
      if (!groups) co_return fail(std::move(groups).error());
      // The match is exact and on identifier, not on application_group. The whole record found is
      // then handed to the assignment, which is why the groups are listed first.
      auto g = std::find_if(
          groups->begin(), groups->end(),
          [&](const developer::ApplicationGroup& x) { return x.identifier == cmd[2]; });
      if (g == groups->end()) co_return fail_msg("No app group " + cmd[2] + " in the team");
      auto ok = co_await developer::assign_application_group_to_app_id(session, team, *g, *it);
      if (!ok) co_return fail(std::move(ok).error());
      print(ordered_json{{"assigned", g->identifier}, {"appIdId", app_id_id}});
    } else if (cmd[0] == "profile") {
      // Checked before the download, so a run without --out requests no profile.
      if (o.out.empty()) co_return fail_msg("profile needs --out FILE");
      auto p = co_await developer::download_team_provisioning_profile(session, team, *it);
      if (!p) co_return fail(std::move(p).error());
      auto written = write_file(o.out, p->encoded_profile);
      if (!written) co_return fail(std::move(written).error());
      // Gives the profile's size and the path in place of its content, and is printed after
      // write_file has succeeded.
      ordered_json j{{"provisioningProfileId", p->provisioning_profile_id},
                     {"name", p->name},
                     {"UUID", p->uuid},
                     {"appIdId", p->app_id_id},
                     {"status", p->status},
                     {"type", p->type},
                     {"dateExpire", iso(p->date_expire)},
                     {"bytes", p->encoded_profile.size()},
                     {"out", o.out}};
      print(j);
    } else {
      // This branch is memory-limit by elimination, since the outer condition lets in just four
      // words. A fifth word added there needs its own test, or it would turn on the memory limit.
      auto ok = co_await developer::add_increased_memory_limit(session, team, *it);
      if (!ok) co_return fail(std::move(ok).error());
      print(ordered_json{{"increasedMemoryLimit", true}, {"appIdId", app_id_id}});
    }
  } else if (cmd[0] == "groups" && cmd.size() == 2) {
    auto groups = co_await developer::list_application_groups(session, team_of(cmd[1]));
    if (!groups) co_return fail(std::move(groups).error());
    for (const auto& g : *groups) print(to_json(g));
  } else if (cmd[0] == "ensure-group" && cmd.size() == 4) {
    auto g = co_await developer::ensure_application_group(session, team_of(cmd[1]), cmd[2], cmd[3]);
    if (!g) co_return fail(std::move(g).error());
    print(to_json(*g));
  } else if (cmd[0] == "certs" && cmd.size() == 2) {
    // Just the chosen call is awaited, so one run makes one of the two listings. Both must return
    // the same type for the conditional expression to compile.
    auto certs = o.ios ? co_await developer::list_ios_development_certs(session, team_of(cmd[1]))
                       : co_await developer::list_all_development_certs(session, team_of(cmd[1]));
    if (!certs) co_return fail(std::move(certs).error());
    for (const auto& c : *certs) print(to_json(c));
  } else if (cmd[0] == "revoke" && cmd.size() == 3) {
    auto ok = co_await developer::revoke_development_cert(session, team_of(cmd[1]), cmd[2]);
    if (!ok) co_return fail(std::move(ok).error());
    print(ordered_json{{"revoked", cmd[2]}});
  } else if (cmd[0] == "identity" && cmd.size() == 2) {
    if (o.email.empty()) co_return fail_msg("identity needs --email EMAIL");
    platform::SecretStorePtr store = tools::secret_store(o.session.keyring);
    signin::KeyringStorage storage(std::string(signin::kKeyringServiceBase), store);
    // Whether the run reused a certificate shows in its log lines.
    log::Capture capture;
    // The capture is set up before this call because the lines logged during it are the source for
    // telling a reused certificate from a new one.
    auto identity = co_await developer::get_or_create_cert_identity(
        signin::kMachineName, o.email, storage, session, team_of(cmd[1]),
        developer::MaxCertsPolicy::ask(signin::zovazizor_certificate_serials));
    if (!identity) co_return fail(std::move(identity).error());
    bool reused = false;
    // Depends on the exact wording of a message logged elsewhere: if that text changes, a reused
    // certificate is reported as new. Matching the end of the line lets a prefix stand before it.
    for (const auto& line : capture.lines()) reused |= line.ends_with("Found matching certificate");
    if (!o.cert_out.empty()) {
      BioPtr bio(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509(bio.get(), identity->certificate.get());
      char* data = nullptr;
      // This yields a pointer into the BIO's own buffer, not a copy, so the bytes must be written
      // out while bio is still alive. They hold the certificate alone, without the private key.
      const long n = BIO_get_mem_data(bio.get(), &data);
      auto written = write_file(o.cert_out, std::span(reinterpret_cast<const std::uint8_t*>(data),
                                                      static_cast<std::size_t>(n)));
      if (!written) co_return fail(std::move(written).error());
    }
    print(ordered_json{{"serialNumber", serial_hex(identity->certificate.get())},
                       {"machineId", identity->machine_id},
                       {"machineName", identity->machine_name},
                       {"certificate", reused ? "reused" : "new"}});
  } else {
    // Reached by an unknown word and by a known one with the wrong number of arguments alike,
    // hence the wording that covers both.
    co_return fail_msg("Unknown command or wrong number of arguments");
  }
  co_return Status{};
}

// Copies the parsed arguments into Options and chooses between the offline path and a session.
// Results are printed along the way, so success returns null instead of a value.
Result<nlohmann::json> run_command(const probe::Args& args) {
  Options o;
  o.session = tools::session_options(args);
  o.ios = args.has("--ios");
  o.out = args.get("--out").value_or("");
  o.key = args.get("--key").value_or("");
  o.email = args.get("--email").value_or("");
  o.cert_out = args.get("--cert-out").value_or("");
  o.command = args.positional();
  // Comes before the check of the session options, so csr works with none of them given. With
  // extra words after csr this test fails, and the command goes the session way, where no branch
  // accepts it.
  if (o.command.size() == 1 && o.command[0] == "csr") {
    if (o.key.empty() || o.out.empty()) return probe::bad_usage("csr needs --key and --out");
    ZV_TRY(write_csr(o));
    return nullptr;
  }
  if (!tools::session_options_complete(o.session))
    return probe::bad_usage("the session options are incomplete");
  // o is a local that run refers to, so the coroutine has to finish inside this call.
  ZV_TRY(probe::run_async(run(o)));
  return nullptr;
}

}  // namespace

// The 1 and 4 bound the number of positional words: a lone command such as teams is the shortest,
// and a command with three arguments, such as register-device TEAM UDID NAME, the longest. run
// relies on the lower bound when it reads cmd[0].
int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 4, run_command);
}
