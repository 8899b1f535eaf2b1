#include "signing/bundle_limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/plist_text_size.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_resources.hpp"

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

// A folder still to list, named as text below the app folder ("" for the
// app itself): a path kept as parsed parts costs kilobytes at depth, and a
// chain of folders with many beside its end keeps all of those waiting.
struct PendingFolder {
  std::string rel;
  Folder kind = Folder::Plain;
  std::size_t depth = 0;  // of the bundle the folder belongs to
  // `rel` as the seals write it as a key.
  std::uint64_t escaped = 0;
};

// What a waiting folder holds beside its text: the entry and the heap block
// its text takes.
constexpr std::uint64_t kHeldPerPendingFolder = 80;

// Written by the signer into each bundle and folded into the seals above:
// its profile, and the seal itself.
constexpr std::string_view kProfileName = "/embedded.mobileprovision";
constexpr std::string_view kSealName = "/_CodeSignature/CodeResources";

std::unexpected<ErrorChain> too_many(std::size_t limit, std::string_view what) {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      fmt::format("the app holds more than {} {}, more than any real app", limit, what))));
}

std::unexpected<ErrorChain> waiting_folders_too_large() {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      "the app's folders take more memory to list than any real app's")));
}

std::unexpected<ErrorChain> listing_fails(const std::string& path, int error) {
  return fail_file_io(std::error_code(error, std::generic_category()), "listing " + path);
}

}  // namespace

Result<BundleCounts> check_bundle_counts(const fs::path& app_dir, const BundleLimits& limits,
                                         plist::ReadBudget* budget) {
  plist::ReadBudget own;
  plist::ReadBudget::Hold held = (budget ? *budget : own).hold(0);
  BundleCounts counts;
  std::size_t files = 0;
  std::size_t folders = 0;
  std::size_t macho = 1;  // the app's own executable
  std::size_t bundles = 1;
  std::size_t extensions = 0;
  // The app's seal, and the profile it seals.
  counts.seal_bytes = seal_frame_bytes() + most_seal_entry_bytes(kProfileName.size() - 1);
  const std::string root_text = app_dir.native();
  std::vector<PendingFolder> stack{{std::string(), Folder::BundleRoot, 0, 0}};
  while (!stack.empty()) {
    const PendingFolder dir = std::move(stack.back());
    stack.pop_back();
    const std::string dir_path = dir.rel.empty() ? root_text : root_text + "/" + dir.rel;
    // A folder swapped for a link since it was listed is not followed (the
    // app's own folder is taken as named).
    const int fd = ::open(dir_path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return listing_fails(dir_path, errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int error = errno;
      ::close(fd);
      return listing_fails(dir_path, error);
    }
    const auto closing = std::unique_ptr<DIR, int (*)(DIR*)>(listing, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (!e) {
        if (errno != 0) return listing_fails(dir_path, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The signer deletes it from every bundle before anything is signed:
      // it is neither signed, sealed nor sent.
      if (dir.kind == Folder::BundleRoot && name == "SC_Info") continue;
      unsigned char type = e->d_type;
      struct stat st {};
      const bool stated = type == DT_UNKNOWN || (type == DT_REG && is_library_name(name));
      if (stated) {
        if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return listing_fails(dir_path, errno);
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const std::uint64_t escaped =
          (dir.rel.empty() ? 0 : dir.escaped + 1) + plist::xml_text_size(name);
      if (type == DT_REG) {
        if (++files > limits.files) return too_many(limits.files, "files");
        // In its bundle's seal and folded into each one above.
        counts.seal_bytes += (dir.depth + 1) * most_seal_entry_bytes(escaped);
        if (is_library_name(name)) {
          if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
          counts.library_bytes += static_cast<std::uint64_t>(st.st_size);
        }
        continue;
      }
      // Links are neither followed nor counted (neither sealed nor sent).
      if (type != DT_DIR) continue;
      if (++folders > limits.folders) return too_many(limits.folders, "folders");
      PendingFolder next{dir.rel.empty() ? std::string(name) : dir.rel + "/" + std::string(name),
                         Folder::Plain, dir.depth, escaped};
      if (!held.grow(next.rel.size() + kHeldPerPendingFolder)) return waiting_folders_too_large();
      if (dir.kind == Folder::BundleRoot) {
        if (name == "Frameworks" || name == "PlugIns")
          next.kind = Folder::Nesting;
        else if (name == "Extensions" && dir.depth == 0)
          next.kind = Folder::AppExtensions;
      } else if (dir.kind == Folder::Nesting || dir.kind == Folder::AppExtensions) {
        struct stat info {};
        const std::string info_plist = std::string(name) + "/Info.plist";
        const bool has_info =
            ::fstatat(::dirfd(listing), info_plist.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        const bool direct_extension =
            dir.depth == 0 && (dir.kind == Folder::AppExtensions || dir.rel == "PlugIns");
        if (has_info && direct_extension && ++extensions > limits.extensions)
          return too_many(limits.extensions, "extensions");
        if (has_info && dir.kind == Folder::Nesting) {
          if (++bundles > limits.bundles) return too_many(limits.bundles, "bundles");
          if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
          next.kind = Folder::BundleRoot;
          next.depth = dir.depth + 1;
          if (next.depth > limits.depth)
            return too_many(limits.depth, "levels of bundles inside bundles");
          // Its own seal; its profile there and in each seal above; its seal
          // in each seal above.
          counts.seal_bytes +=
              seal_frame_bytes() +
              (next.depth + 1) * most_seal_entry_bytes(escaped + kProfileName.size()) +
              next.depth * most_seal_entry_bytes(escaped + kSealName.size());
        }
      }
      stack.push_back(std::move(next));
    }
  }
  return counts;
}

}  // namespace zovazizor::signing
