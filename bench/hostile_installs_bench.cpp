// Whole installs of the builds that once took the install far past what
// they hold, and of real-shaped ones beside them: for each build, the .ipa
// is made and installed as the install probe's tests install it
// (fake-apple, fake-phone and install-probe as processes, the developer
// session from options), and one JSON line tells how it ended and what it
// cost:
//   build, description, state, code, message: the build and the job's end;
//   wallSeconds, cpuSeconds: the probe's, from its start to its end;
//   peakMiB: the probe's peak resident memory (its own VmHWM, printed by it
//            at its end: the kernel's count for a spawned child starts from
//            the peak of the process that spawned it);
//   ipaMiB, unpackedMiB: the .ipa and what it unpacks to;
//   sentMiB: what the phone's disk held at the end;
//   harnessFailures: checks of the harness itself that failed (a build
//            that could not be made, a secret in the probe's output).
// Peaks are of this build's allocator, set up by the probe as the program
// sets it up (base/heap.hpp): run it from the release build, where it
// shows as it does for a person.
//
//   bench-hostile-installs [--only NAME]... [--limit SECONDS]
//                          [--probe-env VAR=VALUE]... [--list]
//
// --only runs the named builds alone (--list names them); --limit kills a
// probe past that many seconds (default 600); --probe-env adds a variable
// to the probe's environment only, the simulated peers and this program
// running without it (LD_PRELOAD=..., to compare other allocators on the
// same build). Everything runs inside a private network
// namespace of its own, where the only traffic is over its loopback; where
// namespaces are refused it says so and exits 77.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/netns.hpp"
#include "fakes/temp_dir.hpp"
#include "install/install_run.hpp"

namespace {

using namespace zovazizor;
using install::install_run::Run;
using zovazizor::testing::ZipItem;
namespace fs = std::filesystem;
namespace runs = install::install_run;

constexpr std::string_view kApp = "Payload/Demo.app/";

// 140,000 empty files in `at`, each named with 243 '&' and its number: an
// archive of some 90 MB (each name is written twice) that unpacks to
// nothing, while every listing of it holds the names.
void add_pad(std::vector<ZipItem>& items, const std::string& at) {
  const std::string ampersands(243, '&');
  for (std::size_t i = 0; i < 140'000; ++i)
    items.push_back({at + ampersands + std::to_string(i), "", ZipItem::Kind::File, true});
}

// A framework at `at` (ending in '/') with its Info.plist and a tiny
// executable.
void add_framework(std::vector<ZipItem>& items, const std::string& at, const std::string& name) {
  items.push_back(
      {at + "Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>com.example.demo." +
                              name + "</string><key>CFBundleExecutable</key><string>" + name +
                              "</string></dict></plist>"});
  items.push_back({at + name, runs::tiny_library()});
}

// An app at the file cap as real apps are made: its own two files beside
// 16-byte assets, each at a path of 70 bytes in one of 500 folders.
void add_assets(std::vector<ZipItem>& items, std::size_t files) {
  constexpr std::size_t kPath = 70;
  items.reserve(items.size() + files);
  for (std::size_t i = 0; i + 2 < files; ++i) {
    char folder[24], number[24], content[24];
    std::snprintf(folder, sizeof folder, "Assets/f%03zu/", i % 500);
    std::snprintf(number, sizeof number, "a%06zu", i);
    std::snprintf(content, sizeof content, "%016zu", i * 2654435761u);
    std::string path = std::string(folder) + number;
    path += std::string(kPath - path.size() - 4, 'x') + ".bin";
    items.push_back({std::string(kApp) + path, content, ZipItem::Kind::File, true});
  }
}

// The maker of an app of `files` files in all: its own and the assets.
auto assets(std::size_t files) {
  return [files](const fs::path&) {
    std::vector<ZipItem> items;
    add_assets(items, files);
    return items;
  };
}

struct Build {
  const char* name;  // for --only
  const char* description;
  std::function<std::vector<ZipItem>(const fs::path& scratch)> make;
  // Rewrites the .ipa once made, as no writer would make it.
  std::function<void(const fs::path& ipa)> reshape = {};
};

std::vector<Build> builds() {
  return {
      {"ordinary", "an ordinary small install: Demo.app around its clang/lld executable",
       [](const fs::path&) { return std::vector<ZipItem>{}; }},
      {"libraries-beside-pad",
       "760 libraries of 16 packed slices beside 140,000 empty files in Frameworks/pad/, each "
       "named with 243 '&'",
       [](const fs::path& scratch) {
         std::vector<ZipItem> items;
         const std::string lib = runs::packed_fat_of_16(scratch / "lib", 120);
         for (std::size_t i = 0; i < 760; ++i)
           items.push_back({std::string(kApp) + "Frameworks/l" + std::to_string(i) + ".dylib", lib,
                            ZipItem::Kind::File, true});
         add_pad(items, std::string(kApp) + "Frameworks/pad/");
         return items;
       }},
      {"nested-pad",
       "the same 140,000 files in Frameworks/pad/ of the innermost of 8 nested frameworks, "
       "beside 3,990 libraries of 16 packed slices",
       [](const fs::path&) {
         // The libraries of the growth tests' first row.
         std::vector<ZipItem> items = runs::growth_builds().make(0).more;
         std::string at(kApp);
         for (int i = 1; i <= 8; ++i) {
           const std::string name = "N" + std::to_string(i);
           at += "Frameworks/" + name + ".framework/";
           add_framework(items, at, name);
         }
         add_pad(items, at + "Frameworks/pad/");
         return items;
       }},
      {"deep", runs::kDeepListings[0].name,
       [](const fs::path&) { return runs::deep_listing_items(0); }},
      {"deep-in-framework", "the same 149,000 empty files 62 folders deep, inside a framework",
       [](const fs::path&) {
         const std::string at = std::string(kApp) + "Frameworks/Deep.framework/";
         std::vector<ZipItem> items;
         add_framework(items, at, "Deep");
         auto deep = runs::deep_listing_items(0, at);
         items.insert(items.end(), std::make_move_iterator(deep.begin()),
                      std::make_move_iterator(deep.end()));
         return items;
       }},
      {"real-shaped-at-cap",
       "a real-shaped app at the file cap: 150,000 files, its own and 16-byte assets with 70-byte "
       "paths in 500 folders",
       assets(150'000)},
      {"small-files",
       "an app of 120,000 small files: its own and 16-byte assets with 70-byte paths in 500 "
       "folders",
       assets(120'000)},
  };
}

// The archives shaped as no writer makes them that the install tests run
// (install_run's hostile_archives), each made when its install runs.
std::vector<Build> hostile_archive_builds() {
  const auto rows = runs::hostile_archives();
  std::vector<Build> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const runs::HostileArchive row = rows.make(i);
    out.push_back({row.name, row.description,
                   [rows, i](const fs::path&) { return rows.make(i).more; }, row.reshape});
  }
  return out;
}

// Builds whose seals once grew past what they hold: a file at depth d was
// written d + 1 times, and nothing bounded the seals' total but an account
// sized from the seals themselves.
std::vector<Build> seal_builds() {
  return {
      {"nested-seals",
       "8 frameworks nested one in another, the innermost holding 100,000 empty files at "
       "230-byte paths",
       [](const fs::path&) { return runs::nested_seal_items(100'000); }},
  };
}

// Every build the benchmark knows, each group in the order given.
std::vector<Build> all_builds() {
  std::vector<Build> out = builds();
  for (auto& b : seal_builds()) out.push_back(std::move(b));
  for (auto& b : hostile_archive_builds()) out.push_back(std::move(b));
  return out;
}

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

// `v` to `places` decimal places, so that it prints as such.
double rounded(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

int usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: bench-hostile-installs [--only NAME]... [--limit SECONDS]\n"
               "                              [--probe-env VAR=VALUE]... [--list]\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only, probe_env;
  long limit = 600;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else if (arg == "--probe-env" && i + 1 < argc &&
               std::string_view(argv[i + 1]).find('=') != std::string_view::npos) {
      probe_env.emplace_back(argv[++i]);
    } else if (arg == "--limit" && i + 1 < argc) {
      limit = std::strtol(argv[++i], nullptr, 10);
      if (limit <= 0 || limit > 3600) return usage(2);
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--help" || arg == "-h") {
      return usage(0);
    } else {
      return usage(2);
    }
  }
  std::vector<Build> chosen;
  for (auto& b : all_builds())
    if (only.empty() || std::ranges::find(only, b.name) != only.end()) chosen.push_back(b);
  for (const auto& name : only)
    if (std::ranges::none_of(chosen, [&](const Build& b) { return b.name == name; })) {
      std::fprintf(stderr, "no build named %s (--list names them)\n", name.c_str());
      return 2;
    }
  if (list) {
    for (const auto& b : chosen) std::printf("%-22s %s\n", b.name, b.description);
    return 0;
  }
  const fs::path demo = fs::path(ZV_SIGNING_FIXTURES) / "exec_arm64";
  if (!fs::is_regular_file(demo)) {
    std::fprintf(stderr, "%s is missing: build the benchmarks with their fixtures\n", demo.c_str());
    return 1;
  }
  // Each build's making and removing (hundreds of thousands of files on a
  // busy machine) beside its probe's own limit.
  const int whole_limit = static_cast<int>(chosen.size() * (limit + 600));
  if (!fakes::reexec_in_netns(argv, whole_limit)) {
    std::fprintf(stderr,
                 "bench-hostile-installs: skipped: it runs only inside a private network "
                 "namespace, and none may be made here (unshare -rnm)\n");
    return 77;
  }

  const auto& failures = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  int status = 0;
  for (const auto& b : chosen) {
    std::fprintf(stderr, "%s: making the build...\n", b.name);
    const int failed_before = failures.total_part_count();
    zovazizor::testing::TempDir scratch;
    Run r{.name = b.name,
          .session_options = true,
          .more = b.make(scratch.path()),
          .reshape = b.reshape,
          .limit = std::chrono::seconds(limit),
          .probe_env = probe_env};
    std::fprintf(stderr, "%s: installing %zu entries...\n", b.name, r.more.size() + 2);
    const runs::EndToEnd e = runs::run_install(r);
    r.more = {};
    nlohmann::ordered_json line{{"build", b.name}, {"description", b.description}};
    const nlohmann::json job = e.job.is_object() ? e.job : nlohmann::json::object();
    line["state"] = job.value("state", "none");
    line["code"] = job.value("code", nlohmann::json());
    line["message"] = job.value("message", "");
    line["wallSeconds"] = rounded(std::chrono::duration<double>(e.probe_wall).count(), 2);
    line["cpuSeconds"] = rounded(std::chrono::duration<double>(e.probe.cpu_time).count(), 2);
    line["peakMiB"] =
        e.peak_bytes < 0 ? nlohmann::json() : nlohmann::json(rounded(mib(e.peak_bytes), 1));
    line["ipaMiB"] = rounded(mib(e.ipa_bytes), 2);
    line["unpackedMiB"] = rounded(mib(e.unpacked_bytes), 2);
    line["sentMiB"] = rounded(mib(e.phone_bytes), 1);
    line["harnessFailures"] = failures.total_part_count() - failed_before;
    if (!e.job.is_object() || line["harnessFailures"] != 0) {
      status = 1;
      std::cerr << e.probe.err.substr(e.probe.err.size() > 4000 ? e.probe.err.size() - 4000 : 0);
    }
    std::cout << line.dump() << std::endl;
  }
  return status;
}
