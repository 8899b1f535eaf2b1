#include "signing/app_bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/in_child.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/passthrough_vfs.hpp"
#include "signing/signing_test_env.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing {
namespace {

using namespace testing;
using signin::SideloadError;

void put_info(const fs::path& dir, plist::Dict d) {
  put(dir / "Info.plist", plist::to_xml(plist::Value(std::move(d))).value());
}

std::string invalid_text(const ErrorChain& e) {
  const auto* s = e.find<SideloadError>();
  const auto* ib = s ? s->get<SideloadError::InvalidBundle>() : nullptr;
  return ib ? ib->text : "(no InvalidBundle)";
}

TEST(AppBundle, ReadsTheTree) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put_info(app, {{"CFBundleIdentifier", "one.a"}, {"CFBundleName", "A"}});
  put_info(app / "PlugIns/E.appex", {{"CFBundleIdentifier", "one.a.e"}});
  put(app / "PlugIns/NoInfo/file", "x");
  put(app / "PlugIns/plain-file", "x");
  put(app / "PlugIns/Broken.appex/Info.plist", "not a plist");
  put_info(app / "Frameworks/F.framework", {{"CFBundleIdentifier", "one.a.f"}});
  put(app / "Frameworks/libtop.dylib", "d");

  for (const std::string suffix : {"", "/"}) {
    auto b = read_bundle(app.string() + suffix);
    ASSERT_TRUE(b) << b.error().full_text();
    EXPECT_EQ(b->bundle_dir, app);
    EXPECT_EQ(bundle_identifier(*b), "one.a");
    EXPECT_EQ(bundle_name(*b), "A");
    ASSERT_EQ(b->app_extensions.size(), 1u);
    EXPECT_EQ(bundle_identifier(b->app_extensions[0]), "one.a.e");
    EXPECT_EQ(bundle_name(b->app_extensions[0]), std::nullopt);
    ASSERT_EQ(b->frameworks.size(), 1u);
  }
  // Two trailing separators: only one is removed.
  auto two = read_bundle(app.string() + "//");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->bundle_dir.string(), app.string() + "/");
}

// The identifiers a real bundle could have; the first bundle of the tree
// naming anything else is refused by its folder, its text left out.
TEST(AppBundle, IdentifiersARealBundleCouldHave) {
  const std::pair<std::string, bool> cases[] = {
      {"com.example.demo", true},
      {"org.cocoapods.lottie-ios", true},
      {"io.flutter.url_launcher_ios", true},
      {"A", true},
      {std::string(kBundleIdentifierLimit, 'a'), true},
      {std::string(kBundleIdentifierLimit + 1, 'a'), false},
      {"", false},
      {"com.example demo", false},
      {"com.example/demo", false},
      {"com.example.d\xC3\xA9mo", false},
      {std::string("com.example\0demo", 16), false},
      {"com.example.demo\n", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_bundle_identifier(id), ok) << id;

  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put_info(app, {{"CFBundleIdentifier", "one.a"}});
  put_info(app / "PlugIns/E.appex", {{"CFBundleIdentifier", "one.a.e"}});
  put_info(app / "PlugIns/E.appex/Frameworks/F.framework", {{"CFBundleIdentifier", "one.a.f"}});
  put_info(app / "Frameworks/G.framework", {{"CFBundleIdentifier", 7}});
  auto good = read_bundle(app);
  ASSERT_TRUE(good) << good.error().full_text();
  // One that is not a text is the signer's to refuse, as a missing one.
  EXPECT_TRUE(check_bundle_identifiers(*good));

  put_info(app / "PlugIns/E.appex/Frameworks/F.framework",
           {{"CFBundleIdentifier", "one.a." + std::string(1u << 20, 'f')}});
  auto bad = read_bundle(app);
  ASSERT_TRUE(bad) << bad.error().full_text();
  auto refused = check_bundle_identifiers(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(invalid_text(refused.error()),
            "the bundle F.framework names an identifier no real bundle has (1048582 bytes)");
}

// Folder links that lead back to the bundle or above it (the looped build:
// two extensions linked to the app folder, a framework linked to PlugIns, and
// two folders linked to each other) are no nested bundles and are never
// walked through. Followed, they make a walk without end: the read runs in a
// child with a time limit, so a hang fails the test.
TEST(AppBundle, FolderLinksAreNeitherBundlesNorWalkedThrough) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put_info(app, {{"CFBundleIdentifier", "one.a"}, {"CFBundleName", "A"}});
  put_info(app / "PlugIns/E.appex", {{"CFBundleIdentifier", "one.a.e"}});
  fs::create_directories(app / "Frameworks");
  fs::create_directory_symlink("..", app / "PlugIns/a.appex");
  fs::create_directory_symlink("..", app / "PlugIns/b.appex");
  fs::create_directory_symlink("../PlugIns", app / "Frameworks/c.framework");
  fs::create_directories(app / "x");
  fs::create_directories(app / "y");
  fs::create_directory_symlink("../y", app / "x/to-y");
  fs::create_directory_symlink("../x", app / "y/to-x");
  const int status = zovazizor::testing::run_in_child(
      [&] {
        auto b = read_bundle(app);
        if (!b) return 2;
        if (b->app_extensions.size() != 1 || !b->frameworks.empty()) return 3;
        return 0;
      },
      60);
  EXPECT_EQ(status, 0) << "2: failed, 3: links taken for bundles, -1: still walking after 60 s";
  EXPECT_FALSE(is_bundle_dir(app / "PlugIns/a.appex"));
  EXPECT_TRUE(is_bundle_dir(app / "PlugIns/E.appex"));
}

TEST(AppBundle, ReadFailures) {
  ScratchDir dir;
  auto none = read_bundle(dir.path);
  ASSERT_FALSE(none);
  EXPECT_EQ(invalid_text(none.error()),
            "No Info.plist here: " + (dir.path / "Info.plist").string());

  put(dir.path / "bad/Info.plist", "nope");
  auto bad = read_bundle(dir.path / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(invalid_text(bad.error()), "Failed to parse Info.plist");

  put_info(dir.path / "dangling", {});
  fs::create_symlink(dir.path / "missing", dir.path / "dangling/sub");
  // Nothing walks the bundle's other files: a link leading nowhere is no
  // failure of the reading (the seal and the upload pass over links).
  EXPECT_TRUE(read_bundle(dir.path / "dangling"));

  put_info(dir.path / "plugfile", {});
  put(dir.path / "plugfile/PlugIns", "a file, not a folder");
  auto plug = read_bundle(dir.path / "plugfile");
  ASSERT_FALSE(plug);
  EXPECT_EQ(invalid_text(plug.error()), "Failed to read PlugIns directory");
}

// A well-formed Info.plist one byte over the limit (a long string value) is
// refused unread, whether it is the main bundle's or a nested one's.
TEST(AppBundle, InfoPlistsOverTheLimitAreNotRead) {
  ScratchDir dir;
  const std::string head =
      "<plist><dict><key>CFBundleIdentifier</key><string>one.big</string>"
      "<key>Padding</key><string>";
  const std::string tail = "</string></dict></plist>";
  const std::string big =
      head + std::string(kInfoPlistLimit + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size(), kInfoPlistLimit + 1);

  put(dir.path / "Big.app/Info.plist", big);
  auto main = read_bundle(dir.path / "Big.app");
  ASSERT_FALSE(main);
  EXPECT_EQ(invalid_text(main.error()), "Failed to read Info.plist");

  const fs::path app = dir.path / "A.app";
  put_info(app, {{"CFBundleIdentifier", "one.a"}});
  put(app / "PlugIns/Big.appex/Info.plist", big);
  put_info(app / "PlugIns/Small.appex", {{"CFBundleIdentifier", "one.a.small"}});
  auto b = read_bundle(app);
  ASSERT_TRUE(b) << b.error().full_text();
  ASSERT_EQ(b->app_extensions.size(), 1u);
  EXPECT_EQ(bundle_identifier(b->app_extensions[0]), "one.a.small");
}

TEST(AppBundle, AppAndBundleDirectoryTests) {
  ScratchDir dir;
  struct Case {
    const char* name;
    bool dir, want;
  };
  for (const Case c :
       {Case{"A.app", true, true}, Case{"A.app.app", true, true}, Case{"A.APP", true, false},
        Case{".app", true, false}, Case{"A.app.zip", true, false}, Case{"F.app", false, false}}) {
    const fs::path p = dir.path / c.name;
    if (c.dir)
      fs::create_directory(p);
    else
      put(p, "x");
    EXPECT_EQ(is_app_dir(p), c.want) << c.name;
  }
  EXPECT_FALSE(is_app_dir(dir.path / "missing.app"));
  EXPECT_FALSE(is_bundle_dir(dir.path / "A.app"));
  put_info(dir.path / "A.app", {});
  EXPECT_TRUE(is_bundle_dir(dir.path / "A.app"));
  EXPECT_FALSE(is_bundle_dir(dir.path / "A.app/Info.plist"));
}

TEST(AppBundle, SetIdentifierRenamesBackgroundTasks) {
  struct Case {
    const char* name;
    plist::Dict info;
    plist::Dict want;
  };
  const plist::Array tasks{"one.a.refresh", "other.task", plist::Value(5), "one.a.x.one.a"};
  const Case cases[] = {
      {"suffix",
       {{"CFBundleIdentifier", "one.a"}, {"BGTaskSchedulerPermittedIdentifiers", tasks}},
       {{"CFBundleIdentifier", "one.a.T1"},
        {"BGTaskSchedulerPermittedIdentifiers",
         plist::Array{"one.a.T1.refresh", "other.task", plist::Value(5), "one.a.T1.x.one.a.T1"}}}},
      {"missing identifier",
       {{"BGTaskSchedulerPermittedIdentifiers", tasks}},
       {{"BGTaskSchedulerPermittedIdentifiers", tasks}, {"CFBundleIdentifier", "one.a.T1"}}},
      {"identifier not a string",
       {{"CFBundleIdentifier", plist::Value(3)},
        {"BGTaskSchedulerPermittedIdentifiers", tasks},
        {"Z", "z"}},
       {{"CFBundleIdentifier", "one.a.T1"},
        {"BGTaskSchedulerPermittedIdentifiers", tasks},
        {"Z", "z"}}},
      {"empty identifier",
       {{"CFBundleIdentifier", ""}, {"BGTaskSchedulerPermittedIdentifiers", plist::Array{"ab"}}},
       {{"CFBundleIdentifier", "one.a.T1"},
        {"BGTaskSchedulerPermittedIdentifiers", plist::Array{"one.a.T1aone.a.T1bone.a.T1"}}}},
      // Between characters, never between the bytes of one letter.
      {"empty identifier, letters of several bytes",
       {{"CFBundleIdentifier", ""},
        {"BGTaskSchedulerPermittedIdentifiers", plist::Array{"\xC3\xA9\xE2\x82\xAC"}}},
       {{"CFBundleIdentifier", "one.a.T1"},
        {"BGTaskSchedulerPermittedIdentifiers",
         plist::Array{"one.a.T1\xC3\xA9one.a.T1\xE2\x82\xACone.a.T1"}}}},
  };
  for (const auto& c : cases) {
    Bundle b;
    b.app_info = c.info;
    set_bundle_identifier(b, "one.a.T1");
    EXPECT_EQ(b.app_info, c.want) << c.name;
  }
}

// A binary list may name one long text from every item of the background
// tasks; each renamed copy is held beside the tree, so each is charged to
// the build's budget, and the renaming stops when it runs out.
TEST(AppBundle, RenamingChargesEachCopyToTheBuildsBudget) {
  const std::string task = "one.a" + std::string(1u << 20, 'x');
  Bundle b;
  b.app_info = plist::Dict{{"CFBundleIdentifier", "one.a"},
                           {"BGTaskSchedulerPermittedIdentifiers", plist::Array(32, task)}};
  Bundle fits = b;
  plist::ReadBudget plenty(64u << 20);
  ASSERT_TRUE(set_bundle_identifier(fits, "one.a.T1", plenty));
  EXPECT_LE(plenty.left(), (64u << 20) - 32 * (task.size() + 3));
  EXPECT_EQ(fits.app_info.get_array("BGTaskSchedulerPermittedIdentifiers")->back(),
            plist::Value("one.a.T1" + std::string(1u << 20, 'x')));

  plist::ReadBudget budget(16u << 20);
  auto renamed = set_bundle_identifier(b, "one.a.T1", budget);
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().find<SideloadError>(), nullptr);
  EXPECT_TRUE(budget.ran_out());
}

TEST(AppBundle, WriteInfoPlistReplacesXmlWithBinary) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put_info(app, {{"Z", "first"}, {"A", plist::Value(1)}, {"CFBundleIdentifier", "one.a"}});
  auto b = read_bundle(app);
  ASSERT_TRUE(b);
  set_bundle_identifier(*b, "one.a.T1");
  ASSERT_TRUE(write_info_plist(*b));
  const Bytes bytes = read_bytes(app / "Info.plist");
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
  auto again = read_bundle(app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->app_info, b->app_info);
  EXPECT_EQ(again->app_info.begin()->first, "Z");
  // Nothing but the new file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Info.plist"});
}

// Apps in the wild carry Info.plist files with a repeated key; they are read
// with the last value, as the other tools that read them do.
TEST(AppBundle, RepeatedKeyInInfoPlistKeepsTheLastValue) {
  ScratchDir dir;
  const fs::path app = dir.path / "A.app";
  put(app / "Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleName</key><string>Old</string>"
      "<key>CFBundleIdentifier</key><string>one.a</string>"
      "<key>CFBundleName</key><string>New</string></dict></plist>");
  auto b = read_bundle(app);
  ASSERT_TRUE(b) << b.error().full_text();
  EXPECT_EQ(bundle_name(*b), "New");
  EXPECT_EQ(bundle_identifier(*b), "one.a");
}

// A file system whose open files fail one chosen step.
class FailingStepVfs final : public PassthroughVfs {
 public:
  enum class Step { Write, Flush, Sync };
  explicit FailingStepVfs(Step step) : step_(step) {}

 protected:
  VfsFilePtr wrap(const fs::path&, VfsFilePtr file) override {
    return std::make_unique<File>(std::move(file), step_);
  }

 private:
  class File final : public PassthroughFile {
   public:
    File(VfsFilePtr inner, Step step) : PassthroughFile(std::move(inner)), step_(step) {}
    Status write(std::span<const std::uint8_t> d) override {
      return step_ == Step::Write ? refuse() : inner_->write(d);
    }
    Status flush() override { return step_ == Step::Flush ? refuse() : inner_->flush(); }
    Status sync() override { return step_ == Step::Sync ? refuse() : inner_->sync(); }

   private:
    static Status refuse() {
      return fail_file_io(std::make_error_code(std::errc::no_space_on_device), "test");
    }
    Step step_;
  };
  Step step_;
};

// Each step of the save names itself, and none leaves a torn Info.plist. A
// failing disk is this computer's (an I/O failure of the signer, to try
// again), a folder the build put at the temporary's name the build's own.
TEST(AppBundle, FailedWriteNamesItsStepAndLeavesTheOldInfoPlistWhole) {
  using Step = FailingStepVfs::Step;
  struct Case {
    std::optional<Step> step;  // none: the temporary name is taken by a folder
    const char* text;
  };
  for (const auto& c : {Case{std::nullopt, "Failed to write Info.plist"},
                        Case{Step::Write, "Failed to create Info.plist writer"},
                        Case{Step::Flush, "Failed to create Info.plist writer"},
                        Case{Step::Sync, "Failed to sync Info.plist"}}) {
    ScratchDir dir;
    const fs::path app = dir.path / "A.app";
    put_info(app, {{"CFBundleIdentifier", "one.a"}});
    const Bytes before = read_bytes(app / "Info.plist");
    auto b = read_bundle(app);
    ASSERT_TRUE(b);
    set_bundle_identifier(*b, "one.a.T1");
    std::optional<ScopedVfsProvider> failing;
    if (c.step) {
      failing.emplace(std::make_shared<FailingStepVfs>(*c.step));
    } else {
      fs::create_directory(app / ".Info.plist.tmp");
      put(app / ".Info.plist.tmp/keep", "x");
    }
    auto w = write_info_plist(*b);
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().text(), c.text);
    EXPECT_EQ(w.error().find<SideloadError>(), nullptr) << w.error().one_line();
    const auto* failed = w.error().find<CodeSignError>();
    ASSERT_NE(failed, nullptr) << w.error().one_line();
    ASSERT_NE(failed->get<CodeSignError::Io>(), nullptr) << w.error().one_line();
    EXPECT_EQ(failed->get<CodeSignError::Io>()->path, app / ".Info.plist.tmp");
    EXPECT_EQ(refuses_the_build(w.error()), !c.step) << w.error().one_line();
    EXPECT_NE(w.error().find<IoError>(), nullptr) << c.text;
    EXPECT_EQ(read_bytes(app / "Info.plist"), before) << c.text;
    if (c.step) {
      EXPECT_FALSE(fs::exists(app / ".Info.plist.tmp")) << c.text;
    }
  }
  // A dictionary the writer cannot encode fails at the writer too.
  ScratchDir dir;
  Bundle b;
  b.bundle_dir = dir.path;
  b.app_info.set("CFBundleName", std::string("a\0b", 3));
  auto w = write_info_plist(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(invalid_text(w.error()), "Failed to create Info.plist writer");
  EXPECT_FALSE(fs::exists(dir.path / "Info.plist"));
}

// An Info.plist {"CFBundleIdentifier": id, "k": levels of `width` shared
// arrays}: width^levels values once read.
std::string shared_info(const std::string& id, std::uint32_t levels, std::uint32_t width) {
  zovazizor::testing::BinaryBuilder b(1, 4);
  b.object({0xd2}).ref(1).ref(2).ref(3).ref(4);
  b.object({0x5f, 0x10, 18}).raw("CFBundleIdentifier");
  b.object({0x51}).raw("k");
  b.object({0x5f, 0x10, static_cast<std::uint8_t>(id.size())}).raw(id);
  for (std::uint32_t i = 0; i < levels; ++i) {
    b.object({0xaf, 0x11, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width)});
    for (std::uint32_t j = 0; j < width; ++j) b.ref(5 + i);
  }
  b.object({0x09});
  const auto bytes = b.finish();
  return std::string(bytes.begin(), bytes.end());
}

// Every Info.plist of a build is held at once, so they share one budget:
// frameworks each within it but over it together end the reading, as does
// one over it alone (left out, the rest of a build made to exhaust the
// reader would be signed without them).
TEST(AppBundle, NestedInfoPlistsShareOneBudget) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> frameworks;  // levels, width
    bool ok;
  };
  // Two levels of 450 are some 52 MB read, four of 160 some 170 MB.
  const Case cases[] = {
      {"two large lists", {{2, 450}, {2, 450}}, true},
      {"three large lists", {{2, 450}, {2, 450}, {2, 450}}, false},
      {"one list over the budget", {{4, 160}}, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path app = dir.path / "A.app";
    put_info(app, {{"CFBundleIdentifier", "one.a"}, {"CFBundleName", "A"}});
    for (std::size_t i = 0; i < c.frameworks.size(); ++i) {
      const std::string name = "F" + std::to_string(i);
      put(app / "Frameworks" / (name + ".framework") / "Info.plist",
          shared_info("one.a." + name, c.frameworks[i].first, c.frameworks[i].second));
    }
    auto b = read_bundle(app);
    ASSERT_EQ(b.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(b->frameworks.size(), c.frameworks.size()) << c.name;
    } else {
      EXPECT_EQ(invalid_text(b.error()), "Failed to parse Info.plist") << c.name;
      EXPECT_NE(b.error().find<PlistError>(), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace zovazizor::signing
