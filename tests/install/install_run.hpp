// Whole installs as separate processes: fake-apple, fake-phone and
// install-probe started as a person would start them, with the builds that
// the install probe's tests and the hostile-install benchmark both make.
// Shared by tests/install and bench/, so that the benchmark's figures are
// of the very runs the tests check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/plist.hpp"
#include "fakes/child.hpp"
#include "fakes/zip_maker.hpp"
#include "signing/macho_test_util.hpp"

namespace zovazizor::install::install_run {

// One JSON value per line of `text`.
std::vector<nlohmann::json> json_lines(const std::string& text);

// The stand-alone Apple services: their addresses and files as fake-apple
// prints them.
class FakeApple {
 public:
  explicit FakeApple(const std::string& account, const std::vector<std::string>& more = {});
  const std::string& operator[](const std::string& key) { return printed_[key]; }
  // What the services found wrong in the requests they were sent.
  std::string problems();

 private:
  testing::Child child_;
  std::map<std::string, std::string> printed_;
};

// Demo.app's own keys.
plist::Dict demo_info();

// Demo.app around a real iOS executable, as the web service hands it out
// (with another Info.plist when one is given, and the file `executable` as
// its executable when one is given: read by libzip from there, so that a
// large one of zeros costs no memory here).
void make_demo_ipa(const std::filesystem::path& ipa,
                   const std::optional<std::string>& info_plist = std::nullopt,
                   const std::vector<testing::ZipItem>& more = {},
                   const std::optional<std::filesystem::path>& executable = std::nullopt);

struct EndToEnd {
  testing::Output probe;
  std::vector<nlohmann::json> lines;
  nlohmann::json job;
  nlohmann::json installs;
  std::string apple_problems;
  bool given_build_kept = false;     // the .ipa the probe was handed is still there
  std::uint64_t unpacked_bytes = 0;  // what the build unpacks to
  std::uint64_t phone_bytes = 0;     // what the phone's disk held at the end
  std::uint64_t ipa_bytes = 0;       // the .ipa the probe was handed
  // The probe's own peak resident memory, as it reported it at its end; -1
  // when it did not. (The kernel's count for a spawned child starts from
  // the peak of the test process that spawned it.)
  std::int64_t peak_bytes = -1;
  // From the probe's start to its end, the build's making not included.
  std::chrono::steady_clock::duration probe_wall{0};
};

struct Run {
  std::string name;
  bool session_options = false;  // the developer session from options, no sign-in
  std::vector<std::string> phone_args;
  std::vector<std::string> apple_args;    // fake-apple's further options
  std::string state;                      // the job's last state
  std::optional<std::string> code;        // the job's problem code
  std::string logged;                     // a line the log must hold
  std::string message;                    // the job's last message, when given
  int retries = -1;                       // copy retries the job showed, when not -1
  std::optional<std::string> info_plist;  // the build's Info.plist, else Demo's own
  std::vector<testing::ZipItem> more;     // the build's other entries
  // Writes the build's main executable to the path given, else the clang/lld one.
  std::function<void(const std::filesystem::path&)> executable;
  // Entries of that many zero bytes, read by libzip from a sparse file (the
  // test process holds none of them).
  std::vector<std::pair<std::string, std::uint64_t>> zeros;
  // Rewrites the .ipa once it is made (and what it unpacks to is counted):
  // an archive shaped as no writer makes it.
  std::function<void(const std::filesystem::path&)> reshape = {};
  std::chrono::seconds limit{150};  // the probe is killed after this
  // The probe's further environment (a memory allocator to compare, say);
  // the simulated peers run without it.
  std::vector<std::string> probe_env = {};
};

// fake-apple, fake-phone and install-probe as processes: one install of
// Demo.app, signed in with a password (or the session options) and
// installed on the phone; what the probe printed and the data folder holds.
EndToEnd run_install(const Run& r);

// A table of a test's rows, each made only when its case runs: a row may
// hold hundreds of megabytes, and a case needs its own only. A row is
// pushed as a function that makes it (or, when cheap, as the row itself).
template <class Row>
class LazyRows {
 public:
  void push_back(Row row) {
    makers_.emplace_back([row = std::move(row)] { return row; });
  }
  template <class Make>
  requires std::same_as<std::invoke_result_t<Make&>, Row>
  void push_back(Make make) { makers_.emplace_back(std::move(make)); }
  std::size_t size() const { return makers_.size(); }
  Row make(std::size_t i) const { return makers_.at(i)(); }

 private:
  std::vector<std::function<Row()>> makers_;
};

// A thin arm64 library of 464 bytes that the signer signs (to some 17 KB):
// a header, __TEXT with one small section and room after the load commands
// for the signature's, and a small __LINKEDIT. (The fixtures are 147 KB
// each, and a row's bytes are held by the test process while its case runs.)
std::string tiny_library();

// A 64-bit image of `size` bytes: the header, __LINKEDIT over the whole file
// and `more` load commands after it; zeros to its end.
signing::testing::Bytes macho_head(std::uint32_t cputype, std::uint32_t cpusubtype,
                                   std::uint64_t size, const signing::testing::Bytes& more = {},
                                   std::size_t head = 120);

// A fat file of `slices`, each 16 bytes past the one before, at `align`.
void write_fat(const std::filesystem::path& file,
               const std::vector<signing::testing::Bytes>& slices, std::uint32_t align);

// A fat Mach-O of 16 slices of `slice_size` bytes, one per arm64 subtype,
// packed 16 bytes apart though each declares alignment 2^14: each slice
// signed gets a signature room and a page boundary of its own. `scratch` is
// a file it may write.
std::string packed_fat_of_16(const std::filesystem::path& scratch, std::uint64_t slice_size);

// Builds whose Mach-O files signing once made grow far past their size.
struct GrowthBuild {
  const char* name;
  std::vector<testing::ZipItem> more;
  // Each bundle's "SC_Info" the signer deletes: never signed nor sent.
  std::vector<std::pair<std::string, std::uint64_t>> deleted = {};
};

LazyRows<GrowthBuild> growth_builds();

// Archives shaped as no writer makes them, whose opening libzip once held or
// walked far past what they are: entries beside Demo.app's, and a rewriting
// of the .ipa once made.
struct HostileArchive {
  const char* name;
  const char* description;
  std::vector<testing::ZipItem> more;
  std::function<void(const std::filesystem::path&)> reshape;
};
LazyRows<HostileArchive> hostile_archives();

// Builds of many files in deep folders: every listing of them (the unpack's
// names, the seal's scan, the upload's) once held each path as a parsed
// path of some 64 parts, kilobytes each, and the unpack made or looked up
// each folder part by part for every entry. Only the row that runs is made.
struct DeepListing {
  const char* name;
  // A line the log holds: the build is refused, for this reason. Without
  // one, it may be refused or installed.
  const char* refused_for;
  // The probe's processor time and, under the sanitizer, its peak memory at
  // most: below what the row took before its mend (see each row).
  std::chrono::seconds cpu_limit;
  std::int64_t sanitized_peak;
};

inline constexpr std::int64_t kMiB = std::int64_t{1} << 20;

inline constexpr DeepListing kDeepListings[] = {
    // Some 20 s of the probe's processor under the sanitizer, most of it in
    // the archive's 149,000 entries, and some 430 MiB: its seal is refused
    // from the scan's listing, before a file is hashed. Hashed first and
    // refused when gathered, 550 to 570 MiB; listed as parsed paths, 861 MB
    // and past 60 s without the sanitizer.
    {"149,000 empty files in one chain of 62 folders",
     "the app's seal takes more memory to make than any real app's", std::chrono::seconds(60),
     500 * kMiB},
    // 248,000 folders: past the unpack's cap long before its files run out.
    {"4,000 empty files, each at the end of a chain of 62 folders of its own",
     "the archive makes more than 200000 folders", std::chrono::seconds(60), 700 * kMiB},
    // The count walk once kept each waiting folder as a parsed path: 292 MB
    // at its end, without the sanitizer.
    {"49,900 empty folders side by side at the end of a chain of 60", nullptr,
     std::chrono::seconds(60), 400 * kMiB},
};

// The entries of row `row` of kDeepListings, under `at` (a folder of the
// archive, ending in '/'), stored: compressing each empty file costs the
// archive's writer a compressor's setup.
std::vector<testing::ZipItem> deep_listing_items(int row,
                                                 std::string_view at = "Payload/Demo.app/");

// 8 frameworks nested one in another, each with its Info.plist and a tiny
// executable, the innermost holding `files` empty files beside them, each
// at a path of 230 bytes: a build of names alone, each of which every seal
// above it writes again (once, 100,000 of them took the install past 60 s
// and sent the phone 419 MB). Stored: compressing each empty file costs
// the archive's writer a compressor's setup.
std::vector<testing::ZipItem> nested_seal_items(std::size_t files);

}  // namespace zovazizor::install::install_run
