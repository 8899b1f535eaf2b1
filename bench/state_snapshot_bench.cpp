// Builds the window's state snapshot for a state with 3 phones, 30 install
// records and 50 jobs, and prints the CPU time per build. The window asks for
// one every 1.5 seconds, so a build should stay well under a millisecond.
// Run it from a release build; it also checks that a build writes nothing to
// the data folder.
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "cpu_time.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/snapshot.hpp"

using namespace zovazizor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every entry of the folder with its size and time of last change.
std::vector<std::tuple<std::string, std::uintmax_t, fs::file_time_type>> listing(
    const fs::path& dir) {
  std::vector<std::tuple<std::string, std::uintmax_t, fs::file_time_type>> out;
  // Directories are recorded with size 0, because file_size() is only meaningful for files. Two
  // listings compare equal only if paths, sizes, times and iteration order all match.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size() : 0,
                     e.last_write_time());
  return out;
}

}  // namespace

int main() {
  // The random suffix keeps runs that overlap from sharing a folder, which matters because the
  // whole folder is removed at the end.
  const fs::path dir =
      fs::temp_directory_path() / ("zv-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "ipas");
  boost::asio::io_context io;
  ManualClock clock;
  auto state = state::load_state(dir, io.get_executor(),
                                 std::make_shared<platform::MemorySecretStore>(), clock);
  const UtcTime now = clock.system_now();

  state::PhoneList phones;
  for (int i = 0; i < 3; ++i) {
    devices::ConnectedDevice d;
    d.udid = "00008110-00000000000" + std::to_string(i);
    d.name = "iPhone " + std::to_string(i);
    d.iosVersion = "17.4";
    d.connection = "usb";
    d.trust = "yes";
    d.trusted = true;
    d.developerModeState = "on";
    phones.devices.push_back(d);

    devices::PhoneDetails details;
    details.readAt = clock.steady_now();
    details.freeStorageMb = 4096;
    for (int p = 0; p < 8; ++p)
      details.profiles.push_back({.uuid = "P" + std::to_string(p),
                                  .applicationIdentifier = "TEAM.one.tolvo.app" + std::to_string(p),
                                  .teamIdentifier = "TEAM",
                                  .creationDate = now - 24h,
                                  .expirationDate = now + 6 * 24h});
    // Keyed by the same udid as the phone list, so a build can match these details to their phone.
    state->checkup.details.with([&](auto& m) { m[d.udid] = details; });
  }

  std::vector<state::InstallRecord> installs;
  for (int i = 0; i < 30; ++i) {
    const fs::path ipa = dir / "ipas" / ("app" + std::to_string(i) + ".ipa");
    // Only even-numbered records get a file, so 15 of the 30 paths exist and 15 point at nothing.
    if (i % 2 == 0) std::ofstream(ipa) << "PK";
    // Expiry runs from now (record 0) in 7-hour steps to 203 hours ahead (record 29), and i % 3
    // gives each phone ten records.
    installs.push_back({.bundleId = "one.tolvo.app" + std::to_string(i),
                        .signedBundleId = "one.tolvo.app" + std::to_string(i) + ".TEAM",
                        .appName = "App " + std::to_string(i),
                        .udid = phones.devices[i % 3].udid,
                        .deviceName = "iPhone",
                        .installedAt = now - 24h,
                        .expiresAt = now + std::chrono::hours(i * 7),
                        .ipaUrl = "https://tolvo.one/a.ipa",
                        .ipaPath = ipa});
  }
  state->installs.set(installs);

  state->hooks.with([](state::StateHooks& h) {
    h.run_install_job = [](std::string id, std::shared_ptr<state::AppState> s,
                           install::InstallRequest) -> boost::asio::awaitable<void> {
      state::finish_job(*s, id, state::JobState::done, "done");
      co_return;
    };
  });
  for (int i = 0; i < 50; ++i) {
    state::start_job(state,
                     {.ipa_url = "", .app_name = "App", .source = install::LocalSource{"x"}});
    clock.advance(1s);
  }
  // Runs the work queued on the state's executor until none is left. This comes before the first
  // listing, so that nothing left over from the setup runs during the measurement.
  io.run();

  const auto before = listing(dir);
  constexpr int kRounds = 2000;
  // Adds up size() of each snapshot, which counts top-level keys rather than bytes; dividing by
  // kRounds gives the count for one build.
  std::size_t bytes = 0;
  const double start = cpu_seconds();
  for (int i = 0; i < kRounds; ++i) bytes += state::build_snapshot(*state, phones).size();
  // The CPU time is read before the second listing, so walking the folder is not charged to the
  // builds.
  const double per_build = (cpu_seconds() - start) / kRounds;
  const bool wrote = listing(dir) != before;

  std::printf("snapshot: %.1f us of CPU per build (%d builds, %zu top-level keys)\n",
              per_build * 1e6, kRounds, bytes / kRounds);
  std::printf("data folder %s\n", wrote ? "CHANGED" : "unchanged");
  fs::remove_all(dir);
  // Exits with 1 if the folder changed or a build took 1 ms or more: 850 us passes, 1000 us fails.
  return wrote || per_build >= 1e-3 ? 1 : 0;
}
