// sign-app-probe: prepares and signs one app for a team, as an install does.
//
//   sign-app-probe SESSION-OPTIONS --email EMAIL [--team TEAM]
//                  [--udid UDID --device-name NAME] [--pairing-file FILE]
//                  [--increased-memory-limit] --out OUT.ipa|DIR APP.ipa|APP_DIR
//
// SESSION-OPTIONS are those of devservices-probe. With a UDID the device is
// registered in the team first. JSON lines: each progress point, then the
// signed folder, the recognised sideloading app and the output. OUT.ipa gets
// Payload/NAME.app (links and modes kept); a folder OUT gets NAME.app copied.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/zip.hpp"
#include "developer/devices.hpp"
#include "signin/certificate_chooser.hpp"
#include "signing/sign_app.hpp"
#include "signing/team_choice.hpp"
#include "tools/devservices_session.hpp"
#include "tools/probe.hpp"

using namespace zovazizor;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kUsage =
    "usage: sign-app-probe --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID\n"
    "                      --token-file FILE\n"
    "                      (--anisette-headers FILE.json | --anisette-url URL --auth-url URL)\n"
    "                      [--client-info T --user-agent T] [--keyring]\n"
    "                      --email EMAIL [--team TEAM] [--udid UDID --device-name NAME]\n"
    "                      [--pairing-file FILE] [--increased-memory-limit]\n"
    "                      --out OUT.ipa|DIR APP.ipa|APP_DIR\n";

constexpr probe::Option kOwnOptions[] = {
    {"--email", "EMAIL"},         {"--team", "TEAM"},         {"--udid", "UDID"},
    {"--device-name", "NAME"},    {"--pairing-file", "FILE"}, {"--out", "OUT"},
    {"--increased-memory-limit"},
};
constexpr auto kOptions = probe::join(tools::kSessionOptions, kOwnOptions);

struct Options {
  tools::SessionOptions session;
  std::string email, team, udid, device_name, pairing_file, out, app;
  bool memory = false;
};

void print(const ordered_json& j) {
  probe::print_json(j);
}

asio::awaitable<Status> run(const Options& o) {
  auto session = co_await tools::make_developer_session(o.session);
  if (!session) co_return fail(std::move(session).error());
  auto sideloader =
      signing::Sideloader::Builder(std::move(*session), o.email)
          .machine_name(std::string(signin::kMachineName))
          .storage(std::make_shared<signin::KeyringStorage>(
              std::string(signin::kKeyringServiceBase), tools::secret_store(o.session.keyring)))
          .max_certs_policy(developer::MaxCertsPolicy::ask(signin::zovazizor_certificate_serials))
          .build();

  signing::SignAppOptions options;
  if (!o.team.empty()) options.team = developer::DeveloperTeam{.team_id = o.team};
  if (!o.udid.empty()) {
    // As an install does: the team first, then the device in it.
    if (!options.team) {
      auto team = co_await signing::get_team(sideloader);
      if (!team) co_return fail(std::move(team).error());
      options.team = *team;
    }
    auto registered = co_await developer::ensure_device_registered(
        sideloader.session, *options.team, o.udid, o.device_name);
    if (!registered) co_return fail(std::move(registered).error());
    options.device_udid = o.udid;
  }
  if (!o.pairing_file.empty()) {
    auto bytes = tools::read_text(o.pairing_file);
    if (!bytes) co_return fail(std::move(bytes).error());
    options.pairing_file = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  options.increased_memory_limit = o.memory;
  options.progress = [](float f) -> asio::awaitable<void> {
    // Two decimals: the points are tenths and twentieths, not their float images.
    print(ordered_json{{"progress", std::round(static_cast<double>(f) * 100) / 100}});
    co_return;
  };

  auto signed_app = co_await signing::sign_app(sideloader, o.app, std::move(options));
  if (!signed_app) co_return fail(std::move(signed_app).error());
  print(ordered_json{{"folder", signed_app->app_dir.string()}});
  print(ordered_json{
      {"specialApp", signed_app->special
                         ? ordered_json(signing::describe_special_app(*signed_app->special))
                         : ordered_json(nullptr)}});

  const std::string name = signed_app->app_dir.filename().string();
  if (o.out.ends_with(".ipa")) {
    if (auto ok = zip::write_tree(o.out, signed_app->app_dir, "Payload/" + name + "/"); !ok)
      co_return fail(std::move(ok).error());
  } else {
    std::error_code ec;
    fs::create_directories(o.out, ec);
    fs::copy(signed_app->app_dir, fs::path(o.out) / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
    if (ec) co_return fail_msg("Cannot copy the signed app to " + o.out + ": " + ec.message());
  }
  print(ordered_json{{"output", o.out}});
  co_return Status{};
}

Result<nlohmann::json> run_command(const probe::Args& args) {
  Options o;
  o.session = tools::session_options(args);
  o.email = args.get("--email").value_or("");
  o.team = args.get("--team").value_or("");
  o.udid = args.get("--udid").value_or("");
  o.device_name = args.get("--device-name").value_or("");
  o.pairing_file = args.get("--pairing-file").value_or("");
  o.out = args.get("--out").value_or("");
  o.memory = args.has("--increased-memory-limit");
  o.app = args.positional()[0];
  if (!tools::session_options_complete(o.session) || o.email.empty() || o.out.empty() ||
      (!o.udid.empty() && o.device_name.empty()))
    return probe::bad_usage("missing options");
  ZV_TRY(probe::run_async(run(o)));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 1, 1, run_command);
}
