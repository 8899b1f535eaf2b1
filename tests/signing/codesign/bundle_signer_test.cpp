#include "signing/codesign/bundle_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "base/remove_tree.hpp"
#include "fakes/under_ci.hpp"
#include "signin/sideload_error.hpp"
#include "signing/app_bundle.hpp"
#include "signing/bundle_limits.hpp"
#include "signing/codesign/cms_signer.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/signed_bundle_checks.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

using namespace testing;

void put_info(const fs::path& dir, const std::string& id, const plist::Value& exe) {
  const std::string xml = plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", id},
                                                                 {"CFBundleExecutable", exe}}))
                              .value();
  put(dir / "Info.plist", xml);
}

void put_macho(const fs::path& p, const char* fixture) {
  fs::create_directories(p.parent_path());
  fs::copy_file(fixture_path(fixture), p, fs::copy_options::overwrite_existing);
}

// An app with a framework, a plug-in, loose libraries, a symbolic link, a
// nested folder and leftover DRM data.
fs::path make_app(const fs::path& dir) {
  const fs::path app = dir / "A.app";
  put_info(app, "one.example.app", "App");
  put_macho(app / "App", "exec_arm64");
  put_macho(app / "libtop.dylib", "dylib_arm64");
  put_info(app / "Frameworks/F.framework", "one.example.f", "F");
  put_macho(app / "Frameworks/F.framework/F", "dylib_arm64");
  put_macho(app / "Frameworks/libswift.dylib", "dylib_arm64");
  put_info(app / "PlugIns/E.appex", "one.example.app.e", "E");
  put_macho(app / "PlugIns/E.appex/E", "exec_arm64");
  put(app / "res/nested/deep.txt", "deep");
  put(app / "SC_Info/App.sinf", "drm");
  fs::create_symlink("res/nested/deep.txt", app / "link");
  return app;
}

SignOptions options() {
  const auto& pki = TestPki::get();
  auto state =
      CmsSignerState::create(pki.leaf_key_pem, pki.leaf_cert_pem, {pki.inter_pem, pki.ca_pem},
                             to_filetime(std::chrono::system_clock::now()));
  EXPECT_TRUE(state);
  SignOptions o;
  o.team_id = "TEAM123456";
  o.main_entitlements = plist::Dict{{"get-task-allow", true}};
  o.signer = make_cms_signer(*state);
  o.main_profile = Bytes{'m', 'a', 'i', 'n'};
  o.profiles_by_id["one.example.app.e"] = Bytes{'e', 'x', 't'};
  return o;
}

Result<ResourceSeal> sign(const fs::path& app, const SignOptions& o) {
  return sign_bundle(ZV_TRY(read_info_plist(app)), o, true);
}

// Every signature checked against the test root.
void expect_signed(const fs::path& file, const std::string& identifier,
                   const std::optional<fs::path>& bundle, const fs::path& work) {
  testing::expect_signed(file, identifier, bundle, TestPki::get().ca_cert, work);
}

TEST(SignBundle, FixtureAppSignsAndEveryHashAgreesWithARecomputation) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  auto seal = sign(app, options());
  ASSERT_TRUE(seal) << seal.error().one_line();

  expect_signed(app / "App", "one.example.app", app, dir.path);
  expect_signed(app / "Frameworks/F.framework/F", "one.example.f", app / "Frameworks/F.framework",
                dir.path);
  expect_signed(app / "PlugIns/E.appex/E", "one.example.app.e", app / "PlugIns/E.appex", dir.path);
  expect_signed(app / "libtop.dylib", "libtop.dylib", std::nullopt, dir.path);
  expect_signed(app / "Frameworks/libswift.dylib", "libswift.dylib", std::nullopt, dir.path);

  expect_seal_matches(
      app,
      {"libtop.dylib", "Frameworks/libswift.dylib", "Frameworks/F.framework/F",
       "Frameworks/F.framework/Info.plist", "Frameworks/F.framework/_CodeSignature/CodeResources",
       "PlugIns/E.appex/E", "PlugIns/E.appex/embedded.mobileprovision", "res/nested/deep.txt",
       "embedded.mobileprovision"},
      {"App", "link", "SC_Info/App.sinf"});
  expect_seal_matches(app / "PlugIns/E.appex", {"embedded.mobileprovision"}, {"E"});

  EXPECT_FALSE(fs::exists(app / "SC_Info"));
  EXPECT_EQ(read_bytes(app / "embedded.mobileprovision"), (Bytes{'m', 'a', 'i', 'n'}));
  EXPECT_EQ(read_bytes(app / "PlugIns/E.appex/embedded.mobileprovision"), (Bytes{'e', 'x', 't'}));
  EXPECT_FALSE(fs::exists(app / "Frameworks/F.framework/embedded.mobileprovision"));
  EXPECT_TRUE(fs::is_symlink(app / "link"));

  const Bytes info = read_bytes(app / "Info.plist");
  EXPECT_EQ(std::string(info.begin(), info.begin() + 8), "bplist00");

  // The main bundle gets the main entitlements; a nested one without an
  // entry gets none.
  const auto main_ents = signed_parts(read_bytes(app / "App")).blob.blobs.at(5);
  const auto ext_ents = signed_parts(read_bytes(app / "PlugIns/E.appex/E")).blob.blobs.at(5);
  EXPECT_NE(std::string(main_ents.begin(), main_ents.end()).find("get-task-allow"),
            std::string::npos);
  EXPECT_EQ(std::string(ext_ents.begin(), ext_ents.end()).find("get-task-allow"),
            std::string::npos);

  // The returned seal lists the nested bundles' files under their prefixes.
  bool found = false;
  for (const auto& e : seal->entries) found |= e.path == "PlugIns/E.appex/embedded.mobileprovision";
  EXPECT_TRUE(found);
}

// An executable whose name ends in ".dylib" is signed once, as the
// executable: never also as a library, in place, while it is read to be
// signed as the executable.
TEST(SignBundle, AnExecutableNamedLikeALibraryIsSignedOnceAsTheExecutable) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put_info(app, "one.example.app", "App.dylib");
  put_macho(app / "App.dylib", "exec_arm64");
  put_macho(app / "libtop.dylib", "dylib_arm64");
  SignOptions o = options();
  std::mutex lock;
  std::vector<std::string> signed_as;
  o.signer = [&, inner = o.signer](std::span<const CodeDirectory> directories) {
    {
      const std::lock_guard held(lock);
      signed_as.push_back(cd_identifier(directories.front().bytes));
    }
    return inner(directories);
  };
  auto seal = sign(app, o);
  ASSERT_TRUE(seal) << seal.error().one_line();
  std::sort(signed_as.begin(), signed_as.end());
  EXPECT_EQ(signed_as, (std::vector<std::string>{"libtop.dylib", "one.example.app"}));
  expect_signed(app / "App.dylib", "one.example.app", app, dir.path);
  expect_signed(app / "libtop.dylib", "libtop.dylib", std::nullopt, dir.path);
  expect_seal_matches(app, {"libtop.dylib"}, {"App.dylib"});
}

TEST(SignBundle, SigningTwiceGivesAValidSignatureAgain) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  const auto o = options();
  ASSERT_TRUE(sign(app, o));
  auto again = sign(app, o);
  ASSERT_TRUE(again) << again.error().one_line();
  expect_signed(app / "App", "one.example.app", app, dir.path);
  expect_seal_matches(app, {"Frameworks/F.framework/_CodeSignature/CodeResources"}, {});
}

std::string error_text(const Result<ResourceSeal>& r) {
  return r ? std::string("(signed)") : r.error().one_line();
}

TEST(SignBundle, ExecutableNamesFromThePlistStayInsideTheBundle) {
  ScratchDir dir;
  put(dir.path / "victim", "outside");
  for (const char* exe : {"../victim", "/etc/passwd", "sub/App", "..", ""}) {
    const fs::path app = make_app(dir.path / "case");
    put_info(app, "one.example.app", exe);
    auto r = sign(app, options());
    EXPECT_FALSE(r) << exe;
    EXPECT_NE(error_text(r).find("CFBundleExecutable is not a file name inside the bundle"),
              std::string::npos)
        << error_text(r);
    fs::remove_all(dir.path / "case");
  }
  EXPECT_EQ(read_bytes(dir.path / "victim"), (Bytes{'o', 'u', 't', 's', 'i', 'd', 'e'}));
}

TEST(SignBundle, SymbolicLinksAreNeverWrittenThrough) {
  ScratchDir dir;
  put_macho(dir.path / "outside/exe", "exec_arm64");
  const Bytes outside_before = read_bytes(dir.path / "outside/exe");
  {
    const fs::path app = make_app(dir.path / "a");
    fs::remove(app / "App");
    fs::create_symlink(dir.path / "outside/exe", app / "App");
    auto r = sign(app, options());
    EXPECT_FALSE(r);
    EXPECT_NE(error_text(r).find("refusing to write through a symbolic link"), std::string::npos);
  }
  {
    const fs::path app = make_app(dir.path / "b");
    fs::create_directory_symlink(dir.path / "outside", app / "_CodeSignature");
    EXPECT_FALSE(sign(app, options()));
    EXPECT_FALSE(fs::exists(dir.path / "outside/CodeResources"));
  }
  {
    // A linked Frameworks folder is not searched: the bundle out there is not signed.
    const fs::path app = make_app(dir.path / "c");
    put_info(dir.path / "outside/Frameworks/X.framework", "one.example.x", "exe");
    fs::copy_file(dir.path / "outside/exe", dir.path / "outside/Frameworks/X.framework/exe");
    fs::remove_all(app / "Frameworks");
    fs::create_directory_symlink(dir.path / "outside/Frameworks", app / "Frameworks");
    auto r = sign(app, options());
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_FALSE(fs::exists(dir.path / "outside/Frameworks/X.framework/_CodeSignature"));
    EXPECT_EQ(read_bytes(dir.path / "outside/Frameworks/X.framework/exe"), outside_before);
  }
  EXPECT_EQ(read_bytes(dir.path / "outside/exe"), outside_before);
}

TEST(SignBundle, InfoPlistFailures) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  put_info(app, "one.example.app", plist::Value(5));
  auto r = sign(app, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_sign_error(r.error())->get<CodeSignError::MissingInfoString>()->key,
            "CFBundleExecutable");

  // A framework naming an identifier no bundle has is refused before its
  // executable is signed (the text would go into every slice).
  put_info(app, "one.example.app", "App");
  put_info(app / "Frameworks/F.framework", "one.example." + std::string(1u << 20, 'f'), "F");
  const Bytes framework = read_bytes(app / "Frameworks/F.framework/F");
  auto named = sign(app, options());
  ASSERT_FALSE(named);
  const auto* refused = code_sign_error(named.error())->get<CodeSignError::MachO>();
  ASSERT_NE(refused, nullptr) << named.error().one_line();
  EXPECT_EQ(refused->path, app / "Frameworks/F.framework/Info.plist");
  EXPECT_EQ(refused->message, "CFBundleIdentifier is not a bundle identifier");
  EXPECT_EQ(read_bytes(app / "Frameworks/F.framework/F"), framework);

  auto missing = read_info_plist(dir.path / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_sign_error(missing.error())->get<CodeSignError::MissingInfoPlist>()->path,
            dir.path / "nothing/Info.plist");

  put(dir.path / "arr/Info.plist", plist::to_xml(plist::Value(plist::Array{})).value());
  auto arr = read_info_plist(dir.path / "arr");
  ASSERT_FALSE(arr);
  EXPECT_EQ(code_sign_error(arr.error())->get<CodeSignError::MachO>()->message,
            "Info.plist is not a dictionary");

  // A well-formed one over 16 MiB is refused unread.
  const std::string head = "<plist><dict><key>Padding</key><string>";
  const std::string tail = "</string></dict></plist>";
  put(dir.path / "big/Info.plist",
      head + std::string(kInfoPlistLimit + 1 - head.size() - tail.size(), 'x') + tail);
  auto big = read_info_plist(dir.path / "big");
  ASSERT_FALSE(big);
  const auto* io = code_sign_error(big.error())->get<CodeSignError::Io>();
  ASSERT_NE(io, nullptr) << big.error().full_text();
  EXPECT_EQ(io->source, std::make_error_code(std::errc::file_too_large));
}

// Only a folder may stand under the nested-bundle names: a file there is a
// damaged bundle and fails with its path, a link is passed over as before.
TEST(SignBundle, AFileNamedLikeTheNestedFoldersFailsWithItsPath) {
  for (const char* name : {"Frameworks", "PlugIns"}) {
    ScratchDir dir;
    const fs::path app = make_app(dir.path);
    fs::remove_all(app / name);
    put(app / name, "not a folder");
    auto r = sign(app, options());
    ASSERT_FALSE(r) << name;
    const auto* io = code_sign_error(r.error())->get<CodeSignError::Io>();
    ASSERT_NE(io, nullptr) << name << ": " << r.error().one_line();
    EXPECT_EQ(io->path, app / name);
  }
}

// A local file error of the signer is marked as one: a missing or refused
// file of this computer never reads as the phone going away.
TEST(SignBundle, FileErrorsAreMarkedAsThisComputers) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  fs::remove(app / "App");
  auto r = sign(app, options());
  ASSERT_FALSE(r);
  const auto* io = r.error().find<IoError>();
  ASSERT_NE(io, nullptr) << r.error().one_line();
  EXPECT_TRUE(io->local_file);
}

// Apps in the wild carry Info.plist files with a repeated key.
TEST(SignBundle, RepeatedKeyInInfoPlistKeepsTheLastValue) {
  ScratchDir dir;
  put(dir.path / "B.app/Info.plist",
      "<plist><dict><key>CFBundleExecutable</key><string>Old</string>"
      "<key>CFBundleIdentifier</key><string>one.b</string>"
      "<key>CFBundleExecutable</key><string>B</string></dict></plist>");
  auto b = read_info_plist(dir.path / "B.app");
  ASSERT_TRUE(b) << b.error().one_line();
  EXPECT_EQ(*b->info.get_string("CFBundleExecutable"), "B");
}

TEST(SignBundle, TwoFailingNestedBundlesGiveOneError) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  put_info(app / "Frameworks/F.framework", "one.example.f", "Missing");
  put_info(app / "PlugIns/E.appex", "one.example.app.e", "Missing");
  auto r = sign(app, options());
  ASSERT_FALSE(r);
  EXPECT_NE(code_sign_error(r.error())->get<CodeSignError::Io>(), nullptr) << r.error().one_line();
}

// Every file below `root` and its bytes, links as their targets' names.
std::map<fs::path, std::string> tree_bytes(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink())
      out[it->path()] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[it->path()] = [](const Bytes& b) {
        return std::string(b.begin(), b.end());
      }(read_bytes(it->path()));
  }
  return out;
}

// The files added, removed or changed from `before` to `after`.
std::vector<fs::path> changed_files(const std::map<fs::path, std::string>& before,
                                    const std::map<fs::path, std::string>& after) {
  std::vector<fs::path> changed;
  for (const auto& [path, bytes] : after) {
    auto was = before.find(path);
    if (was == before.end() || was->second != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : before)
    if (!after.contains(path)) changed.push_back(path);
  return changed;
}

// The signing step cut short: the stop is requested as the first signature
// is made, and seen before the next file. On one thread, so that "next" is
// one order: only the file being signed then may change after it.
TEST(SignBundle, AStepCutShortSignsNoFurtherFile) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  put_macho(app / "Frameworks/F.framework/libmore.dylib", "dylib_arm64");
  put_macho(app / "PlugIns/E.appex/libmore.dylib", "dylib_arm64");
  SignOptions o = options();
  std::stop_source stop;
  o.stop = stop.get_token();
  std::map<fs::path, std::string> at_stop;
  int signatures = 0;
  o.signer = [&, inner = o.signer](std::span<const CodeDirectory> directories) {
    if (signatures++ == 0) {
      at_stop = tree_bytes(app);
      stop.request_stop();
    }
    return inner(directories);
  };
  tbb::task_arena one_thread(1);
  Result<ResourceSeal> r = one_thread.execute([&] { return sign(app, o); });
  ASSERT_FALSE(r);
  const CodeSignError* e = code_sign_error(r.error());
  ASSERT_NE(e, nullptr) << r.error().one_line();
  EXPECT_NE(e->get<CodeSignError::CutShort>(), nullptr) << r.error().one_line();
  EXPECT_EQ(signatures, 1);
  const auto changed = changed_files(at_stop, tree_bytes(app));
  EXPECT_LE(changed.size(), 1u) << ::testing::PrintToString(changed);
}

// A bundle's seal lists each of its files, and each level's lists those of
// the bundles below it again: what it holds in memory is charged to the
// build's budget before it is made (a build of more names than that holds
// is no real app), and the document to its growth account before it is
// written. A seal larger than what either has left is refused, and nothing
// of it written.
TEST(SignBundle, ASealLargerThanWhatIsLeftIsRefusedUnwritten) {
  struct Case {
    const char* what;
    bool budget;  // else the growth account
  };
  for (const Case c : {Case{"the build's budget", true}, Case{"the growth account", false}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path app = make_app(dir.path);
    // Some 2 MB of seal.
    for (int i = 0; i < 3'000; ++i)
      put(app / "res" / (std::string(200, 'n') + std::to_string(i)), "");
    SignOptions o = options();
    auto one_mib = std::make_shared<plist::ReadBudget>(1u << 20);
    (c.budget ? o.plist_budget : o.growth) = one_mib;
    auto r = sign(app, o);
    ASSERT_FALSE(r);
    if (c.budget) {
      EXPECT_NE(r.error().find<signin::SideloadError>(), nullptr) << r.error().one_line();
      EXPECT_NE(r.error().one_line().find("seal takes more memory"), std::string::npos)
          << r.error().one_line();
      EXPECT_TRUE(one_mib->ran_out());
    } else {
      const CodeSignError* e = code_sign_error(r.error());
      ASSERT_NE(e, nullptr) << r.error().one_line();
      const auto* refused = e->get<CodeSignError::GrowthRefused>();
      ASSERT_NE(refused, nullptr) << r.error().one_line();
      EXPECT_EQ(refused->path, app / "_CodeSignature/CodeResources");
      EXPECT_GT(refused->bytes, 1u << 20);
    }
    EXPECT_FALSE(fs::exists(app / "_CodeSignature/CodeResources"));
  }
}

// A chain of folders below `dir`, each made through its parent's handle, so
// that the whole path may pass what a path may be; the names of 100 bytes
// end once the chain's path is within 100 bytes of `length`. Returns the
// chain's path.
fs::path deep_chain(const fs::path& dir, std::size_t length) {
  std::string path = dir.native();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(100, 'd');
  for (int i = 0; fd >= 0 && i < 100 && path.size() + 1 + name.size() <= length; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd >= 0) ::close(fd);
  return path;
}

// A file made through its folder's handle whose whole path passes 4,096
// bytes, or a folder whose own does: the file system refuses the build's
// own path whenever it is signed, so it is refused as the build's, never
// told to try again.
TEST(SignBundle, APathPastWhatAPathMayBeRefusesTheBuild) {
  for (const bool folder_too : {false, true}) {
    SCOPED_TRACE(folder_too ? "a folder's path" : "a file's path");
    ScratchDir dir;
    const fs::path app = make_app(dir.path);
    fs::create_directories(app / "res");
    const fs::path chain = deep_chain(app / "res", folder_too ? 4300 : 3950);
    ASSERT_GT(chain.native().size(), folder_too ? 4096u : 3849u);
    const int folder = ::open(chain.native().size() < 4096 ? chain.c_str() : app.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    if (!folder_too) {
      const std::string name(250, 'f');
      ASSERT_GT(chain.native().size() + 1 + name.size(), 4096u);
      const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(file, 0);
      ::close(file);
    }
    ::close(folder);

    auto r = sign(app, options());
    // (The scratch folder's removal builds whole paths.)
    EXPECT_TRUE(remove_tree(app / "res"));
    ASSERT_FALSE(r);
    const auto* failed = r.error().find<CodeSignError>();
    ASSERT_NE(failed, nullptr) << r.error().one_line();
    const auto* io = failed->get<CodeSignError::Io>();
    ASSERT_NE(io, nullptr) << r.error().one_line();
    EXPECT_EQ(io->source, std::errc::filename_too_long) << r.error().one_line();
    EXPECT_TRUE(refuses_the_build(r.error())) << r.error().one_line();
  }
  // A failing disk is this computer's, not the build's.
  for (const auto code : {std::errc::no_space_on_device, std::errc::io_error,
                          std::errc::permission_denied, std::errc::read_only_file_system}) {
    const auto error =
        to_chain(CodeSignError{CodeSignError::Io{"/w/A.app/A", make_error_code(code)}});
    EXPECT_FALSE(refuses_the_build(error)) << error.one_line();
  }
}

// The count walk sizes the seals' part of the growth account from the names
// the app holds, before anything is signed: every seal the signer then
// writes, each nested bundle's files again at every level above, fits in it.
TEST(SignBundle, TheWalksSealSizeCoversEverySealWritten) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  const fs::path deep = app / "PlugIns/E.appex/Frameworks/G&G.framework";
  put_info(deep, "one.example.g", "G");
  put_macho(deep / "G", "dylib_arm64");
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    put(deep / "de.lproj" / ("<&>" + n + ".strings"), n);
    put(app / "res" / ("&" + n), n);
    // Sent, sealed nowhere: they buy no room in any seal.
    put(deep / "Frameworks/pad" / (std::string(243, '&') + n), "");
    put(app / "SC_Infox" / (std::string(243, '&') + n), "");
  }
  const auto counts = check_bundle_counts(app);
  ASSERT_TRUE(counts) << counts.error().one_line();
  ASSERT_TRUE(sign(app, options()));
  std::uint64_t sealed = 0;
  for (const auto& e : fs::recursive_directory_iterator(app))
    if (e.path().filename() == "CodeResources") sealed += e.file_size();
  EXPECT_GT(sealed, 0u);
  EXPECT_LE(sealed, counts->seal_bytes);
  // Linear in the names: no more than the most of each file at each level.
  EXPECT_LE(counts->seal_bytes, 4 * sealed);
}

// Each seal's memory is held while the seal is made and given back once it
// is written and its executable signed: what stays charged of a signing is
// the seal its caller keeps (its entries), never the documents of the
// levels below, however many levels fold the same files.
TEST(SignBundle, EachSealsDocumentIsGivenBackOnceItsBundleIsSigned) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  fs::path deep = app / "PlugIns/E.appex";
  for (const char* name : {"G", "H", "I"}) {
    deep /= std::string("Frameworks/") + name + ".framework";
    put_info(deep, std::string("one.example.") + name, name);
    put_macho(deep / name, "dylib_arm64");
  }
  for (int i = 0; i < 2'000; ++i)
    put(deep / "res" / (std::string(100, 'n') + std::to_string(i)), "");
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;
  SignOptions o = options();
  o.plist_budget = std::make_shared<plist::ReadBudget>(kBudget);
  ASSERT_TRUE(sign(app, o));
  std::uint64_t documents = 0;
  for (const auto& e : fs::recursive_directory_iterator(app))
    if (e.path().filename() == "CodeResources") documents += e.file_size();
  const std::uint64_t used = kBudget - o.plist_budget->left();
  // The Info.plists read stay charged; the documents (some 2 MB) do not.
  EXPECT_LT(used, documents / 4) << "documents " << documents;
}

// Stopped before it starts, the signing changes nothing.
TEST(SignBundle, AStepCutShortBeforeItStartsChangesNothing) {
  ScratchDir dir;
  const fs::path app = make_app(dir.path);
  const auto before = tree_bytes(app);
  SignOptions o = options();
  std::stop_source stop;
  stop.request_stop();
  o.stop = stop.get_token();
  auto r = sign(app, o);
  ASSERT_FALSE(r);
  EXPECT_NE(code_sign_error(r.error())->get<CodeSignError::CutShort>(), nullptr);
  EXPECT_EQ(changed_files(before, tree_bytes(app)), std::vector<fs::path>{});
}

}  // namespace
}  // namespace zovazizor::signing

namespace zovazizor::signing {
namespace {

using namespace testing;

// codesign-probe sits next to the test binary.
fs::path probe_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "codesign-probe";
}

TEST(CodesignProbe, SignsAnAppFolderWithTheProfilesEntitlements) {
  if (!fs::exists(probe_path())) ZV_SKIP_MISSING("codesign-probe not built");
  ScratchDir dir;
  const auto& pki = TestPki::get();
  const fs::path app = make_app(dir.path);
  const std::string xml =
      plist::to_xml(plist::Value(plist::Dict{
                        {"TeamIdentifier", plist::Array{"PROBETEAM1"}},
                        {"Entitlements",
                         plist::Dict{{"application-identifier", "PROBETEAM1.one.example.app"}}}}))
          .value();
  put(dir.path / "profile.plist", xml);
  ASSERT_EQ(0, run("openssl cms -sign -binary -nodetach -in " + q(dir.path / "profile.plist") +
                   " -signer " + q(pki.leaf_cert) + " -inkey " + q(pki.leaf_key) +
                   " -outform DER -out " + q(dir.path / "p.mobileprovision")));
  ASSERT_EQ(0, run(q(probe_path()) + " --key " + q(pki.leaf_key) + " --cert " + q(pki.leaf_cert) +
                   " --chain " + q(pki.inter_cert) + " --chain " + q(pki.ca_cert) + " --profile " +
                   q(dir.path / "p.mobileprovision") + " " + q(app)));
  EXPECT_EQ(read_bytes(app / "embedded.mobileprovision"),
            read_bytes(dir.path / "p.mobileprovision"));
  expect_signed(app / "App", "one.example.app", app, dir.path);
  const Bytes image = read_bytes(app / "App");
  const SignedParts parts = signed_parts(image);
  const Bytes& ents = parts.blob.blobs.at(5);
  EXPECT_NE(std::string(ents.begin(), ents.end()).find("PROBETEAM1.one.example.app"),
            std::string::npos);
  const Bytes& cd = parts.primary_cd;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cd.at(be32(cd, 48)))), "PROBETEAM1");
}

}  // namespace
}  // namespace zovazizor::signing
