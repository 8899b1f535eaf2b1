// The unpacked app: finding its bundle, its identifier, name and version,
// and the rewrite of the identifier into the app and its nested bundles.
#include "install/unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/plist.hpp"
#include "fakes/child.hpp"
#include "fakes/eventually.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/zip_maker.hpp"
#include "install/stamp.hpp"
#include "signing/app_bundle.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {
namespace {

namespace fs = std::filesystem;
using zovazizor::testing::slurp;
using zovazizor::testing::spit;

void write_plist(const fs::path& bundle, plist::Dict d, bool binary = false) {
  fs::create_directories(bundle);
  if (binary) {
    const auto bytes = plist::to_binary(plist::Value(std::move(d))).value();
    spit(bundle / "Info.plist", std::string(bytes.begin(), bytes.end()));
  } else {
    spit(bundle / "Info.plist", plist::to_xml(plist::Value(std::move(d))).value());
  }
}

std::optional<std::string> id_of(const fs::path& bundle) {
  auto root = plist::parse(std::string_view(slurp(bundle / "Info.plist")));
  if (!root || !root->dict()) return std::nullopt;
  const std::string* id = root->dict()->get_string("CFBundleIdentifier");
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

class UnpackTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir / "Payload" / "Demo.app"; }
  static fs::path app_in(const fs::path& work) { return work / "Payload" / "Demo.app"; }
  testing::TempDir dir;
};

TEST_F(UnpackTest, OnlyOneAppFolderUnderPayloadCounts) {
  const std::string not_an_app(state::sentence::kNotAnIphoneApp);
  EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);  // no Payload

  write_plist(dir / "Payload" / "Demo.APP", {{"CFBundleIdentifier", "a.b"}});
  EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);  // letter case

  write_plist(app(), {{"CFBundleIdentifier", "a.b"}});
  EXPECT_TRUE(read_unpacked_app(dir.path(), std::nullopt));

  write_plist(dir / "Payload" / "Other.app", {{"CFBundleIdentifier", "c.d"}});
  EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);  // two apps

  fs::remove_all(dir / "Payload");
  write_plist(dir / "real", {{"CFBundleIdentifier", "a.b"}});
  fs::create_directories(dir / "Payload");
  fs::create_directory_symlink(dir / "real", dir / "Payload" / "Linked.app");
  auto linked = read_unpacked_app(dir.path(), std::nullopt);
  ASSERT_TRUE(linked);  // links are followed
  EXPECT_EQ(linked->app_dir, dir / "Payload" / "Linked.app");
}

TEST_F(UnpackTest, ReadsTheIdentifierNameAndVersion) {
  struct Row {
    std::string what;
    plist::Dict info;
    std::optional<std::string> id;  // none: not an app
    std::string name;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"display name",
       {{"CFBundleIdentifier", "a.b"},
        {"CFBundleDisplayName", "Notes"},
        {"CFBundleName", "N"},
        {"CFBundleVersion", "42"}},
       "a.b",
       "Notes",
       "42"},
      {"bundle name", {{"CFBundleIdentifier", "a.b"}, {"CFBundleName", "N"}}, "a.b", "N", {}},
      {"display name not a text",
       {{"CFBundleIdentifier", "a.b"}, {"CFBundleDisplayName", 7}, {"CFBundleName", "N"}},
       "a.b",
       "App",
       {}},
      {"no names", {{"CFBundleIdentifier", "a.b"}, {"CFBundleVersion", 3}}, "a.b", "App", {}},
      {"empty display name",
       {{"CFBundleIdentifier", "a.b"}, {"CFBundleDisplayName", ""}},
       "a.b",
       "",
       {}},
      {"identifier trimmed", {{"CFBundleIdentifier", " a.b \n"}}, "a.b", "App", {}},
      {"identifier refused", {{"CFBundleIdentifier", "a_b.c"}}, std::nullopt, "", {}},
      {"identifier missing", {{"CFBundleName", "N"}}, std::nullopt, "", {}},
      {"identifier not a text", {{"CFBundleIdentifier", 1}}, std::nullopt, "", {}},
  };
  for (const auto& row : rows) {
    write_plist(app(), row.info);
    const std::string before = slurp(app() / "Info.plist");
    auto got = read_unpacked_app(dir.path(), std::nullopt);
    EXPECT_EQ(slurp(app() / "Info.plist"), before) << row.what << ": written without a request";
    if (!row.id) {
      EXPECT_FALSE(got) << row.what;
      continue;
    }
    ASSERT_TRUE(got) << row.what;
    EXPECT_EQ(got->bundle_id, *row.id) << row.what;
    EXPECT_EQ(got->app_name, row.name) << row.what;
    EXPECT_EQ(got->version, row.version) << row.what;
    EXPECT_EQ(got->app_dir, app());
  }
}

// A build whose app or nested bundle names an executable it does not hold
// (absent, a folder) has nothing the signer could sign: it is no iPhone
// app, told so at the unpack, before Apple is asked anything. The log says
// so, not that the build holds too much.
TEST_F(UnpackTest, ABuildNamingAnExecutableItDoesNotHoldIsNotAnApp) {
  const std::string not_an_app(state::sentence::kNotAnIphoneApp);
  write_plist(app(), {{"CFBundleIdentifier", "a.b"}, {"CFBundleExecutable", "Demo"}});
  {
    log::Capture logs;
    EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);
    const auto lines = logs.lines();
    const auto refused = std::ranges::find_if(lines, [](const std::string& line) {
      return line.find("the build is not an iPhone app") != std::string::npos;
    });
    ASSERT_NE(refused, lines.end());
    EXPECT_NE(refused->find("the bundle Demo.app names an executable it does not hold"),
              std::string::npos)
        << *refused;
    EXPECT_EQ(refused->find("more than"), std::string::npos) << *refused;
  }
  fs::create_directories(app() / "Demo");
  EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);
  fs::remove(app() / "Demo");
  spit(app() / "Demo", "exe");
  EXPECT_TRUE(read_unpacked_app(dir.path(), std::nullopt));
  write_plist(app() / "Frameworks/F.framework",
              {{"CFBundleIdentifier", "a.b.f"}, {"CFBundleExecutable", "F"}});
  EXPECT_EQ(read_unpacked_app(dir.path(), std::nullopt).error(), not_an_app);
  spit(app() / "Frameworks/F.framework/F", "exe");
  EXPECT_TRUE(read_unpacked_app(dir.path(), std::nullopt));
}

TEST_F(UnpackTest, ARequestedIdentifierIsWrittenIntoTheAppAndItsFamily) {
  write_plist(app(), {{"CFBundleName", "Demo"}, {"CFBundleIdentifier", "a.b"}, {"X", "y"}},
              /*binary=*/true);
  write_plist(app() / "PlugIns" / "Share.appex", {{"CFBundleIdentifier", "a.b.share"}});
  write_plist(app() / "PlugIns" / "Other.appex", {{"CFBundleIdentifier", "a.bc"}});
  write_plist(app() / "Extensions" / "Foreign.appex", {{"CFBundleIdentifier", "x.a.b"}});
  write_plist(app() / "AppClips" / "Same.app", {{"CFBundleIdentifier", "a.b"}});
  // Four bundle levels below the app are rewritten, the fifth is not.
  const fs::path l1 = app() / "PlugIns" / "L1.appex";
  const fs::path l2 = l1 / "PlugIns" / "L2.appex";
  const fs::path l3 = l2 / "Watch" / "L3.app";
  const fs::path l4 = l3 / "PlugIns" / "L4.appex";
  const fs::path l5 = l4 / "PlugIns" / "L5.appex";
  for (const auto& [p, id] :
       {std::pair{l1, "a.b.1"}, {l2, "a.b.2"}, {l3, "a.b.watch.ext"}, {l4, "a.b.4"}, {l5, "a.b.5"}})
    write_plist(p, {{"CFBundleIdentifier", id}});
  const std::string untouched = slurp(app() / "PlugIns" / "Other.appex" / "Info.plist");

  auto got = read_unpacked_app(dir.path(), "c.d");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bundle_id, "c.d");
  // Written back as XML, the key in its place.
  const std::string xml = slurp(app() / "Info.plist");
  EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
  auto root = plist::parse(std::string_view(xml));
  ASSERT_TRUE(root && root->dict());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *root->dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleName", "CFBundleIdentifier", "X"}));
  EXPECT_EQ(id_of(app()), "c.d");

  EXPECT_EQ(id_of(app() / "PlugIns" / "Share.appex"), "c.d.share");
  EXPECT_EQ(slurp(app() / "PlugIns" / "Other.appex" / "Info.plist"), untouched);
  EXPECT_EQ(id_of(app() / "Extensions" / "Foreign.appex"), "x.a.b");
  EXPECT_EQ(id_of(app() / "AppClips" / "Same.app"), "a.b");
  EXPECT_EQ(id_of(l1), "c.d.1");
  EXPECT_EQ(id_of(l2), "c.d.2");
  EXPECT_EQ(id_of(l3), "c.d.watch.ext");
  EXPECT_EQ(id_of(l4), "c.d.4");
  EXPECT_EQ(id_of(l5), "a.b.5");
  EXPECT_FALSE(fs::exists(app() / "Info.plist.tmp"));
}

TEST_F(UnpackTest, TheSameOrABadRequestWritesNothing) {
  write_plist(app(), {{"CFBundleIdentifier", "a.b"}});
  const std::string before = slurp(app() / "Info.plist");
  auto same = read_unpacked_app(dir.path(), "a.b");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bundle_id, "a.b");
  // The requested identifier names the kept build's file: it must be one.
  for (std::string bad : {"../../evil", "a.b/../../x", " c.d", "c_d.e"}) {
    EXPECT_EQ(read_unpacked_app(dir.path(), bad).error(), state::sentence::kNotAnIphoneApp) << bad;
  }
  EXPECT_EQ(slurp(app() / "Info.plist"), before);
}

TEST_F(UnpackTest, AnUnwritableInfoPlistIsTheDiskSentence) {
  write_plist(app(), {{"CFBundleIdentifier", "a.b"}});
  // A folder where the new file is first written makes the write fail.
  fs::create_directories(app() / "Info.plist.tmp");
  auto got = read_unpacked_app(dir.path(), "c.d");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), state::sentence::kComputerDiskFull);
  EXPECT_EQ(id_of(app()), "a.b");
}

}  // namespace
}  // namespace zovazizor::install

namespace zovazizor::install {
namespace {

TEST_F(UnpackTest, UnpackingStartsFromAnEmptyWorkFolder) {
  const fs::path work = dir / "work" / "job-1";
  write_plist(work / "Payload" / "Stale.app", {{"CFBundleIdentifier", "old.app"}});
  const fs::path tree = dir / "tree";
  write_plist(tree / "Payload" / "Demo.app", {{"CFBundleIdentifier", "a.b"}});
  std::vector<fs::path> asked;
  Extractor copy_tree = [&](const fs::path& ipa, const fs::path& into,
                            const zip::ExtractControl&) -> Status {
    asked.push_back(ipa);
    EXPECT_TRUE(fs::is_empty(into));
    fs::copy(tree, into, fs::copy_options::recursive);
    return {};
  };
  auto got = unpack_ipa(dir / "app.ipa", work, std::nullopt, copy_tree);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->app_dir, work / "Payload" / "Demo.app");
  EXPECT_EQ(asked, std::vector<fs::path>{dir / "app.ipa"});
  EXPECT_FALSE(fs::exists(work / "Payload" / "Stale.app"));
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);

  // A refused archive is not an app; its error goes nowhere.
  Extractor refuse = [](const fs::path&, const fs::path&, const zip::ExtractControl&) -> Status {
    return fail_msg("entry ../x leaves the folder");
  };
  EXPECT_EQ(unpack_ipa(dir / "app.ipa", work, std::nullopt, refuse).error(),
            state::sentence::kNotAnIphoneApp);

  // A work folder that cannot be made is a disk problem.
  testing::spit(dir / "file", "x");
  EXPECT_EQ(unpack_ipa(dir / "app.ipa", dir / "file" / "job", std::nullopt, copy_tree).error(),
            state::sentence::kComputerDiskFull);
}

// The real extractor on archives made with libzip: a good build unpacks
// (a link inside kept), hostile ones are not apps and write nothing
// outside the work folder.
TEST_F(UnpackTest, TheSafeExtractorUnpacksAppsAndRefusesHostileArchives) {
  using Item = testing::ZipItem;
  using K = Item::Kind;
  const auto info = plist::to_binary(plist::Value(plist::Dict{
                                         {"CFBundleIdentifier", "com.example.demo"},
                                         {"CFBundleName", "Demo"},
                                     }))
                        .value();
  const Item plist_item{"Payload/Demo.app/Info.plist", std::string(info.begin(), info.end())};
  const Item exe{"Payload/Demo.app/Demo", "binary"};
  const fs::path work = dir / "jobs" / "job-1";

  const fs::path good = dir / "good.ipa";
  testing::make_zip(good, {{"Payload/", "", K::Folder},
                           plist_item,
                           exe,
                           {"Payload/Demo.app/Current", "Demo", K::Link}});
  auto unpacked = unpack_ipa(good, work, std::nullopt, safe_extractor());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->bundle_id, "com.example.demo");
  EXPECT_EQ(fs::read_symlink(app_in(work) / "Current"), "Demo");

  struct Case {
    std::string name;
    std::vector<Item> extra;
    zip::ExtractLimits limits;
    std::optional<std::pair<std::string, std::uint32_t>> declared_size;
  };
  const std::string megabytes(32u << 20, '/');
  const Case cases[] = {
      {"a name climbing out", {{"../evil.txt", "x"}}, {}},
      {"a name deeper climbing out", {{"Payload/../../evil.txt", "x"}}, {}},
      {"an absolute name", {{(dir / "evil.txt").string(), "x"}}, {}},
      {"a link out", {{"Payload/Demo.app/out", "../../../..", K::Link}}, {}},
      {"a file under a link",
       {{"Payload/Demo.app/res", "..", K::Link}, {"Payload/Demo.app/res/evil.txt", "x"}},
       {}},
      {"a bomb", {{"Payload/Demo.app/big", std::string(64 * 1024, 'z')}}, {.max_bytes = 60'000}},
      {"too many entries", {}, {.max_bytes = 1 << 20, .max_entries = 1}},
      {"upper-case APP", {}, {}},
      // Each link alone stays inside; the second, resolved through the first,
      // names a file beside the work folder, which the rewrite of the
      // Info.plist would then create through its temporary name.
      {"a chain of links out",
       {{"Payload/Demo.app/a/b/c/up", "../../../../..", K::Link},
        {"Payload/Demo.app/Info.plist.tmp", "a/b/c/up/../evil.txt", K::Link}},
       {}},
      {"a chain of links through a link",
       {{"Payload/Demo.app/a/b/c/up", "../../../..", K::Link},
        {"Payload/Demo.app/Info.plist.tmp", "a/b/c/up/../evil.txt", K::Link}},
       {}},
      {"a dangling link", {{"Payload/Demo.app/Info.plist.tmp", "not-yet", K::Link}}, {}},
      {"a link past its declared size",
       {{"Payload/Demo.app/Current", megabytes, K::Link}},
       {},
       std::pair<std::string, std::uint32_t>{"Payload/Demo.app/Current", 4}},
      {"a file past its declared size",
       {{"Payload/Demo.app/big", megabytes}},
       {},
       std::pair<std::string, std::uint32_t>{"Payload/Demo.app/big", 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items{plist_item, exe};
    if (c.name == "upper-case APP") items = {{"Payload/Demo.APP/Info.plist", plist_item.data}};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    const fs::path ipa = dir / "case.ipa";
    testing::make_zip(ipa, items);
    if (c.declared_size)
      testing::declare_size(ipa, c.declared_size->first, c.declared_size->second);
    // A requested identifier: whatever gets through is written to.
    auto got = unpack_ipa(ipa, work, "com.example.other", safe_extractor(c.limits));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), state::sentence::kNotAnIphoneApp);
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "jobs" / "evil.txt"));
  }
  EXPECT_FALSE(fs::exists("/evil.txt"));
}

// Links to folders inside the app are allowed in an archive, but the rewrite
// never goes through one: each real bundle is rewritten once, however many
// links (a loop back to the app included) lead to it.
TEST_F(UnpackTest, TheIdentifierRewriteNeverWalksThroughFolderLinks) {
  using Item = testing::ZipItem;
  using K = Item::Kind;
  const auto xml = [](const std::string& id) {
    return plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", id}})).value();
  };
  const fs::path ipa = dir / "links.ipa";
  std::vector<Item> items{
      {"Payload/Demo.app/Info.plist", xml("a.b")},
      {"Payload/Demo.app/PlugIns/Real.appex/Info.plist", xml("a.b.share")},
      {"Payload/Demo.app/PlugIns/Other.appex/Info.plist", xml("a.b.other")},
      {"Payload/Demo.app/Watch", "PlugIns", K::Link},
      // Two bundles linked to each other: a loop that extraction
      // lets through (neither link leads to a folder it lies in).
      {"Payload/Demo.app/PlugIns/Real.appex/PlugIns/other", "../../Other.appex", K::Link},
      {"Payload/Demo.app/PlugIns/Other.appex/PlugIns/real", "../../Real.appex", K::Link}};
  for (int i = 0; i < 8; ++i)
    items.push_back(
        {"Payload/Demo.app/PlugIns/Alias" + std::to_string(i) + ".appex", "Real.appex", K::Link});
  testing::make_zip(ipa, items);
  const fs::path work = dir / "work" / "job-1";
  // The new identifier extends the old one, so a bundle reached twice is
  // rewritten twice.
  auto got = unpack_ipa(ipa, work, "a.b.c", safe_extractor());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(id_of(app_in(work)), "a.b.c");
  EXPECT_EQ(id_of(app_in(work) / "PlugIns" / "Real.appex"), "a.b.c.share");
  EXPECT_EQ(id_of(app_in(work) / "PlugIns" / "Other.appex"), "a.b.c.other");
}

TEST_F(UnpackTest, ACorruptEntryIsNotAnApp) {
  const std::string payload = "THE-EXECUTABLE-BYTES-0123456789";
  const fs::path ipa = dir / "crc.ipa";
  testing::make_zip(
      ipa, {{"Payload/Demo.app/Info.plist",
             plist::to_xml(plist::Value(plist::Dict{{"CFBundleIdentifier", "a.b"}})).value()},
            {"Payload/Demo.app/Demo", payload, testing::ZipItem::Kind::File, true}});
  std::string bytes = slurp(ipa);
  const auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 0x20;
  spit(ipa, bytes);
  auto got = unpack_ipa(ipa, dir / "work", std::nullopt, safe_extractor());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), state::sentence::kNotAnIphoneApp);
}

// A build's lists share one budget. A reading the budget cannot pay its
// input for reads nothing (one once read the whole file, was refused the
// charge and gave the file's hold back, and every later reading did the
// same), and once the budget has refused one, no reading of that build
// starts, however small its list.
TEST_F(UnpackTest, AReadingTheBudgetCannotPayForReadsNothing) {
  constexpr std::uint64_t kSize = 4u << 20;
  // Malformed in a form whose failed reading costs its input and nothing
  // more.
  fs::create_directories(dir / "Failing");
  spit(dir / "Failing" / "Info.plist", "bplist00" + std::string(kSize - 8, '\0'));
  write_plist(dir / "Small", {{"CFBundleIdentifier", "a.b"}});
  struct Reader {
    const char* name;
    std::function<bool(const fs::path&, plist::ReadBudget&)> read;
  };
  const Reader readers[] = {
      {"the unpack's",
       [](const fs::path& b, plist::ReadBudget& budget) { return !!read_info_plist(b, budget); }},
      {"the signer's",
       [](const fs::path& b, plist::ReadBudget& budget) {
         return !!signing::read_info_plist(b, budget);
       }},
      {"the bundle reader's", [](const fs::path& b, plist::ReadBudget& budget) {
         return !!signing::read_bundle(b, budget);
       }}};
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    plist::ReadBudget plenty;
    ASSERT_TRUE(r.read(dir / "Small", plenty));
    plist::ReadBudget budget(kSize + kSize / 2);
    EXPECT_FALSE(r.read(dir / "Failing", budget));
    // Paid once, and kept.
    EXPECT_EQ(budget.left(), kSize / 2);
    EXPECT_FALSE(budget.ran_out());
    const auto before = testing::bytes_read_by(::getpid());
    EXPECT_FALSE(r.read(dir / "Failing", budget));
    EXPECT_TRUE(budget.ran_out());
    EXPECT_EQ(budget.left(), kSize / 2);
    EXPECT_FALSE(r.read(dir / "Small", budget));
    const auto after = testing::bytes_read_by(::getpid());
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, static_cast<std::int64_t>(kSize / 8));
  }
}

// Every reading of an app's Info.plist, each answering whether it read one.
struct InfoPlistReader {
  const char* name;
  // Whether a file whose size cannot be taken is read at all (within the
  // limit, paid for as it is read).
  bool reads_unsized;
  std::function<bool(const fs::path&, plist::ReadBudget&)> read;
};

const InfoPlistReader kInfoPlistReaders[] = {
    {"the unpack's", false,
     [](const fs::path& b, plist::ReadBudget& budget) { return !!read_info_plist(b, budget); }},
    {"the signer's", true,
     [](const fs::path& b, plist::ReadBudget& budget) {
       return !!signing::read_info_plist(b, budget);
     }},
    {"the bundle reader's", false,
     [](const fs::path& b, plist::ReadBudget& budget) {
       return !!signing::read_bundle(b, budget);
     }},
    {"the stamp's", true, [](const fs::path& b, plist::ReadBudget& budget) {
       return !!stamp_tolvo_app_plist(b, "udid", "secret", "companion", &budget);
     }}};

// A file that holds more than its size said when it was taken (as one that
// grew since): the process's own memory map, whose size is 0 and which
// holds some kilobytes. Each reading refuses it having read at most the
// byte past what it paid for.
TEST_F(UnpackTest, AReadingReadsNoMoreThanItsSizeSaidAndOneByte) {
  const fs::path grown = "/proc/self/smaps";
  if (fs::file_size(grown) != 0) GTEST_SKIP() << "the kernel gives the map a size";
  constexpr std::int64_t kSlack = 4096;
  ASSERT_GT(static_cast<std::int64_t>(slurp(grown).size()), 2 * kSlack);
  fs::create_directories(dir / "Grown");
  fs::create_symlink(grown, dir / "Grown" / "Info.plist");
  for (const auto& r : kInfoPlistReaders) {
    SCOPED_TRACE(r.name);
    plist::ReadBudget budget;
    const auto before = testing::bytes_read_by(::getpid());
    EXPECT_FALSE(r.read(dir / "Grown", budget));
    const auto after = testing::bytes_read_by(::getpid());
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, kSlack);
    // The size, 0, paid and no more.
    EXPECT_EQ(budget.left(), plist::ReadBudget::kDefault);
  }
}

// Feeds a named pipe from a thread of its own, `total` bytes at most, until
// whoever reads it closes it.
class PipeFeeder {
 public:
  PipeFeeder(fs::path pipe, std::uint64_t total)
      : pipe_(std::move(pipe)), thread_([this, total] { feed(total); }) {}
  ~PipeFeeder() { finish(); }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  // What went into the pipe, once it has been let go.
  std::uint64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return fed_;
  }
  // The most the pipe held unread.
  std::uint64_t held() const { return held_; }

 private:
  void feed(std::uint64_t total) {
    // A reader gone ends the feeding with EPIPE, not the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    // A reading that never opens the pipe leaves it unfed.
    testing::eventually([&] {
      fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0 || stop_;
    });
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    held_ = static_cast<std::uint64_t>(std::max(::fcntl(fd, F_GETPIPE_SZ), 0));
    const std::string run(64 * 1024, ' ');
    while (fed_ < total) {
      const ssize_t n = ::write(fd, run.data(), std::min<std::uint64_t>(run.size(), total - fed_));
      if (n <= 0) break;
      fed_ += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }

  fs::path pipe_;
  std::atomic<bool> stop_ = false;
  std::uint64_t fed_ = 0;
  std::uint64_t held_ = 0;
  std::thread thread_;
};

// A file whose size cannot be taken (a named pipe) and which never ends
// before the limit: a reading that reads it at all reads no more than the
// limit, or than its budget pays for, and a byte past it, paying as it
// reads.
TEST_F(UnpackTest, AReadingOfAFileWithoutASizeIsBoundedByTheLimitAndTheBudget) {
  constexpr std::uint64_t kLimit = signing::kInfoPlistLimit;
  constexpr std::uint64_t kRun = 64 * 1024;
  for (const std::uint64_t budget_size : {plist::ReadBudget::kDefault, std::uint64_t{1} << 20}) {
    for (const auto& r : kInfoPlistReaders) {
      SCOPED_TRACE(std::string(r.name) + " on a budget of " + std::to_string(budget_size));
      fs::remove_all(dir / "Pipe");
      fs::create_directories(dir / "Pipe");
      ASSERT_EQ(::mkfifo((dir / "Pipe" / "Info.plist").c_str(), 0600), 0);
      const std::uint64_t bound = std::min(kLimit, budget_size);
      PipeFeeder feeder(dir / "Pipe" / "Info.plist", kLimit + (4u << 20));
      plist::ReadBudget budget(budget_size);
      EXPECT_FALSE(r.read(dir / "Pipe", budget));
      const std::uint64_t fed = feeder.finish();
      // What was read, and what the pipe held when the reading let it go.
      EXPECT_LE(fed, (r.reads_unsized ? bound + kRun : 0) + 1 + feeder.held());
      if (r.reads_unsized) {
        EXPECT_GE(budget_size - budget.left(), bound);
      }
    }
  }
}

}  // namespace
}  // namespace zovazizor::install
