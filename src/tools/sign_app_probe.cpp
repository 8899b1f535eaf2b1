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
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/zip.hpp"
#include "developer/devices.hpp"
#include "signin/certificate_chooser.hpp"
#include "signing/sign_app.hpp"
#include "signing/team_choice.hpp"
#include "tools/devservices_session.hpp"

using namespace zovazizor;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

int usage() {
  std::fputs(
      "usage: sign-app-probe --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID\n"
      "                      --token-file FILE\n"
      "                      (--anisette-headers FILE.json | --anisette-url URL --auth-url URL)\n"
      "                      [--client-info T --user-agent T] [--keyring]\n"
      "                      --email EMAIL [--team TEAM] [--udid UDID --device-name NAME]\n"
      "                      [--pairing-file FILE] [--increased-memory-limit]\n"
      "                      --out OUT.ipa|DIR APP.ipa|APP_DIR\n",
      stderr);
  return 2;
}

struct Options {
  tools::SessionOptions session;
  std::string email, team, udid, device_name, pairing_file, out, app;
  bool memory = false;
};

void print(const ordered_json& j) {
  std::cout << j.dump() << std::endl;
}

asio::awaitable<Status> run(asio::io_context& io, const Options& o) {
  auto session = co_await tools::make_developer_session(io, o.session);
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
    print(ordered_json{{"progress", f}});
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (auto taken = tools::take_session_option(arg, value, o.session)) {
      if (!*taken) return usage();
    } else if (arg == "--email" && (v = value()))
      o.email = v;
    else if (arg == "--team" && (v = value()))
      o.team = v;
    else if (arg == "--udid" && (v = value()))
      o.udid = v;
    else if (arg == "--device-name" && (v = value()))
      o.device_name = v;
    else if (arg == "--pairing-file" && (v = value()))
      o.pairing_file = v;
    else if (arg == "--out" && (v = value()))
      o.out = v;
    else if (arg == "--increased-memory-limit")
      o.memory = true;
    else if (!arg.starts_with("--") && o.app.empty())
      o.app = arg;
    else
      return usage();
  }
  if (!tools::session_options_complete(o.session) || o.email.empty() || o.out.empty() ||
      o.app.empty() || (!o.udid.empty() && o.device_name.empty()))
    return usage();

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
