// install-probe: one install job through the program's own pipeline, for
// tests and manual checks. The phone is reached through the multiplexer
// named by USBMUXD_SOCKET_ADDRESS (or the default one); secrets stay in
// memory; the data folder is --data-dir, else a private temporary folder
// removed at exit.
//
//   install-probe [--udid UDID] [--name NAME] [--bundle-id ID] [--data-dir DIR]
//                 [--ca CA.pem] [--keyring] [APPLE] IPA|URL
//   install-probe --check-url URL
//
// APPLE is the account the app is signed with, either
//   --apple-id EMAIL --auth-url URL --anisette-url URL --developer-url URL
//       a sign-in as the program makes it; the password is the first line
//       of standard input (arguments show in the process list) and is kept
//       in the credential store as the program keeps a remembered one, or
//   --apple-id EMAIL --developer-url URL --adsid ID --token-file FILE
//       (--anisette-headers FILE.json --client-info T --user-agent T |
//        --anisette-url URL --auth-url URL)
//       the developer session of devservices-probe, used without a sign-in.
// Without one the install stops where it needs the account. No password or
// token is printed.
//
// A path is a build kept on this computer; an address is downloaded once it
// passed the build address check (whose refusal is printed). --ca adds a
// trusted root for the download and the Apple services (the program itself
// trusts the system's roots). --keyring keeps secrets in the Secret Service
// instead of in memory. --check-url
// prints the normalised address as a JSON string, or the refusal and exit 1.
//
// Prints one JSON line per change of the job (state, message, progress,
// code, elapsedMs) and last the job as the status routes write it, with the
// probe's own peak resident memory added (peakMemoryBytes: a parent's
// wait4 would count the peak of the process that started it too). Exits 0
// when the job is done; otherwise prints the job's message on standard
// error and exits 1.
#include <stdlib.h>
#include <future>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/subsystems.hpp"
#include "base/async.hpp"
#include "base/heap.hpp"
#include "base/json.hpp"
#include "install/ipa_url.hpp"
#include "install/records.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/apple_id_entry.hpp"
#include "signin/apple_session.hpp"
#include "signin/certificate_chooser.hpp"
#include "signin/credential_storage.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/settings.hpp"
#include "tools/data_folder.hpp"
#include "tools/devservices_session.hpp"
#include "tools/probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zovazizor;

struct Options {
  std::optional<std::string> udid;
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<fs::path> data_dir;
  std::optional<std::string> ipa;  // a path or an address
  std::optional<std::string> check_url;
  std::optional<fs::path> ca;
  // The Apple account: its e-mail, the services' addresses and the session
  // options (its --ca is the one above).
  std::optional<std::string> apple_id;
  tools::SessionOptions apple;
  bool apple_given() const {
    return apple_id || !apple.developer_url.empty() || !apple.auth_url.empty() ||
           !apple.anisette_url.empty() || session_given();
  }
  bool session_given() const {
    return !apple.adsid.empty() || !apple.token_file.empty() || !apple.anisette_headers.empty();
  }
};

constexpr std::string_view kUsage =
    "usage: install-probe [--udid UDID] [--name NAME] [--bundle-id ID] [--data-dir DIR] "
    "[--ca CA.pem] [--keyring]\n"
    "                     [--apple-id EMAIL --auth-url URL --anisette-url URL "
    "--developer-url URL] IPA|URL < password\n"
    "       install-probe ... --apple-id EMAIL --developer-url URL --adsid ID --token-file FILE\n"
    "                     (--anisette-headers FILE.json --client-info T --user-agent T |\n"
    "                      --anisette-url URL --auth-url URL) IPA|URL\n"
    "       install-probe --check-url URL\n";

constexpr probe::Option kAppleId{"--apple-id", "EMAIL"};
constexpr probe::Option kOwnOptions[] = {
    {"--udid", "UDID"}, {"--name", "NAME"},     {"--bundle-id", "ID"},
    probe::kDataDir,    {"--check-url", "URL"}, kAppleId,
};
// The session options bring --ca and --keyring.
constexpr auto kOptions = probe::join(kOwnOptions, tools::kSessionOptions);

Result<Options> options_of(const probe::Args& args) {
  Options o;
  o.udid = args.get("--udid");
  o.name = args.get("--name").value_or("");
  o.bundle_id = args.get("--bundle-id");
  if (auto dir = args.get(probe::kDataDir.name)) o.data_dir = fs::path(*dir);
  if (auto ca = args.get(probe::kCa.name)) o.ca = fs::path(*ca);
  o.check_url = args.get("--check-url");
  if (!args.positional().empty()) o.ipa = args.positional()[0];
  if (!o.ipa && !o.check_url) return probe::bad_usage("no build given");
  o.apple_id = args.get(kAppleId.name);
  o.apple = tools::session_options(args);
  if (o.apple_given()) {
    // Never Apple's own services by default: a probe run names where it signs in.
    if (!o.apple_id || o.apple_id->empty() || !o.apple.developer_url.starts_with("https://"))
      return probe::bad_usage("the Apple account needs --apple-id and an https --developer-url");
    if (o.session_given() && !tools::session_options_complete(o.apple))
      return probe::bad_usage("the session options are incomplete");
    if (!o.session_given() && (o.apple.auth_url.empty() || o.apple.anisette_url.empty()))
      return probe::bad_usage("a sign-in needs --auth-url and --anisette-url");
  }
  return o;
}

// Where the program meets Apple in this run, and the roots their
// certificates chain to.
signin::AppleEndpoints endpoints_of(const Options& o, const std::string& ca_pem) {
  signin::AppleEndpoints e;
  e.auth_base = o.apple.auth_url;
  while (e.auth_base.ends_with('/')) e.auth_base.pop_back();
  e.extra_ca_pem = ca_pem;
  e.developer_services_base = o.apple.developer_url;
  while (e.developer_services_base.ends_with('/')) e.developer_services_base.pop_back();
  if (!o.apple.anisette_url.empty()) e.anisette_servers = {o.apple.anisette_url};
  return e;
}

// The account as the program keeps it once the person signed in and let it
// remember the password: the e-mail in the settings, the password in the
// credential store. The install's own sign-in takes it from there.
// The password goes through the keyring's lane; the probe's main thread
// waits for its answer (at most 60 s).
Status remember_account(const fs::path& data_dir, const platform::SecretStorePtr& secrets,
                        const std::string& email, const std::string& password) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  ZV_TRY(state::update_settings(data_dir, [&](state::Settings& s) { s.rememberedEmail = email; }));
  const auto entry = signin::apple_id_keychain_entry(email);
  auto answer = std::make_shared<std::promise<Status>>();
  auto stored = answer->get_future();
  platform::keyring_lane_for(secrets)->set_text(
      entry.service, entry.user, password, [answer](Status s) { answer->set_value(std::move(s)); });
  if (stored.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return fail_msg("the keyring did not answer");
  return stored.get();
}

// A session made from the session options, held as if the person had just
// signed in.
Status hold_developer_session(Runtime& runtime, state::AppState& state, const Options& o) {
  auto made = boost::asio::co_spawn(own_strand(runtime.executor()),
                                    tools::make_developer_session(o.apple), boost::asio::use_future)
                  .get();
  if (!made) return fail(std::move(made).error());
  auto signer =
      signing::Sideloader::Builder(std::move(*made), *o.apple_id)
          .machine_name(std::string(signin::kMachineName))
          .storage(std::make_shared<signin::KeyringStorage>(
              std::string(signin::kKeyringServiceBase), state.keyring))
          .max_certs_policy(developer::MaxCertsPolicy::ask(signin::zovazizor_certificate_serials))
          .build();
  state.apple_session = std::make_shared<signin::AppleSession>(
      signin::AppleSession{std::move(signer), *o.apple_id, state.clock.boot_now()});
  return Status{};
}

json::Json change_line(const state::Job& job, std::chrono::milliseconds elapsed) {
  json::Json j = json::Json::object();
  j["state"] = state::job_state_word(job.state);
  j["message"] = job.message;
  j["progress"] = job.progress;
  j["code"] = job.code ? json::Json(*job.code) : json::Json(nullptr);
  j["elapsedMs"] = elapsed.count();
  return j;
}

Result<nlohmann::json> run(const probe::Args& args) {
  const auto options = ZV_TRY(options_of(args));

  if (options.check_url) {
    auto checked = install::check_ipa_url(*options.check_url);
    if (!checked) return fail_msg(checked.error());
    return std::string(checked->buffer());
  }

  // An address goes through the same check as every install source's.
  install::IpaSource source = install::LocalSource{};
  std::string ipa_url;
  const std::string_view given = *options.ipa;
  if (given.starts_with("http://") || given.starts_with("https://") ||
      given.starts_with("HTTP://") || given.starts_with("HTTPS://")) {
    auto checked = install::check_ipa_url(given);
    if (!checked) return fail_msg(checked.error());
    ipa_url = std::string(checked->buffer());
    source = install::DownloadSource{std::move(*checked)};
  } else {
    std::error_code ec;
    source = install::LocalSource{fs::absolute(fs::path(given), ec)};
  }

  // Goes after the runtime below: no work of the run writes into it then.
  auto folder = tools::DataFolder::open(options.data_dir, "install-probe");
  if (!folder) return fail_msg("could not create a temporary data folder");
  const fs::path data_dir = folder->path();
  // The install keeps its build by moving it into the data folder (a kept
  // build is the program's own file); the probe installs a copy, so the file
  // it was given stays where it is. A path that names no file goes on as it
  // is, for the install to answer.
  auto* local = std::get_if<install::LocalSource>(&source);
  std::error_code given_ec;
  if (local && fs::is_regular_file(local->path, given_ec)) {
    const fs::path copy = data_dir / "ipas" / ("given-" + local->path.filename().string());
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    if (!ec) fs::copy_file(local->path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail_msg("could not copy the build into the data folder: " + ec.message());
    local->path = copy;
  }

  Runtime runtime;
  platform::SecretStorePtr secrets = tools::secret_store(options.apple.keyring);
  auto subsystems = app::built_subsystems(secrets);
  std::string ca_pem;
  if (options.ca) {
    std::ifstream in(*options.ca, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return probe::bad_usage("could not read " + options.ca->string());
    ca_pem = pem.str();
    subsystems.install_services->download_ca_pem = ca_pem;
  }
  if (options.apple_given() && !options.session_given()) {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return probe::bad_usage("no password on standard input");
    ZV_TRY(remember_account(data_dir, secrets, *options.apple_id, password));
  }
  if (std::getenv("USBMUXD_SOCKET_ADDRESS") && subsystems.set_mux_route)
    subsystems.set_mux_route({devices::MuxRoute::Kind::Custom});
  auto state = state::load_state(data_dir, runtime.executor(), secrets);
  if (subsystems.fill_state_hooks) subsystems.fill_state_hooks(state, runtime);
  if (options.apple_given()) {
    signin::set_apple_endpoints(*state, endpoints_of(options, ca_pem));
    if (options.session_given()) {
      if (auto held = hold_developer_session(runtime, *state, options); !held) {
        runtime.stop();
        runtime.join();
        return fail(std::move(held).error());
      }
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string id =
      state::start_job(state, install::InstallRequest{.ipa_url = ipa_url,
                                                      .app_name = options.name,
                                                      .source = std::move(source),
                                                      .bundle_id = options.bundle_id,
                                                      .udid = options.udid,
                                                      .app_id = std::nullopt});

  // Every wait of a job is bounded by its steps' limits; this only keeps a
  // stuck probe from running for ever.
  const auto give_up = started + std::chrono::hours(2);
  std::optional<json::Json> last;
  std::optional<state::Job> job;
  while (std::chrono::steady_clock::now() < give_up) {
    job = state::job_by_id(*state, id);
    if (!job) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    auto line = change_line(*job, elapsed);
    auto same = line;
    if (last) same["elapsedMs"] = (*last)["elapsedMs"];
    if (!last || same != *last) {
      probe::print_json(line);
      last = std::move(line);
    }
    if (job->finishedAt) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runtime.stop();
  runtime.join();

  if (!job || !job->finishedAt) return fail_msg("the install did not end");
  // The job's own writer: its progress is a number only the project's
  // writers print in its shortest form. The peak is read once the run's
  // work has ended.
  auto line = state::serialize_job(*job);
  if (const auto peak = heap::resident().peak) line["peakMemoryBytes"] = peak;
  std::cout << json::dump_compact(line).value_or("null") << std::endl;
  if (job->state == state::JobState::done) return nullptr;
  return fail_msg(job->message);
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 0, 1, run);
}
