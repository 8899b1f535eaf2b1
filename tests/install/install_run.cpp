// The whole installs that the install probe's tests and the hostile-install
// benchmark share.
#include "install/install_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fakes/fake_anisette.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::install::install_run {

using signing::testing::Bytes;
using signing::testing::put_be32;
using signing::testing::put_le32;
using signing::testing::put_le64;
using testing::bin_dir;
using testing::Child;
using testing::read_until;

// Blank lines are skipped, but every other line must be complete JSON: parse throws on the first
// that is not, so stray text in a probe's standard output ends the caller with an exception
// instead of being dropped.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Starts the server and returns only once it has printed its settings, so a caller can look them
// up at once. The argument list comes from a lambda called on the spot because child_ has to be
// initialised before the constructor's body runs.
FakeApple::FakeApple(const std::string& account, const std::vector<std::string>& more)
    : child_(
          [&] {
            std::vector<std::string> out{(bin_dir() / "fake-apple").string(), "--account", account};
            out.insert(out.end(), more.begin(), more.end());
            return out;
          }(),
          {}) {
  // Both conditions are needed: the key alone could be seen while its value is still arriving, and
  // a newline alone could belong to an earlier line. Whatever is printed after the
  // anisette-headers line may be missed.
  const std::string text = read_until(child_.out_fd(), [](const std::string& t) {
    return t.find("anisette-headers ") != std::string::npos && t.ends_with("\n");
  });
  std::istringstream lines(text);
  // Keys and values are split at whitespace, so the line "auth X" becomes printed_["auth"] = "X".
  // A value with a space in it would shift every pair after it.
  for (std::string key, value; lines >> key >> value;) printed_[key] = value;
}

// Closing standard input is what tells the server to end; finish then collects its status and its
// error text, which is the list of problems. The server is gone afterwards, so this has to come
// after the last thing that talks to it.
std::string FakeApple::problems() {
  child_.close_stdin();
  const auto o = child_.finish();
  EXPECT_EQ(o.status, 0) << "fake-apple did not end by itself";
  return o.err;
}

// CFBundleExecutable has to stay the name under which make_demo_ipa packs the program,
// Payload/Demo.app/Demo.
plist::Dict demo_info() {
  return plist::Dict{
      {"CFBundleIdentifier", "com.example.demo"},
      {"CFBundleName", "Demo"},
      {"CFBundleExecutable", "Demo"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleVersion", "7"},
      {"CFBundleShortVersionString", "1.0"},
      {"MinimumOSVersion", "14.0"},
  };
}

// Writes the app with its Info.plist and program, then the extra items. The ASSERT macros need a
// void function and return only from this one, so after a failure the caller goes on with whatever
// archive is there.
void make_demo_ipa(const std::filesystem::path& ipa, const std::optional<std::string>& info_plist,
                   const std::vector<testing::ZipItem>& more,
                   const std::optional<std::filesystem::path>& executable) {
  const auto info = info_plist ? *info_plist : plist::to_xml(plist::Value(demo_info())).value();
  // With an executable given, its entry is first written empty and replaced below. The file is
  // then read from disk by libzip and need not be held in memory as a string.
  std::vector<testing::ZipItem> items{
      {"Payload/Demo.app/Info.plist", info},
      {"Payload/Demo.app/Demo",
       executable ? std::string()
                  : testing::slurp(std::filesystem::path(ZV_SIGNING_FIXTURES) / "exec_arm64")}};
  items.insert(items.end(), more.begin(), more.end());
  testing::make_zip(ipa, items);
  if (!executable) return;
  int error = 0;
  zip_t* z = zip_open(ipa.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  zip_source_t* src = zip_source_file(z, executable->c_str(), 0, -1);
  ASSERT_NE(src, nullptr);
  // The overwrite flag is required because the empty placeholder already has this name; without it
  // libzip refuses the second entry.
  ASSERT_GE(zip_file_add(z, "Payload/Demo.app/Demo", src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  // libzip reads the source file only here, so the executable must stay on disk until the close
  // returns. run_install deletes it after this function for that reason.
  ASSERT_EQ(zip_close(z), 0);
}

namespace {

// The bytes an archive unpacks to.
std::uint64_t unpacked_size(const std::filesystem::path& ipa) {
  // Adds up the sizes the directory records state, without unpacking anything. An archive that
  // cannot be opened counts as 0, and an entry whose record cannot be read adds nothing.
  int error = 0;
  zip_t* z = zip_open(ipa.c_str(), ZIP_RDONLY, &error);
  if (!z) return 0;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0) total += st.size;
  }
  zip_discard(z);
  return total;
}

// The bytes of every file under `dir` (not through links).
std::uint64_t bytes_under(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A missing folder gives 0, and an error while walking ends the loop with the total so far. The
  // walk does not enter linked folders by default, but is_regular_file follows a link to its
  // target, hence the separate symlink test.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

// Adds `zeros` to the archive, compressed.
void add_zeros(const std::filesystem::path& ipa, const std::filesystem::path& scratch,
               const std::vector<std::pair<std::string, std::uint64_t>>& zeros) {
  if (zeros.empty()) return;
  int error = 0;
  zip_t* z = zip_open(ipa.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  std::vector<std::filesystem::path> made;
  for (const auto& [name, size] : zeros) {
    made.push_back(scratch / ("zeros" + std::to_string(made.size())));
    std::ofstream(made.back()).close();
    // Growing an empty file makes its new part read as zeros without writing them, so a 2 GiB
    // entry costs little time and, where the file system keeps sparse files, little disk.
    std::filesystem::resize_file(made.back(), size);
    zip_source_t* src = zip_source_file(z, made.back().c_str(), 0, -1);
    ASSERT_NE(src, nullptr);
    // No overwrite flag here: a name the archive already holds fails the assertion.
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  // The scratch files can go only after zip_close, which is when libzip reads and compresses them.
  for (const auto& f : made) std::filesystem::remove(f);
}

}  // namespace

// Runs one install from start to end: it starts the fake servers, builds the archive, runs the
// probe against them and gathers what each side saw. The checks in here use EXPECT, so a failed
// one is recorded and the result is still returned.
EndToEnd run_install(const Run& r) {
  EndToEnd e;
  constexpr const char* kPassword = "correct horse battery";
  FakeApple apple(std::string("ana@example.com:") + kPassword, r.apple_args);
  testing::TempDir dir;
  std::vector<std::string> phone_argv{(bin_dir() / "fake-phone").string(), "--afc-root",
                                      (dir / "afc").string()};
  phone_argv.insert(phone_argv.end(), r.phone_args.begin(), r.phone_args.end());
  // Declared after dir, so it is destroyed before the folder that holds its files is removed.
  Child phone(phone_argv, {});
  // The phone's first line is the address it listens on. Waiting for the newline keeps a
  // half-written address from reaching the probe's environment below.
  const std::string first = read_until(
      phone.out_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const std::string address = first.substr(0, first.find('\n'));
  std::optional<std::filesystem::path> executable;
  if (r.executable) {
    executable = dir / "Demo";
    r.executable(*executable);
  }
  make_demo_ipa(dir / "demo.ipa", r.info_plist, r.more, executable);
  // The archive has its own copy by now, so a large executable need not take up disk twice during
  // the install.
  if (executable) std::filesystem::remove(*executable);
  add_zeros(dir / "demo.ipa", dir.path(), r.zeros);
  // Measured before reshape, so this describes the ordinary build even when reshape then replaces
  // or damages the archive. ipa_bytes is taken later, from the file the probe is really given.
  e.unpacked_bytes = unpacked_size(dir / "demo.ipa");
  if (r.reshape) r.reshape(dir / "demo.ipa");

  std::vector<std::string> argv{(bin_dir() / "install-probe").string(),
                                "--data-dir",
                                (dir / "data").string(),
                                "--name",
                                "Demo",
                                "--developer-url",
                                apple["developer"],
                                "--ca",
                                apple["root"],
                                "--apple-id",
                                "ana@example.com"};
  // With session options the probe gets a ready session, its id, token file and headers, and no
  // password. Otherwise it gets the sign-in addresses and reads the password from standard input
  // below.
  if (r.session_options) {
    argv.insert(argv.end(), {"--adsid", apple["adsid"], "--token-file", apple["token-file"],
                             "--anisette-headers", apple["anisette-headers"], "--client-info",
                             fakes::FakeAnisetteServer::kClientInfo, "--user-agent",
                             fakes::FakeAnisetteServer::kUserAgent});
  } else {
    argv.insert(argv.end(), {"--auth-url", apple["auth"], "--anisette-url", apple["anisette"]});
  }
  argv.push_back((dir / "demo.ipa").string());
  // The probe ends with the program's background work (the phone list's
  // polls) still waiting; the frames abandoned then are not the install's.
  // A small quarantine: the probe's peak memory is then what it holds, not
  // what the sanitizer keeps of what it freed.
  std::vector<std::string> env{"USBMUXD_SOCKET_ADDRESS=" + address,
                               "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"};
  env.insert(env.end(), r.probe_env.begin(), r.probe_env.end());
  e.ipa_bytes = std::filesystem::file_size(dir / "demo.ipa");
  // The clock starts before the process does, so the wall time includes the probe's start-up as
  // well as the install.
  const auto started = std::chrono::steady_clock::now();
  Child probe(argv, env);
  if (!r.session_options) probe.write_stdin(std::string(kPassword) + "\n");
  // Closed in both cases, so a probe that reads further sees the end of input instead of waiting.
  probe.close_stdin();
  e.probe = probe.finish(r.limit);
  e.probe_wall = std::chrono::steady_clock::now() - started;
  e.lines = json_lines(e.probe.out);
  // The last line printed is taken as the job's final state. With no output job stays null, and
  // contains is then false, so the peak is left at its default.
  if (!e.lines.empty()) e.job = e.lines.back();
  if (e.job.contains("peakMemoryBytes"))
    e.peak_bytes = e.job["peakMemoryBytes"].get<std::int64_t>();
  std::ifstream installs(dir / "data" / "installs.json");
  // The last argument turns parse errors into a discarded value, so a half-written file shows up
  // in the result instead of throwing.
  if (installs) e.installs = nlohmann::json::parse(installs, nullptr, false);
  // Neither the password nor the token shows anywhere.
  std::string token;
  std::getline(std::ifstream(apple["token-file"]), token);
  // An empty token fails these checks too, since searching for an empty string finds it at
  // position 0. A token file that cannot be read therefore does not pass unnoticed.
  for (const std::string& secret : {std::string(kPassword), token}) {
    EXPECT_EQ(e.probe.out.find(secret), std::string::npos) << r.name;
    EXPECT_EQ(e.probe.err.find(secret), std::string::npos) << r.name;
  }
  // The probe has ended by now, so the server can be stopped and its complaints collected.
  e.apple_problems = apple.problems();
  e.given_build_kept = std::filesystem::is_regular_file(dir / "demo.ipa");
  e.phone_bytes = bytes_under(dir / "afc");
  return e;
}

// Builds a 464-byte Mach-O library by hand. The 32-byte header is followed by 224 bytes of load
// commands ending at 256; the code section fills 384 to 448 and __LINKEDIT the last 16 bytes. The
// sizes depend on each other, so changing one means changing the offsets that follow from it.
std::string tiny_library() {
  std::string b(448 + 16, '\0');
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    // Written byte by byte, lowest first, so the result does not depend on the machine's own byte
    // order.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  le32(0, 0xfeedfacf);
  le32(4, 0x0100000c);  // arm64
  le32(12, 6);          // a library
  le32(16, 2);
  // One segment command of 72 bytes with its section of 80, then a second segment of 72: 224 in
  // all. The second therefore starts at 32 + 152 = 184.
  le32(20, 72 + 80 + 72);
  le32(32, 0x19);  // __TEXT: the file up to __LINKEDIT
  le32(36, 72 + 80);
  b.replace(40, 6, "__TEXT");
  le32(64, 448);
  le32(80, 448);
  le32(88, 5);
  le32(92, 5);
  le32(96, 1);
  b.replace(104, 6, "__text");
  b.replace(120, 6, "__TEXT");
  // The section starts at 384 although the commands end at 256, which leaves 128 bytes free for
  // further load commands.
  le32(136, 384);
  le32(144, 64);
  le32(152, 384);
  le32(156, 2);
  le32(168, 0x80000400);
  le32(184, 0x19);  // __LINKEDIT
  le32(188, 72);
  b.replace(192, 10, "__LINKEDIT");
  le32(208, 0x4000);
  le32(216, 16);
  le32(224, 448);
  le32(232, 16);
  le32(240, 1);
  le32(244, 1);
  return b;
}

// Makes only the start of a program: the header states a segment of `size` bytes from offset 0,
// while the buffer returned is `head` bytes long. The caller pads it if the rest is to exist.
// `head` must be at least 104 + more.size(), since the copy at the end does not grow the buffer.
Bytes macho_head(std::uint32_t cputype, std::uint32_t cpusubtype, std::uint64_t size,
                 const Bytes& more, std::size_t head) {
  Bytes b(head, 0);
  put_le32(b, 0, 0xfeedfacf);
  put_le32(b, 4, cputype);
  put_le32(b, 8, cpusubtype);
  put_le32(b, 12, 2);  // an executable
  // `more` is counted as exactly one load command, however long it is, so it must hold one whole
  // command.
  put_le32(b, 16, more.empty() ? 1 : 2);
  put_le32(b, 20, static_cast<std::uint32_t>(72 + more.size()));
  put_le32(b, 32, 0x19);
  put_le32(b, 36, 72);
  std::memcpy(&b[40], "__LINKEDIT", 10);
  put_le64(b, 32 + 32, size);
  put_le64(b, 32 + 48, size);
  std::copy(more.begin(), more.end(), b.begin() + 104);
  return b;
}

// Writes the table of slices and then the slices, one after another. Each slice needs at least 12
// bytes, because its processor type and subtype are read back from offsets 4 and 8 of its own
// header. The table's fields are big-endian, unlike those of the slices.
void write_fat(const std::filesystem::path& file, const std::vector<Bytes>& slices,
               std::uint32_t align) {
  Bytes b(8 + 20 * slices.size(), 0);
  put_be32(b, 0, 0xcafebabe);
  put_be32(b, 4, static_cast<std::uint32_t>(slices.size()));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Slices start at the next multiple of 16 whatever `align` says; that value is only recorded
    // in the table. With 16 slices the table ends at 328, so the first slice starts at 336.
    b.resize((b.size() + 15) / 16 * 16, 0);
    const std::size_t e = 8 + 20 * i;
    put_be32(b, e, signing::testing::le32(slices[i], 4));
    put_be32(b, e + 4, signing::testing::le32(slices[i], 8));
    put_be32(b, e + 8, static_cast<std::uint32_t>(b.size()));
    put_be32(b, e + 12, static_cast<std::uint32_t>(slices[i].size()));
    put_be32(b, e + 16, align);
    b.insert(b.end(), slices[i].begin(), slices[i].end());
  }
  signing::testing::write_bytes(file, b);
}

// For slices of 120 bytes each one starts 128 after the last, so the file is 336 + 15 * 128 + 120
// = 2,376 bytes. The table still asks for an alignment of 2^14 = 16,384 bytes, so laying the
// slices out as it asks takes far more room than they fill here.
std::string packed_fat_of_16(const std::filesystem::path& scratch, std::uint64_t slice_size) {
  std::vector<Bytes> slices;
  for (std::uint32_t k = 0; k < 16; ++k) {
    // The subtype k differs in each slice, so no two table entries name the same processor.
    slices.push_back(macho_head(0x0100000c, k, slice_size));
    slices.back().resize(slice_size, 0);
  }
  write_fat(scratch, slices, 14);
  return testing::slurp(scratch);
}

// Each row is pushed as a function that makes its build, which keeps the large item lists out of
// memory until a row is asked for. The library is read into a string, so a row's temporary folder
// may vanish when the function returns.
LazyRows<GrowthBuild> growth_builds() {
  LazyRows<GrowthBuild> out;
  // Once signed to 2,098 MB from 9 MB.
  out.push_back([] {
    testing::TempDir dir;
    GrowthBuild b{"3,990 libraries, each 16 packed slices of 120 bytes", {}};
    const std::string lib = packed_fat_of_16(dir / "lib", 120);
    // 3,990 files of 2,376 bytes make about 9.5 MB of input.
    for (std::size_t i = 0; i < 3'990; ++i)
      b.more.push_back({"Payload/Demo.app/Lib/l" + std::to_string(i) + ".dylib", lib,
                        testing::ZipItem::Kind::File, true});
    return b;
  });
  // The same beside 2 GiB of zeros that the signer deletes before signing:
  // once they made room for what the libraries grew to (an .ipa of some
  // 11 MB sent the phone 2,098 MB).
  out.push_back([] {
    testing::TempDir dir;
    GrowthBuild b{"3,990 libraries of 16 packed slices beside SC_Info/pad.dylib of 2 GiB zeros",
                  {},
                  {{"Payload/Demo.app/SC_Info/pad.dylib", std::uint64_t{2} << 30}}};
    const std::string lib = packed_fat_of_16(dir / "lib", 120);
    for (std::size_t i = 0; i < 3'990; ++i)
      b.more.push_back({"Payload/Demo.app/Lib/l" + std::to_string(i) + ".dylib", lib,
                        testing::ZipItem::Kind::File, true});
    return b;
  });
  // Fewer files, more bytes per slice: still far more room than bytes.
  out.push_back([] {
    testing::TempDir dir;
    GrowthBuild b{"600 libraries, each 16 packed slices of 2 KiB", {}};
    // 2,048 is a multiple of 16, so the slices touch: 336 + 16 * 2,048 = 33,104 bytes a library,
    // about 20 MB for the 600.
    const std::string lib = packed_fat_of_16(dir / "lib", 2048);
    for (std::size_t i = 0; i < 600; ++i)
      b.more.push_back({"Payload/Demo.app/Frameworks/l" + std::to_string(i) + ".dylib", lib,
                        testing::ZipItem::Kind::File, true});
    return b;
  });
  // Bundle executables rather than loose libraries, each bundle with its
  // own seal folded into the app's.
  out.push_back([] {
    testing::TempDir dir;
    GrowthBuild b{"499 frameworks, each a 16-slice packed executable", {}};
    const std::string exe = packed_fat_of_16(dir / "exe", 120);
    for (std::size_t i = 0; i < 499; ++i) {
      const std::string name = "F" + std::to_string(i);
      const std::string at = "Payload/Demo.app/Frameworks/" + name + ".framework/";
      b.more.push_back({at + "Info.plist",
                        "<plist><dict><key>CFBundleIdentifier</key><string>com.example.demo." +
                            name + "</string><key>CFBundleExecutable</key><string>" + name +
                            "</string></dict></plist>",
                        testing::ZipItem::Kind::File, true});
      b.more.push_back({at + name, exe, testing::ZipItem::Kind::File, true});
    }
    return b;
  });
  return out;
}

// Items whose paths are cheap to list but deep to create. Row 0 puts 149,000 files in one chain of
// 62 folders; row 2 puts 49,900 sibling folders at the end of a chain of 60; any other row gives
// 4,000 files a chain of 62 each, 248,000 folders in all. `at` is put in front unchanged, so it
// needs its closing slash.
std::vector<testing::ZipItem> deep_listing_items(int row, std::string_view at) {
  std::string chain;
  for (int i = 0; i < 61; ++i) chain += "d/";
  std::vector<testing::ZipItem> items;
  if (row == 2) {
    items.reserve(49'900);
    for (std::size_t i = 0; i < 49'900; ++i)
      items.push_back({std::string(at) + chain.substr(2) + "s" + std::to_string(i) + "/", "",
                       testing::ZipItem::Kind::Folder});
    return items;
  }
  const std::size_t files = row == 0 ? 149'000 : 4'000;
  items.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    const std::string folders = row == 0 ? "d/" + chain : "d" + n + "/" + chain;
    items.push_back({std::string(at) + folders + "f" + n, "", testing::ZipItem::Kind::File, true});
  }
  return items;
}

// Nests eight frameworks, each inside the one before, and puts all the empty files in the
// innermost, so that they lie within every one of the eight bundles.
std::vector<testing::ZipItem> nested_seal_items(std::size_t files) {
  std::vector<testing::ZipItem> items;
  items.reserve(files + 16);
  std::string at = "Payload/Demo.app/";
  for (int level = 1; level <= 8; ++level) {
    const std::string name = "N" + std::to_string(level);
    // `at` keeps growing through the loop, which is what does the nesting: 17 characters at first
    // and 24 more per level, so 209 after the eighth.
    at += "Frameworks/" + name + ".framework/";
    items.push_back(
        {at + "Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>com.example.demo." +
                                name + "</string><key>CFBundleExecutable</key><string>" + name +
                                "</string></dict></plist>"});
    items.push_back({at + name, tiny_library()});
  }
  constexpr std::size_t kPath = 230;
  for (std::size_t i = 0; i < files; ++i) {
    std::string path = at + "e" + std::to_string(i);
    // Pads each path to exactly 230 characters. The part before the padding is 210 plus the digits
    // of i, so "e0" gets 19 of them. More or longer levels would make the subtraction wrap below
    // zero.
    path += std::string(kPath - path.size(), 'x');
    items.push_back({std::move(path), "", testing::ZipItem::Kind::File, true});
  }
  return items;
}

// The rows capture kApp by value; it views a string literal, so they may still be called after
// this function has returned.
LazyRows<HostileArchive> hostile_archives() {
  constexpr std::string_view kApp = "Payload/Demo.app/";
  LazyRows<HostileArchive> out;
  // Opened with libzip's consistency checks, each record's reading of the
  // header kept its 13,106 fields: 3.2 GB, before the build was refused.
  out.push_back([kApp] {
    return HostileArchive{
        "one-header-4000-records",
        "an archive of 330 KB: one local header whose extra area is 65,532 bytes of one-byte "
        "fields, and 4,000 directory records of one name pointing at it",
        {},
        [kApp](const std::filesystem::path& ipa) {
          const std::string zip = testing::one_header_many_records(
              4000, std::string(kApp) + "f", testing::one_byte_fields(65'532));
          // Truncating discards the archive already at this path, so the install sees only the
          // generated one and nothing of the demo app.
          std::ofstream(ipa, std::ios::binary | std::ios::trunc)
              .write(zip.data(), static_cast<std::streamsize>(zip.size()));
        }};
  });
  // Installed, at 545 MB: libzip held the fields while the archive was open.
  out.push_back([kApp] {
    return HostileArchive{"local-extras-600",
                          "the real app and 600 empty files whose local headers each carry "
                          "65,532 bytes of one-byte fields (their directory records none)",
                          {},
                          [kApp](const std::filesystem::path& ipa) {
                            std::vector<std::string> names;
                            for (int i = 0; i < 600; ++i)
                              names.push_back(std::string(kApp) + "e" + std::to_string(i));
                            testing::add_empty_entries(ipa, names,
                                                       testing::one_byte_fields(65'532));
                          }};
  });
  // Still running at 60 s: libzip walked the directory once for each count
  // claimed, and the build was opened twice.
  out.push_back([kApp] {
    HostileArchive b{"end-records-2978",
                     "the real app and 40,000 empty files with 600-byte paths, whose archive "
                     "comment holds 2,978 more end records, each claiming another count of its "
                     "directory",
                     {},
                     [](const std::filesystem::path& ipa) { testing::add_end_records(ipa, 2978); }};
    const std::string at =
        std::string(kApp) + std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    b.more.reserve(40'000);
    for (std::size_t i = 0; i < 40'000; ++i) {
      std::string name = at + std::to_string(i);
      // `at` is 419 characters and the number at most 5 more, so the padding always fits: the
      // first name gets 180 of them to reach 600.
      name += std::string(600 - name.size(), 'c');
      b.more.push_back({std::move(name), "", testing::ZipItem::Kind::File, true});
    }
    return b;
  });
  return out;
}

}  // namespace zovazizor::install::install_run
