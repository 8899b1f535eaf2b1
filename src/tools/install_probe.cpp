// install-probe: one install job through the program's own pipeline, for
// tests and manual checks. The phone is reached through the multiplexer
// named by USBMUXD_SOCKET_ADDRESS (or the default one); secrets stay in
// memory; the data folder is --data-dir, else a private temporary folder
// removed at exit.
//
//   install-probe [--udid UDID] [--name NAME] [--bundle-id ID] [--data-dir DIR] IPA|URL
//   install-probe --check-url URL
//
// A path is a build kept on this computer; an address is downloaded once it
// passed the build address check (whose refusal is printed). --check-url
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
#include <iostream>
#include <optional>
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
};

int usage(std::string_view why) {
  std::cerr << why << "\n"
            << "usage: install-probe [--udid UDID] [--name NAME] [--bundle-id ID] "
               "[--data-dir DIR] IPA|URL\n"
               "       install-probe --check-url URL\n";
  return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "--udid") {
      if (!(o.udid = value())) return std::nullopt;
    } else if (arg == "--name") {
      auto v = value();
      if (!v) return std::nullopt;
      o.name = *v;
    } else if (arg == "--bundle-id") {
      if (!(o.bundle_id = value())) return std::nullopt;
    } else if (arg == "--data-dir") {
      auto v = value();
      if (!v) return std::nullopt;
      o.data_dir = fs::path(*v);
    } else if (arg == "--check-url") {
      if (!(o.check_url = value())) return std::nullopt;
    } else if (arg.starts_with("--")) {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    } else if (!o.ipa) {
      o.ipa = std::string(arg);
    } else {
      error = "only one build can be installed at a time";
      return std::nullopt;
    }
  }
  if (!o.ipa && !o.check_url) {
    error = "no build given";
    return std::nullopt;
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = parse(argc, argv, error);
  if (!options) return usage(error);

  if (options->check_url) {
    auto checked = install::check_ipa_url(*options->check_url);
    if (!checked) {
      std::cerr << checked.error() << "\n";
      return 1;
    }
    std::cout << json::Json(std::string(checked->buffer())).dump() << std::endl;
    return 0;
  }

  // An address goes through the same check as every install source's.
  install::IpaSource source = install::LocalSource{};
  std::string ipa_url;
  const std::string_view given = *options->ipa;
  if (given.starts_with("http://") || given.starts_with("https://") ||
      given.starts_with("HTTP://") || given.starts_with("HTTPS://")) {
    auto checked = install::check_ipa_url(given);
    if (!checked) {
      std::cerr << checked.error() << "\n";
      return 1;
    }
    ipa_url = std::string(checked->buffer());
    source = install::DownloadSource{std::move(*checked)};
  } else {
    std::error_code ec;
    source = install::LocalSource{fs::absolute(fs::path(given), ec)};
  }

  TempDataDir temp;
  fs::path data_dir = options->data_dir.value_or(temp.path());
  if (data_dir.empty()) {
    std::cerr << "could not create a temporary data folder\n";
    return 1;
  }

  Runtime runtime;
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  auto subsystems = app::built_subsystems(secrets);
  if (std::getenv("USBMUXD_SOCKET_ADDRESS") && subsystems.set_mux_route)
    subsystems.set_mux_route({devices::MuxRoute::Kind::Custom});
  auto state = state::load_state(data_dir, runtime.executor(), secrets);
  if (subsystems.fill_state_hooks) subsystems.fill_state_hooks(state, runtime);

  const auto started = std::chrono::steady_clock::now();
  const std::string id =
      state::start_job(state, install::InstallRequest{.ipa_url = ipa_url,
                                                      .app_name = options->name,
                                                      .source = std::move(source),
                                                      .bundle_id = options->bundle_id,
                                                      .udid = options->udid,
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
      std::cout << line.dump() << std::endl;
      last = std::move(line);
    }
    if (job->finishedAt) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runtime.stop();
  runtime.join();

  if (!job || !job->finishedAt) {
    std::cerr << "the install did not end\n";
    return 1;
  }
  // The job's own writer: its progress is a number only the project's
  // writers print in its shortest form.
  std::cout << json::dump_compact(state::serialize_job(*job)).value_or("null") << std::endl;
  if (job->state == state::JobState::done) return 0;
  std::cerr << job->message << "\n";
  return 1;
}
