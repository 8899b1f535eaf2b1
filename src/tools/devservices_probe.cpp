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
//
// The token is read from a file (arguments are visible in the process list)
// and is never printed. Anything stored stays in memory unless --keyring.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "developer/devices.hpp"
#include "developer/requests.hpp"
#include "developer/teams.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette.hpp"
#include "signin/credential_storage.hpp"
#include "signing/sideloader.hpp"
#include "signing/team_choice.hpp"

using namespace zovazizor;
namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

int usage() {
  std::fputs(
      "usage: devservices-probe --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID\n"
      "                         --token-file FILE\n"
      "                         (--anisette-headers FILE.json | --anisette-url URL --auth-url URL)\n"
      "                         [--client-info T --user-agent T] [--keyring] COMMAND\n"
      "commands: teams | team | devices TEAM | register-device TEAM UDID NAME\n",
      stderr);
  return 2;
}

Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_msg("Cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Anisette values read once from a JSON object of header names and values.
class FileAnisetteProvider final : public signin::AnisetteProvider {
 public:
  FileAnisetteProvider(signin::AnisetteData data, signin::AnisetteClientInfo info)
      : data_(std::move(data)), info_(std::move(info)) {}

  asio::awaitable<Result<signin::GetHeadersResult>> get_headers() override {
    signin::AnisetteData d = data_;
    d.generated_at = std::chrono::system_clock::now();
    co_return signin::GetHeadersResult{std::move(d)};
  }
  asio::awaitable<Result<signin::GetHeadersResult>> get_headers_with(std::string) override {
    co_return co_await get_headers();
  }
  asio::awaitable<Result<signin::AnisetteClientInfo>> client_info() override { co_return info_; }
  asio::awaitable<Status> provision(const signin::GrandSlam&, bool) override {
    co_return Status{};
  }

 private:
  signin::AnisetteData data_;
  signin::AnisetteClientInfo info_;
};

Result<signin::AnisetteData> read_anisette_headers(const std::string& path) {
  std::string text = ZV_TRY(read_text(path));
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return fail_msg("The anisette headers file is not a JSON object");
  auto get = [&](const char* name) -> std::string {
    auto it = json.find(name);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  signin::AnisetteData d;
  d.one_time_password = get("X-Apple-I-MD");
  d.machine_id = get("X-Apple-I-MD-M");
  d.device_id = get("X-Mme-Device-Id");
  d.routing_info = get("X-Apple-I-MD-RINFO");
  if (d.one_time_password.empty() || d.machine_id.empty() || d.device_id.empty())
    return fail_msg(
        "The anisette headers file needs X-Apple-I-MD, X-Apple-I-MD-M and X-Mme-Device-Id");
  return d;
}

ordered_json to_json(const developer::DeveloperTeam& t) {
  ordered_json j;
  j["teamId"] = t.team_id;
  if (t.name) j["name"] = *t.name;
  if (t.type) j["type"] = *t.type;
  if (t.status) j["status"] = *t.status;
  return j;
}

ordered_json to_json(const developer::DeveloperDevice& d) {
  ordered_json j;
  j["deviceNumber"] = d.device_number;
  if (d.name) j["name"] = *d.name;
  if (d.device_id) j["deviceId"] = *d.device_id;
  if (d.status) j["status"] = *d.status;
  return j;
}

void print(const ordered_json& j) { std::cout << j.dump() << "\n"; }

struct Options {
  std::string developer_url, ca_path, adsid, token_file, anisette_headers, anisette_url, auth_url;
  std::string client_info, user_agent;
  bool keyring = false;
  std::vector<std::string> command;
};

asio::awaitable<Status> run(asio::io_context& io, const Options& o) {
  http::ClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(10);
  client_options.request_timeout = std::chrono::seconds(60);
  if (!o.ca_path.empty()) {
    auto pem = read_text(o.ca_path);
    if (!pem) co_return fail(std::move(pem).error());
    client_options.extra_ca_pem = std::move(*pem);
  }
  auto client = http::Client::create(io.get_executor(), client_options);
  if (!client) co_return fail(std::move(client).error());

  auto token = read_text(o.token_file);
  if (!token) co_return fail(std::move(token).error());
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();

  if (o.anisette_headers.empty())
    co_return fail_msg("Only --anisette-headers is available in this build");
  if (o.client_info.empty() || o.user_agent.empty())
    co_return fail_msg("--anisette-headers needs --client-info and --user-agent");
  signin::AnisetteClientInfo info{o.client_info, o.user_agent};
  auto data = read_anisette_headers(o.anisette_headers);
  if (!data) co_return fail(std::move(data).error());

  signin::DeveloperSession session;
  session.xcode_token.token = std::move(*token);
  session.adsid = o.adsid;
  session.grandslam = std::make_shared<const signin::GrandSlam>(std::move(*client), info);
  session.anisette.provider = std::make_shared<FileAnisetteProvider>(std::move(*data), info);
  session.endpoints.developer_services_base = o.developer_url;

  const auto& cmd = o.command;
  auto team_of = [](const std::string& id) { return developer::DeveloperTeam{.team_id = id}; };
  if (cmd[0] == "teams" && cmd.size() == 1) {
    auto teams = co_await developer::list_teams(session);
    if (!teams) co_return fail(std::move(teams).error());
    for (const auto& t : *teams) print(to_json(t));
  } else if (cmd[0] == "team" && cmd.size() == 1) {
    platform::SecretStorePtr store;
    if (o.keyring)
      store = std::make_shared<platform::LibsecretStore>();
    else
      store = std::make_shared<platform::MemorySecretStore>();
    auto sideloader =
        signing::Sideloader::Builder(std::move(session), "")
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
    auto ok = co_await developer::ensure_device_registered(session, team_of(cmd[1]), cmd[2], cmd[3]);
    if (!ok) co_return fail(std::move(ok).error());
    print(ordered_json{{"teamId", cmd[1]}, {"deviceNumber", cmd[2]}, {"registered", true}});
  } else {
    co_return fail_msg("Unknown command or wrong number of arguments");
  }
  co_return Status{};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--developer-url" && (v = value())) o.developer_url = v;
    else if (arg == "--ca" && (v = value())) o.ca_path = v;
    else if (arg == "--adsid" && (v = value())) o.adsid = v;
    else if (arg == "--token-file" && (v = value())) o.token_file = v;
    else if (arg == "--anisette-headers" && (v = value())) o.anisette_headers = v;
    else if (arg == "--anisette-url" && (v = value())) o.anisette_url = v;
    else if (arg == "--auth-url" && (v = value())) o.auth_url = v;
    else if (arg == "--client-info" && (v = value())) o.client_info = v;
    else if (arg == "--user-agent" && (v = value())) o.user_agent = v;
    else if (arg == "--keyring") o.keyring = true;
    else if (!arg.starts_with("--")) o.command.push_back(arg);
    else return usage();
  }
  if (o.command.empty() || o.developer_url.empty() || o.adsid.empty() || o.token_file.empty() ||
      (o.anisette_headers.empty() == o.anisette_url.empty()) ||
      (!o.anisette_url.empty() && o.auth_url.empty()))
    return usage();
  if (!o.developer_url.starts_with("https://")) {
    std::cerr << "--developer-url must be an https:// address\n";
    return 2;
  }

  asio::io_context io;
  std::optional<Status> result;
  asio::co_spawn(io, run(io, o), [&](std::exception_ptr e, Status s) {
    if (e) s = fail_msg("internal error");
    result = std::move(s);
  });
  io.run();
  if (!result || !*result) {
    std::cerr << (result ? result->error().one_line() : std::string("did not finish")) << "\n";
    return 1;
  }
  return 0;
}
