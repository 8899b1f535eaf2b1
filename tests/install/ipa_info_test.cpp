// Reading an app's minimum iOS version out of a build without unpacking it.
#include "install/ipa_info.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "base/plist.hpp"
#include "fakes/binary_plist.hpp"
#include "fakes/files.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::install {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive with these entries in this order (deflated).
void make_zip(const std::filesystem::path& path, const Entries& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops whatever the path already holds. The rows below write one after another to
  // the same app.ipa, and without it an earlier row's entries would still be in the archive.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip keeps a pointer and reads them
    // at zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written here, not by the adds above. A failed ASSERT in this helper leaves the
  // helper alone, and the calling test goes on.
  ASSERT_EQ(zip_close(z), 0);
}

std::string info_xml(plist::Dict d) {
  return plist::to_xml(plist::Value(std::move(d))).value();
}

TEST(ReadIpaInfo, TakesTheFirstAppInfoPlistOfTheDirectory) {
  testing::TempDir dir;
  const auto bin =
      plist::to_binary(plist::Value(plist::Dict{{"MinimumOSVersion", "15.1"}})).value();
  // libplist would recurse once per level of it.
  const auto deep = testing::nested_binary_arrays(200000);
  // `minimum` is what the reader must return; nullopt stands for every way of not finding one,
  // with no reason given.
  struct Row {
    std::string what;
    Entries entries;
    std::optional<std::string> minimum;
  };
  // In the first row the extension's Info.plist comes earlier and says 9, yet 16.4 is expected: a
  // plist deeper than the app's own folder does not count. In the row with a number, the second
  // app has a usable "16" and the answer is still none, so the first app's plist decides and a bad
  // one is not passed over for the next.
  const Row rows[] = {
      {"plain",
       {{"Payload/", ""},
        {"Payload/Demo.app/PlugIns/Share.appex/Info.plist", info_xml({{"MinimumOSVersion", "9"}})},
        {"Payload/Demo.app/Info.plist", info_xml({{"MinimumOSVersion", "16.4"}})}},
       "16.4"},
      {"binary plist",
       {{"Payload/Demo.app/Info.plist", std::string(bin.begin(), bin.end())}},
       "15.1"},
      {"two apps: the first in the directory",
       {{"Payload/B.app/Info.plist", info_xml({{"MinimumOSVersion", "17.0"}})},
        {"Payload/A.app/Info.plist", info_xml({{"MinimumOSVersion", "14.0"}})}},
       "17.0"},
      {"letter case of the folder",
       {{"Payload/Demo.APP/Info.plist", info_xml({{"MinimumOSVersion", "16"}})}},
       std::nullopt},
      {"letter case of the file",
       {{"Payload/Demo.app/info.plist", info_xml({{"MinimumOSVersion", "16"}})}},
       std::nullopt},
      {"outside Payload",
       {{"Demo.app/Info.plist", info_xml({{"MinimumOSVersion", "16"}})}},
       std::nullopt},
      {"a number, not a text",
       {{"Payload/Demo.app/Info.plist", info_xml({{"MinimumOSVersion", 16}})},
        {"Payload/Other.app/Info.plist", info_xml({{"MinimumOSVersion", "16"}})}},
       std::nullopt},
      {"no key",
       {{"Payload/Demo.app/Info.plist", info_xml({{"CFBundleName", "Demo"}})}},
       std::nullopt},
      {"not a property list", {{"Payload/Demo.app/Info.plist", "hello"}}, std::nullopt},
      {"a binary list nested 200,000 deep",
       {{"Payload/Demo.app/Info.plist", std::string(deep.begin(), deep.end())}},
       std::nullopt},
      {"too large",
       {{"Payload/Demo.app/Info.plist", std::string(kIpaInfoPlistLimit + 1, ' ')}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    const auto path = dir / "app.ipa";
    make_zip(path, row.entries);
    EXPECT_EQ(read_ipa_info(path), row.minimum) << row.what;
  }
  // A file that is no archive and a path with no file both give nullopt, as a build without the
  // key does.
  testing::spit(dir / "not.ipa", "this is not an archive");
  EXPECT_EQ(read_ipa_info(dir / "not.ipa"), std::nullopt);
  EXPECT_EQ(read_ipa_info(dir / "missing.ipa"), std::nullopt);
}

}  // namespace
}  // namespace zovazizor::install
