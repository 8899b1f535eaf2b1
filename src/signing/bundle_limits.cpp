#include "signing/bundle_limits.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "signin/sideload_error.hpp"

namespace zovazizor::signing {
namespace fs = std::filesystem;
namespace {

enum class Folder {
  Plain,
  BundleRoot,
  // "Frameworks" or "PlugIns" of a bundle: the signer's nested bundles.
  Nesting,
  // "Extensions" of the app: read for extensions, never signed as nested.
  AppExtensions,
};

struct Pending {
  fs::path path;
  Folder kind = Folder::Plain;
  std::size_t depth = 0;  // of the bundle the folder belongs to
};

std::unexpected<ErrorChain> too_many(std::size_t limit, std::string_view what) {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      fmt::format("the app holds more than {} {}, more than any real app", limit, what))));
}

}  // namespace

Result<BundleCounts> check_bundle_counts(const fs::path& app_dir, const BundleLimits& limits) {
  BundleCounts counts;
  std::size_t files = 0;
  std::size_t folders = 0;
  std::size_t macho = 1;  // the app's own executable
  std::size_t bundles = 1;
  std::size_t extensions = 0;
  std::vector<Pending> stack{{app_dir, Folder::BundleRoot, 0}};
  while (!stack.empty()) {
    const Pending dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) break;
      const fs::path& p = it->path();
      if (fs::is_regular_file(st)) {
        if (++files > limits.files) return too_many(limits.files, "files");
        if (p.filename().native().ends_with(".dylib")) {
          if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
          const std::uint64_t size = it->file_size(ec);
          if (ec) break;
          counts.library_bytes += size;
        }
        continue;
      }
      if (!fs::is_directory(st)) continue;
      if (++folders > limits.folders) return too_many(limits.folders, "folders");
      Pending next{p, Folder::Plain, dir.depth};
      const std::string name = p.filename().native();
      if (dir.kind == Folder::BundleRoot) {
        if (name == "Frameworks" || name == "PlugIns")
          next.kind = Folder::Nesting;
        else if (name == "Extensions" && dir.depth == 0)
          next.kind = Folder::AppExtensions;
      } else if (dir.kind == Folder::Nesting || dir.kind == Folder::AppExtensions) {
        std::error_code iec;
        const bool has_info = fs::exists(fs::symlink_status(p / "Info.plist", iec));
        const bool direct_extension = dir.depth == 0 && (dir.kind == Folder::AppExtensions ||
                                                         dir.path.filename().native() == "PlugIns");
        if (has_info && direct_extension && ++extensions > limits.extensions)
          return too_many(limits.extensions, "extensions");
        if (has_info && dir.kind == Folder::Nesting) {
          if (++bundles > limits.bundles) return too_many(limits.bundles, "bundles");
          if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
          next.kind = Folder::BundleRoot;
          next.depth = dir.depth + 1;
          if (next.depth > limits.depth)
            return too_many(limits.depth, "levels of bundles inside bundles");
        }
      }
      stack.push_back(std::move(next));
    }
    if (ec) return fail_file_io(ec, "listing " + dir.path.string());
  }
  return counts;
}

}  // namespace zovazizor::signing
