// install-probe: one install job through the program's own pipeline, for
// tests and manual checks. The phone is reached through the multiplexer
// named by USBMUXD_SOCKET_ADDRESS (or the default one); secrets stay in
// memory; the data folder is --data-dir, else a private temporary folder
// removed at exit.
//
//   install-probe [--udid UDID] [--name NAME] [--bundle-id ID] [--data-dir DIR]
//                 [--ca CA.pem] IPA|URL
//   install-probe --check-url URL
//
// A path is a build kept on this computer; an address is downloaded once it
// passed the build address check (whose refusal is printed). --ca adds a
// trusted root for the download only (the program itself trusts the
// system's roots). --check-url
// prints the normalised address as a JSON string, or the refusal and exit 1.
//
// Prints one JSON line per change of the job (state, message, progress,
// code, elapsedMs) and last the job as the status routes write it. Exits 0
// when the job is done; otherwise prints the job's message on standard
// error and exits 1.
#include <stdlib.h>

#include <chrono>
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

#include "app/subsystems.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "install/ipa_url.hpp"
#include "install/records.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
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
};

constexpr std::string_view kUsage =
    "usage: install-probe [--udid UDID] [--name NAME] [--bundle-id ID] [--data-dir DIR] "
    "[--ca CA.pem] IPA|URL\n"
    "       install-probe --check-url URL\n";

constexpr probe::Option kOptions[] = {
    {"--udid", "UDID"}, {"--name", "NAME"},     {"--bundle-id", "ID"},
    probe::kDataDir,    {"--check-url", "URL"}, probe::kCa,
};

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
  return o;
}

// A private data folder for this run, removed when the probe ends.
class TempDataDir {
 public:
  TempDataDir() {
    std::string pattern = (fs::temp_directory_path() / "install-probe-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDataDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

  TempDataDir temp;
  fs::path data_dir = options.data_dir.value_or(temp.path());
  if (data_dir.empty()) return fail_msg("could not create a temporary data folder");

  Runtime runtime;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto subsystems = app::built_subsystems(secrets);
  if (options.ca) {
    std::ifstream in(*options.ca, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return probe::bad_usage("could not read " + options.ca->string());
    subsystems.install_services->download_ca_pem = pem.str();
  }
  if (std::getenv("USBMUXD_SOCKET_ADDRESS") && subsystems.set_mux_route)
    subsystems.set_mux_route({devices::MuxRoute::Kind::Custom});
  auto state = state::load_state(data_dir, runtime.executor(), secrets);
  if (subsystems.fill_state_hooks) subsystems.fill_state_hooks(state, runtime);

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
  // writers print in its shortest form.
  std::cout << json::dump_compact(state::serialize_job(*job)).value_or("null") << std::endl;
  if (job->state == state::JobState::done) return nullptr;
  return fail_msg(job->message);
}

}  // namespace

int main(int argc, char** argv) {
  return probe::main(argc, argv, kUsage, kOptions, 0, 1, run);
}
