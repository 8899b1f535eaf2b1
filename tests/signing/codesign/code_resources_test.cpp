#include "signing/codesign/code_resources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>

#include <algorithm>

#include "base/plist_text_size.hpp"
#include "fakes/peak_memory.hpp"
#include "fakes/temp_dir.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/signing_test_env.hpp"

namespace zovazizor::signing {
namespace {

using namespace testing;

// Every path class of the seal in one small bundle.
fs::path make_tree(const fs::path& root) {
  put(root / "Info.plist", "info");
  put(root / "PkgInfo", "APPL????");
  put(root / ".DS_Store", "ds");
  put(root / "App", "main executable");
  put(root / "empty", "");
  put(root / "en.lproj/Localizable.strings", "hello");
  put(root / "en.lproj/locversion.plist", "loc");
  put(root / "Base.lproj/Main.nib", "nib");
  put(root / "assets/deep/.DS_Store", "ds2");
  put(root / "assets/deep/image.png", "png");
  put(root / "SC_Info/App.sinf", "drm");
  put(root / "SC_Infoother", "drm2");
  put(root / "Frameworks/libLoose.dylib", "dylib");
  put(root / "Frameworks/Plain/inner.txt", "not sealed");
  put(root / "Frameworks/Plain/libInner.dylib", "dylib in plain folder");
  put(root / "Frameworks/Nested.framework/Info.plist", "nested");
  put(root / "Frameworks/Nested.framework/Nested", "nested exe");
  put(root / "PlugIns/readme.txt", "top of plugins");
  put(root / "README.dylib.txt", "not a library");
  fs::create_symlink("Info.plist", root / "link");
  fs::create_directory_symlink("assets", root / "linkdir");
  return root;
}

TEST(CodeResources, ScanSkipsExecutableDrmNestedBundlesSubfoldersAndLinks) {
  ScratchDir dir;
  const fs::path root = make_tree(dir.path / "A.app");
  auto files = scan_bundle_files(root, "App", {root / "Frameworks/Nested.framework"});
  ASSERT_TRUE(files) << files.error().one_line();
  EXPECT_EQ(files->resources, (std::vector<std::string>{
                                  ".DS_Store", "Base.lproj/Main.nib", "Frameworks/libLoose.dylib",
                                  "Info.plist", "PkgInfo", "PlugIns/readme.txt", "README.dylib.txt",
                                  "assets/deep/.DS_Store", "assets/deep/image.png", "empty",
                                  "en.lproj/Localizable.strings", "en.lproj/locversion.plist"}));
  EXPECT_EQ(files->libraries, (std::vector<std::string>{"Frameworks/Plain/libInner.dylib",
                                                        "Frameworks/libLoose.dylib"}));

  // An executable named like a library is the executable only: signing it
  // also as a library would write it in place while it is read to be
  // signed as the executable.
  fs::rename(root / "App", root / "App.dylib");
  files = scan_bundle_files(root, "App.dylib", {root / "Frameworks/Nested.framework"});
  ASSERT_TRUE(files) << files.error().one_line();
  for (const auto* list : {&files->resources, &files->libraries})
    EXPECT_EQ(std::count(list->begin(), list->end(), "App.dylib"), 0)
        << ::testing::PrintToString(*list);
}

// The listing's text is ordered as the parsed paths were, part by part: the
// seal lists its files in that order.
TEST(CodeResources, RelativePathsAsTextKeepThePartByPartOrder) {
  const std::vector<std::string> paths{"a",  "a-b", "a/b", "a/b/c", "a.b/c", "ab", "a/ b",
                                       "a/", "b",   "é/x", "a b",   ".a",    "A",  "a/b-c/d"};
  for (const auto& x : paths)
    for (const auto& y : paths)
      EXPECT_EQ(relative_path_less(x, y), path_less(x, y)) << x << " < " << y;
}

// What the scan's lists hold is charged to the build's budget while they
// live; a tree whose listing takes more is refused as no real app.
TEST(CodeResources, TheScansListingIsChargedToTheBuildsBudget) {
  ScratchDir dir;
  const fs::path root = dir.path / "A.app";
  std::string deep = "res";
  for (int i = 0; i < 40; ++i) deep += "/folder" + std::to_string(i);
  for (int i = 0; i < 200; ++i) put(root / deep / ("file" + std::to_string(i)), "");
  {
    plist::ReadBudget budget(1u << 20);
    auto files = scan_bundle_files(root, "App", {}, {}, &budget);
    ASSERT_TRUE(files) << files.error().one_line();
    EXPECT_EQ(files->resources.size(), 200u);
    EXPECT_LT(budget.left(), (1u << 20) - 200 * deep.size()) << "the listing was not charged";
    files = std::unexpected(ErrorChain::message("dropped"));
    EXPECT_EQ(budget.left(), 1u << 20) << "what was held is given back";
  }
  plist::ReadBudget small(200 * deep.size());
  auto refused = scan_bundle_files(root, "App", {}, {}, &small);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find<signin::SideloadError>(), nullptr) << refused.error().one_line();
  EXPECT_TRUE(small.ran_out());
}

// This thread's processor time in the program itself: the kernel's walks of
// the long paths below are the same whatever the scan does.
std::chrono::microseconds thread_user_time() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec) + std::chrono::microseconds(u.ru_utime.tv_usec);
}

// The scan looks each folder up among the nested bundles once. An app inside
// every count cap, of tens of thousands of folders beside 499 nested
// bundles, once cost their product in path comparisons, each walking the
// paths' shared start. Here every folder and every bundle lies below one
// folder some 3,500 bytes deep, and their names are of one length, so that
// each comparison of a folder with a bundle, however its texts are held,
// walks all of that: compared with each bundle, the scan beside the
// bundles takes several times what it takes beside none; looked up, about
// the same. (Both are measured in this thread's processor time, one after
// the other, so that a loaded machine slows both alike.)
TEST(CodeResources, AScanOfManyFoldersBesideManyNestedBundlesLooksEachFolderUpOnce) {
  const zovazizor::testing::TempDir made(zovazizor::testing::TempDir::Where::Memory);
  const fs::path root = made.path() / "A.app";
  fs::path shared = root;
  for (int i = 0; i < 14; ++i) shared /= std::string(250, 'p');
  std::vector<fs::path> nested;
  for (int i = 0; i < 499; ++i) {
    nested.push_back(shared / fmt::format("F{:05}", i));
    fs::create_directories(nested.back());
  }
  for (int i = 0; i < 20'000; ++i) fs::create_directory(shared / fmt::format("D{:05}", i));
  put(shared / "D00007" / "inside.txt", "sealed");
  auto scan_beside = [&](const std::vector<fs::path>& bundles) {
    // 20,000 paths of 3,500 bytes are past the default budget.
    plist::ReadBudget budget(std::uint64_t{1} << 30);
    const auto before = thread_user_time();
    auto files = scan_bundle_files(root, "App", bundles, {}, &budget);
    const auto took = thread_user_time() - before;
    EXPECT_TRUE(files) << files.error().one_line();
    if (files) {
      EXPECT_EQ(files->resources.size(), 1u);
      EXPECT_TRUE(files->resources.front().ends_with("/D00007/inside.txt"));
    }
    return took;
  };
  const auto beside_none = scan_beside({});
  const auto beside_bundles = scan_beside(nested);
  EXPECT_LT(beside_bundles, beside_none * 3 / 2 + std::chrono::milliseconds(200))
      << beside_none.count() << " us beside none";
}

Result<ResourceSeal> seal_tree(const fs::path& root) {
  const auto files = ZV_TRY(scan_bundle_files(root, "App", {root / "Frameworks/Nested.framework"}));
  ResourceSeal seal;
  for (const auto& f : files.resources) add_resource(seal, ZV_TRY(hash_bundle_file(root, f)));
  return seal;
}

// The whole file, byte for byte: the path classes, the digests in Base64,
// the fixed rules and the tab indentation.
TEST(CodeResources, GoldenFileForTheFixtureTree) {
  ScratchDir dir;
  const fs::path root = make_tree(dir.path / "A.app");
  auto seal = seal_tree(root);
  ASSERT_TRUE(seal) << seal.error().one_line();
  const Bytes got = render_code_resources(*seal).value();
  const fs::path golden = fs::path(ZV_SOURCE_DIR) / "tests/signing/golden/CodeResources";
  if (std::getenv("ZV_UPDATE_GOLDEN")) write_bytes(golden, got);
  EXPECT_EQ(std::string(got.begin(), got.end()), [&] {
    const Bytes g = read_bytes(golden);
    return std::string(g.begin(), g.end());
  }());
  EXPECT_EQ(seal->entries.size(), 12u) << "locversion.plist stays in the entries";
}

// What a seal writes for its entries lies between the least charged before
// any file is hashed and the most the count walk sizes the account with:
// the most exactly, for optional files whose names XML writes as references.
// A library that is also a resource is sealed once; one in a plain folder of
// "Frameworks" is signed but never sealed.
TEST(CodeResources, ASealsSizeLiesBetweenItsLeastAndItsMost) {
  ScratchDir dir;
  const fs::path root = dir.path / "A.app";
  put(root / "Info.plist", "info");
  for (int i = 0; i < 40; ++i)
    put(root / "Frameworks" / ("lib" + std::to_string(i) + ".dylib"), "");
  for (int i = 0; i < 40; ++i)
    put(root / "Frameworks/Plain" / ("lib" + std::to_string(i) + ".dylib"), "");
  put(root / "a&b<c>.lproj/d\re", "optional, every reference");
  put(root / "plain.png", "png");
  const auto files = scan_bundle_files(root, "App", {});
  ASSERT_TRUE(files) << files.error().one_line();
  ASSERT_EQ(files->libraries.size(), 80u);
  ResourceSeal seal;
  std::uint64_t most = seal_frame_bytes();
  for (const auto& f : files->resources) {
    add_resource(seal, hash_bundle_file(root, f).value());
    most += most_seal_entry_bytes(plist::xml_text_size(f));
  }
  const Bytes written = render_code_resources(seal).value();
  EXPECT_LE(least_seal_bytes(*files), written.size() - seal_frame_bytes());
  EXPECT_LE(written.size(), most);

  ResourceSeal optional;
  most = seal_frame_bytes();
  for (const std::string p : {"a&b<c>.lproj/d\re", "en.lproj/&&&&", "x.lproj/y"}) {
    ResourceEntry e;
    e.path = p;
    e.optional = true;
    add_resource(optional, e);
    most += most_seal_entry_bytes(plist::xml_text_size(p));
  }
  EXPECT_EQ(render_code_resources(optional).value().size(), most);
}

// The seal made from its entries alone is the one made from its lists, byte
// for byte: optional files, names the second list leaves out or neither
// list holds, names XML writes as references, a name added again (its first
// place, its last digests), a bundle of nothing; a name the writer refuses
// is refused the same.
TEST(CodeResources, ASealMadeFromItsEntriesIsTheOneMadeFromItsLists) {
  auto entry = [](std::string path, std::uint8_t digest, bool optional) {
    ResourceEntry e;
    e.path = std::move(path);
    e.sha1.fill(digest);
    e.sha256.fill(static_cast<std::uint8_t>(digest + 1));
    e.optional = optional;
    return e;
  };
  const std::vector<std::vector<ResourceEntry>> seals = {
      {},
      {entry("en.lproj/locversion.plist", 1, false)},
      {entry("Info.plist", 1, false), entry("PkgInfo", 2, false)},
      {entry("a&b<c>.lproj/d\re", 3, true), entry("Info.plist", 4, false),
       entry("x/.DS_Store", 5, true), entry("en.lproj/locversion.plist", 6, false),
       entry("res/one", 7, false), entry("res/two", 8, true), entry("res/one", 9, true),
       entry("Info.plist", 10, true), entry(std::string(300, 'n'), 11, false)},
  };
  for (const auto& entries : seals) {
    SCOPED_TRACE(entries.size());
    ResourceSeal seal;
    for (const auto& e : entries) add_resource(seal, e);
    const auto from_lists = render_code_resources(seal);
    const auto from_entries = render_code_resources(std::span<const ResourceEntry>(entries));
    ASSERT_TRUE(from_lists) << from_lists.error().one_line();
    ASSERT_TRUE(from_entries) << from_entries.error().one_line();
    EXPECT_EQ(std::string(from_entries->begin(), from_entries->end()),
              std::string(from_lists->begin(), from_lists->end()));
  }
  const std::vector<ResourceEntry> bad = {entry("ok", 1, false), entry("bad\xff", 2, false)};
  const auto refused = render_code_resources(std::span<const ResourceEntry>(bad));
  ASSERT_FALSE(refused);
  const CodeSignError* e = code_sign_error(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().one_line();
  EXPECT_NE(e->get<CodeSignError::Plist>(), nullptr) << refused.error().one_line();
}

// What making a seal holds in memory is charged before it is gathered, at
// the larger of its phases (gathered beside the lists it comes from;
// rendered beside the lookup of repeated names and the document), no less
// than that takes and near it: past the budget nothing is taken, and the
// build is refused.
TEST(CodeResources, ASealsMemoryIsChargedBeforeItIsGathered) {
  constexpr int kEntries = 20'000;
  auto entry = [](int i) {
    ResourceEntry e;
    e.path = fmt::format("Assets/p{:03}/asset-{:09}-abcdefgh.png", i / 1'000, i);
    e.sha1.fill(static_cast<std::uint8_t>(i));
    e.optional = i % 7 == 0;
    return e;
  };
  std::vector<ResourceEntry> all;
  for (int i = 0; i < kEntries; ++i) all.push_back(entry(i));
  std::uint64_t entry_bytes = 0;
  for (const auto& e : all) entry_bytes += entry_memory_bytes(e.path.size());
  const std::uint64_t bytes =
      seal_memory_bytes(kEntries, entry_bytes, most_seal_document_bytes(all));

  plist::ReadBudget small(100'000);
  ResourceSeal refused;
  EXPECT_FALSE(hold_seal_memory(refused, small, bytes));
  EXPECT_EQ(small.left(), 100'000u);
  EXPECT_TRUE(small.ran_out());

  plist::ReadBudget budget(std::uint64_t{1} << 30);
  ResourceSeal seal;
  std::uint64_t charged = 0;
  std::int64_t took = 0;
  Bytes document;
  {
    const ::zovazizor::testing::PeakMemory meter;
    ASSERT_TRUE(hold_seal_memory(seal, budget, bytes));
    charged = (std::uint64_t{1} << 30) - budget.left();
    // As the signer gathers them: made elsewhere, moved into the seal.
    std::vector<ResourceEntry> made;
    made.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) made.push_back(entry(i));
    seal.entries.reserve(kEntries);
    for (auto& e : made) seal.entries.push_back(std::move(e));
    std::exchange(made, {});
    auto rendered = render_code_resources(std::span<const ResourceEntry>(seal.entries));
    ASSERT_TRUE(rendered) << rendered.error().one_line();
    document = std::move(*rendered);
    took = meter.peak();
  }
  if (::zovazizor::testing::PeakMemory::available()) {
    EXPECT_LE(took, static_cast<std::int64_t>(charged));
    EXPECT_LE(charged, 2 * static_cast<std::uint64_t>(took) + 1);
  }
  // Held once more, to the same amount, it takes nothing further.
  EXPECT_TRUE(hold_seal_memory(seal, budget, bytes));
  EXPECT_EQ((std::uint64_t{1} << 30) - budget.left(), charged);
  std::cerr << "seal of " << kEntries << ": took " << took << " with its document of "
            << document.size() << ", charged " << charged << "\n";
}

// The document is reserved once, at its most, and charged once: a seal of
// optional entries, whose document is exactly its most, takes no more of a
// direct caller's budget than that.
TEST(CodeResources, ASealsDocumentIsChargedOnceAtItsMost) {
  std::vector<ResourceEntry> entries;
  for (const std::string p : {"a&b<c>.lproj/d\re", "en.lproj/&&&&", "x.lproj/y"}) {
    ResourceEntry e;
    e.path = p;
    e.optional = true;
    entries.push_back(e);
  }
  std::uint64_t most = seal_frame_bytes();
  for (const auto& e : entries) most += most_seal_entry_bytes(plist::xml_text_size(e.path));
  plist::ReadBudget budget(1u << 20);
  const auto document = render_code_resources(std::span<const ResourceEntry>(entries), &budget);
  ASSERT_TRUE(document) << document.error().one_line();
  EXPECT_EQ(document->size(), most);
  EXPECT_EQ((1u << 20) - budget.left(), document->size());
}

TEST(CodeResources, PathClasses) {
  struct Case {
    std::string path;
    bool in_files, optional_in_files, in_files2;
  };
  const Case cases[] = {
      {"Info.plist", true, false, false},
      {"PkgInfo", true, false, false},
      {".DS_Store", true, false, false},
      {"a/b/.DS_Store", true, false, false},
      {"Frameworks/X.framework/Info.plist", true, false, true},
      {"en.lproj/locversion.plist", false, false, false},
      {"Frameworks/X.framework/de.lproj/locversion.plist", false, false, false},
      {"Base.lproj/Main.nib", true, true, true},
      {"x.lprojected/file", true, true, true},
      {"image.png", true, false, true},
  };
  for (const auto& c : cases) {
    ResourceSeal seal;
    ResourceEntry e;
    e.path = c.path;
    e.sha1.fill(1);
    e.sha256.fill(2);
    e.optional = c.path.find(".lproj") != std::string::npos;
    add_resource(seal, e);
    EXPECT_EQ(seal.entries.size(), 1u);
    const plist::Value* f = seal.files.find(c.path);
    EXPECT_EQ(f != nullptr, c.in_files) << c.path;
    if (f) {
      EXPECT_EQ(f->dict() != nullptr, c.optional_in_files) << c.path;
    }
    const plist::Value* f2 = seal.files2.find(c.path);
    EXPECT_EQ(f2 != nullptr, c.in_files2) << c.path;
    if (f2) {
      EXPECT_EQ(f2->dict()->get_bool("optional").has_value(), e.optional) << c.path;
      EXPECT_EQ(*f2->dict()->get_data("hash2"), Bytes(32, 2));
    }
  }
}

TEST(CodeResources, DigestsAgreeAcrossTheConcurrencyThreshold) {
  ScratchDir dir;
  for (std::size_t size :
       {std::size_t{0}, kConcurrentDigestThreshold - 1, kConcurrentDigestThreshold}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    write_bytes(dir.path / "f", data);
    auto e = hash_resource(dir.path, dir.path / "f");
    ASSERT_TRUE(e) << e.error().one_line();
    EXPECT_EQ(Bytes(e->sha1.begin(), e->sha1.end()), sha("SHA1", data.data(), data.size()));
    EXPECT_EQ(Bytes(e->sha256.begin(), e->sha256.end()), sha("SHA256", data.data(), data.size()));
    EXPECT_EQ(e->path, "f");
  }
}

TEST(CodeResources, NestedEntriesArePrefixedAndExecutableAndSealAdded) {
  ScratchDir dir;
  const fs::path root = dir.path / "A.app";
  const fs::path nested = root / "PlugIns/Ext.appex";
  put(nested / "Ext", "ext exe");
  put(nested / "_CodeSignature/CodeResources", "seal");
  NestedBundleResult r{nested, "PlugIns/Ext.appex", "Ext", {}};
  ResourceEntry inner;
  inner.path = "Info.plist";
  add_resource(r.seal, inner);
  ResourceEntry loc;
  loc.path = "en.lproj/locversion.plist";
  loc.optional = true;
  add_resource(r.seal, loc);
  ResourceSeal parent;
  ASSERT_TRUE(add_nested_bundle(parent, root, r));
  std::vector<std::string> paths;
  for (const auto& e : parent.entries) paths.push_back(e.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "PlugIns/Ext.appex/Info.plist", "PlugIns/Ext.appex/en.lproj/locversion.plist",
                "PlugIns/Ext.appex/Ext", "PlugIns/Ext.appex/_CodeSignature/CodeResources"}));
  EXPECT_NE(parent.files2.find("PlugIns/Ext.appex/Info.plist"), nullptr);
  EXPECT_EQ(parent.files.find("PlugIns/Ext.appex/en.lproj/locversion.plist"), nullptr);
  const Bytes exe{'e', 'x', 't', ' ', 'e', 'x', 'e'};
  EXPECT_EQ(*parent.files.find("PlugIns/Ext.appex/Ext")->data(),
            sha("SHA1", exe.data(), exe.size()));

  fs::remove(nested / "Ext");
  auto missing = add_nested_bundle(parent, root, r);
  ASSERT_FALSE(missing);
  EXPECT_NE(code_sign_error(missing.error())->get<CodeSignError::Io>(), nullptr);
}

// A nested seal's entries folded into their parent each hold their path in
// one block of its size, as entry_memory_bytes charges it: a path prefixed
// in steps grows by doubling, and a seal of long paths held twice what it
// was charged. Both ways of folding, the copy and the one that takes the
// entries over.
TEST(CodeResources, FoldedEntriesHoldTheirPathsAtTheirSize) {
  ScratchDir dir;
  const fs::path root = dir.path / "A.app";
  struct Case {
    std::size_t prefix;
    std::size_t path;
  };
  const Case cases[] = {{20, 100}, {100, 20}, {5, 5}, {1, 40}, {200, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prefix) + " and " + std::to_string(c.path));
    const std::string prefix = "PlugIns/" + std::string(c.prefix, 'p') + ".appex";
    put(root / prefix / "X", "exe");
    put(root / prefix / "_CodeSignature/CodeResources", "seal");
    auto nested = [&] {
      NestedBundleResult r{root / prefix, prefix, "X", {}};
      for (char k : {'a', 'b', 'c'}) {
        ResourceEntry e;
        e.path = std::string(c.path, k);
        r.seal.entries.push_back(std::move(e));
      }
      return r;
    };
    auto check = [&](const std::vector<ResourceEntry>& entries) {
      ASSERT_EQ(entries.size(), 5u);
      for (const auto& e : entries) {
        EXPECT_TRUE(e.path.starts_with(prefix + "/")) << e.path;
        const std::uint64_t held =
            sizeof(ResourceEntry) + (e.path.capacity() > 15 ? e.path.capacity() + 1 : 0);
        EXPECT_LE(held, entry_memory_bytes(e.path.size())) << e.path;
      }
    };
    std::vector<ResourceEntry> copied;
    ASSERT_TRUE(fold_nested_bundle(copied, root, nested()));
    check(copied);
    plist::ReadBudget budget;
    plist::ReadBudget::Hold held = budget.hold(0);
    std::vector<ResourceEntry> taken;
    ASSERT_TRUE(fold_nested_bundle(taken, held, root, nested()));
    check(taken);
  }
}

TEST(CodeResources, RelativePathsRefuseOutsidersAndBadUtf8) {
  EXPECT_EQ(*relative_bundle_path("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relative_bundle_path("/a/b/", "/a/b/c"), "c");
  EXPECT_EQ(*relative_bundle_path("/a/b", "/a/b"), "");
  auto outside = relative_bundle_path("/a/b", "/a/bc/d");
  ASSERT_FALSE(outside);
  EXPECT_NE(code_sign_error(outside.error())->get<CodeSignError::InvalidBundlePath>(), nullptr);
  auto bad = relative_bundle_path("/a", fs::path("/a/ok/\xff\xfe"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(code_sign_error(bad.error())->get<CodeSignError::InvalidBundlePath>()->path,
            fs::path("ok/\xff\xfe"));
}

TEST(CodeResources, UnreadableFolderFailsTheScanWithItsPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ScratchDir dir;
  put(dir.path / "A.app/locked/x", "x");
  fs::permissions(dir.path / "A.app/locked", fs::perms::none);
  auto files = scan_bundle_files(dir.path / "A.app", "App", {});
  fs::permissions(dir.path / "A.app/locked", fs::perms::owner_all);
  ASSERT_FALSE(files);
  EXPECT_EQ(code_sign_error(files.error())->get<CodeSignError::Io>()->path,
            dir.path / "A.app/locked");
}

// A scan given no budget keeps one of its own for as long as its lists,
// which give back what they held into it when they go: moved, assigned over
// or destroyed long after the scan's own frame is gone (seen by the address
// sanitizer with detect_stack_use_after_return, as the tests run).
TEST(CodeResources, AScanWithoutABudgetKeepsItsOwnAsLongAsItsLists) {
  ScratchDir dir;
  const fs::path root = make_tree(dir.path / "A.app");
  std::optional<BundleFiles> kept;
  {
    auto files = scan_bundle_files(root, "App", {});
    ASSERT_TRUE(files) << files.error().one_line();
    kept.emplace(std::move(*files));
  }
  EXPECT_TRUE(kept->held);
  auto again = scan_bundle_files(root, "App", {});
  ASSERT_TRUE(again) << again.error().one_line();
  *kept = std::move(*again);
  EXPECT_TRUE(kept->held);
  EXPECT_EQ(kept->libraries.size(), 2u);
  kept.reset();
}

}  // namespace
}  // namespace zovazizor::signing
