// Small app bundles and .ipa archives made by the tests from the clang-built
// Mach-O fixtures: the demo app (executable, extension, framework, loose
// library, resources, a link) and apps shaped like the sideloading apps that
// expect payloads from their signer.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/plist.hpp"
#include "signing/macho_test_util.hpp"

namespace zovazizor::signing::testing {

inline void put_info(const std::filesystem::path& dir, plist::Dict info) {
  std::filesystem::create_directories(dir);
  put(dir / "Info.plist", plist::to_xml(plist::Value(std::move(info))).value());
}

inline void put_macho(const std::filesystem::path& p, const char* fixture) {
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::copy_file(fixture_path(fixture), p,
                             std::filesystem::copy_options::overwrite_existing);
}

// (name, CFBundleIdentifier): PlugIns/NAME.appex or Frameworks/NAME.framework
// with an executable NAME.
using NestedBundles = std::vector<std::pair<std::string, std::string>>;

// DIR/NAME.app with its executable NAME, the extensions and frameworks given,
// and a resource file.
inline std::filesystem::path make_shaped_app(const std::filesystem::path& dir,
                                             const std::string& name, const std::string& id,
                                             const NestedBundles& extensions,
                                             const NestedBundles& frameworks) {
  const std::filesystem::path app = dir / (name + ".app");
  put_info(app, {{"CFBundleIdentifier", id}, {"CFBundleName", name}, {"CFBundleExecutable", name}});
  put_macho(app / name, "exec_arm64");
  for (const auto& [n, i] : extensions) {
    const auto ext = app / "PlugIns" / (n + ".appex");
    put_info(ext, {{"CFBundleIdentifier", i}, {"CFBundleName", n}, {"CFBundleExecutable", n}});
    put_macho(ext / n, "exec_arm64");
  }
  for (const auto& [n, i] : frameworks) {
    const auto fw = app / "Frameworks" / (n + ".framework");
    put_info(fw, {{"CFBundleIdentifier", i}, {"CFBundleExecutable", n}});
    put_macho(fw / n, "dylib_arm64");
  }
  put(app / "assets/readme.txt", "hello");
  return app;
}

// Demo.app: an executable, an extension, a framework, a loose library and
// resources.
inline std::filesystem::path make_app(const std::filesystem::path& dir,
                                      const std::string& id = "com.example.demo",
                                      const std::string& extension_id = "com.example.demo.share") {
  const auto app =
      make_shaped_app(dir, "Demo", id, {{"Share", extension_id}}, {{"Kit", "com.example.kit"}});
  put_macho(app / "libextra.dylib", "dylib_arm64");
  return app;
}

// Raw entries added to an archive beside a tree.
struct ExtraEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// Zips `root`'s tree (modes and symbolic links kept), plus the extra entries.
inline void make_ipa(const std::filesystem::path& ipa, const std::filesystem::path& root,
                     std::vector<ExtraEntry> extra = {}) {
  namespace fs = std::filesystem;
  int error = 0;
  zip_t* z = zip_open(ipa.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  std::deque<std::string> keep;  // libzip reads sources at close; deque keeps them in place
  auto add_raw = [&](const std::string& name, std::string content, std::uint32_t mode) {
    keep.push_back(std::move(content));
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << name;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  };
  if (!root.empty())
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().lexically_relative(root).string();
      if (e.is_symlink()) {
        add_raw(name, fs::read_symlink(e.path()).string(), 0120777);
        continue;
      }
      if (e.is_directory()) {
        zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      zip_source_t* s = zip_source_file(z, e.path().c_str(), 0, -1);
      const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      const bool exec =
          (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>((exec ? 0100755 : 0100644) << 16));
    }
  for (const auto& x : extra) add_raw(x.name, x.content, x.symlink ? 0120777 : 0100644);
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace zovazizor::signing::testing
