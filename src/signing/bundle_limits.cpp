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
#include "signing/app_bundle.hpp"
#include "signing/codesign/bundle_signer.hpp"
#include "signing/codesign/bundle_walk.hpp"
#include "signing/codesign/code_resources.hpp"

namespace zovazizor::signing {
namespace fs = std::filesystem;
namespace {

// Written by the signer into each bundle and folded into the seals above:
// its profile, and the seal itself.
constexpr std::string_view kProfileName = "/embedded.mobileprovision";
constexpr std::string_view kSealName = "/_CodeSignature/CodeResources";

// What one reading of a bundle's Info.plist may borrow of the build's
// budget: far past what the largest list a bundle may carry takes.
constexpr std::uint64_t kInfoPlistReadingMost = 4 * kInfoPlistLimit;

std::unexpected<ErrorChain> refused(std::string text) {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(std::move(text))));
}

std::unexpected<ErrorChain> too_many(std::size_t limit, std::string_view what) {
  return refused(fmt::format("the app holds more than {} {}, more than any real app", limit, what));
}

// The name the bundle's Info.plist gives its executable; "" when it gives
// none the signer could take (the signer then refuses the bundle with its
// own reason). The reading is lent what the build's budget has left and
// gives it back: only the name is kept.
Result<std::string> named_executable(const fs::path& bundle, plist::ReadBudget& budget) {
  const std::uint64_t lent = std::min(budget.left(), kInfoPlistReadingMost);
  plist::ReadBudget::Hold loan = budget.hold(lent);
  plist::ReadBudget scratch(loan ? lent : 0);
  auto read = read_info_plist(bundle, scratch);
  if (!read) {
    if (scratch.ran_out())
      return refused(
          fmt::format("the Info.plist of {} takes more memory to read than any real app's",
                      bundle.filename().string()));
    return std::string();
  }
  const std::string* name = read->info.get_string("CFBundleExecutable");
  return name ? *name : std::string();
}

// The executable a bundle names must be a regular file of that bundle: one
// that is missing, a folder, a link or the "SC_Info" the signer deletes
// would leave the bundle with nothing to sign. So would a name holding a
// NUL: the file system would be asked for the text before it, the signer
// for the whole. Its size, for the growth account.
Result<std::uint64_t> executable_size(int bundle_fd, const fs::path& bundle,
                                      const std::string& executable) {
  struct stat st {};
  const bool plain = executable != "." && executable != ".." && executable != "SC_Info" &&
                     executable.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  if (!plain || ::fstatat(bundle_fd, executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return refused(fmt::format("the bundle {} names an executable it does not hold",
                               bundle.filename().string()));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> file_size_at(int folder_fd, std::string_view name, const std::string& rel) {
  struct stat st {};
  if (::fstatat(folder_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail_file_io(std::error_code(errno, std::generic_category()), "reading " + rel);
  return static_cast<std::uint64_t>(st.st_size);
}

// Sizes read from the file system are summed without wrapping: a sparse
// file may claim nearly all of 64 bits.
void add_capped(std::uint64_t& total, std::uint64_t more) {
  total = more > ~std::uint64_t{0} - total ? ~std::uint64_t{0} : total + more;
}

}  // namespace

Result<BundleCounts> check_bundle_counts(const fs::path& app_dir, const BundleLimits& limits,
                                         plist::ReadBudget* budget) {
  plist::ReadBudget own;
  plist::ReadBudget& memory = budget ? *budget : own;
  BundleCounts counts;
  std::size_t files = 0;
  std::size_t folders = 0;
  std::size_t macho = 1;  // the app's own executable
  std::size_t bundles = 1;
  std::size_t extensions = 0;
  // The app's seal, and the profile it seals.
  counts.seal_bytes = seal_frame_bytes() + most_seal_entry_bytes(kProfileName.size() - 1);
  std::string app_executable = ZV_TRY(named_executable(app_dir, memory));
  if (!app_executable.empty()) {
    const int fd = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return fail_file_io(std::error_code(errno, std::generic_category()),
                          "listing " + app_dir.string());
    auto size = executable_size(fd, app_dir, app_executable);
    ::close(fd);
    counts.executable_bytes = ZV_TRY(std::move(size));
  }
  std::uint64_t listing = 0;
  auto visit = [&](const WalkStep& step) -> Result<WalkOn> {
    const std::string& rel = step.rel;
    const std::size_t depth = step.depth;
    switch (step.what.kind) {
      case EntryKind::Deleted:
      case EntryKind::Other:
        return WalkOn{};
      case EntryKind::Folder: {
        if (++folders > limits.folders) return too_many(limits.folders, "folders");
        add_capped(listing, rel.size());
        // The app's "Extensions" are read for extensions, never signed as
        // nested bundles.
        if (step.bundle == 0 && rel.starts_with("Extensions/") &&
            rel.find('/', 11) == std::string::npos && holds_info_plist(step.folder_fd, step.name) &&
            ++extensions > limits.extensions)
          return too_many(limits.extensions, "extensions");
        return WalkOn{.enter = true};
      }
      case EntryKind::NestedBundle: {
        if (++folders > limits.folders) return too_many(limits.folders, "folders");
        add_capped(listing, rel.size());
        if (step.bundle == 0 && rel.starts_with("PlugIns/") && ++extensions > limits.extensions)
          return too_many(limits.extensions, "extensions");
        if (++bundles > limits.bundles) return too_many(limits.bundles, "bundles");
        if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
        const std::size_t level = depth + 1;
        if (level > limits.depth) return too_many(limits.depth, "levels of bundles inside bundles");
        const fs::path dir = app_dir / rel;
        std::string executable = ZV_TRY(named_executable(dir, memory));
        if (!executable.empty()) {
          const int fd = ::openat(step.folder_fd, std::string(step.name).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0)
            return fail_file_io(std::error_code(errno, std::generic_category()), "listing " + rel);
          auto size = executable_size(fd, dir, executable);
          ::close(fd);
          add_capped(counts.executable_bytes, ZV_TRY(std::move(size)));
        }
        // Its own seal; its profile there and in each seal above; its seal
        // in each seal above.
        const std::uint64_t escaped = plist::xml_text_size(rel);
        counts.seal_bytes += seal_frame_bytes() +
                             (level + 1) * most_seal_entry_bytes(escaped + kProfileName.size()) +
                             level * most_seal_entry_bytes(escaped + kSealName.size());
        return WalkOn{.enter = true, .executable = std::move(executable)};
      }
      case EntryKind::Executable:
        // Counted with its bundle (its bytes too); sealed by the bundles
        // above only.
        if (++files > limits.files) return too_many(limits.files, "files");
        add_capped(listing, rel.size());
        counts.seal_bytes += depth * most_seal_entry_bytes(plist::xml_text_size(rel));
        return WalkOn{};
      case EntryKind::Seal:
        // Written anew, and counted so with its bundle.
        if (++files > limits.files) return too_many(limits.files, "files");
        return WalkOn{};
      case EntryKind::Resource:
      case EntryKind::Unsealed:
        break;
    }
    if (++files > limits.files) return too_many(limits.files, "files");
    const std::uint64_t size = ZV_TRY(file_size_at(step.folder_fd, step.name, rel));
    add_capped(listing, rel.size());
    add_capped(listing, size);
    if (step.what.library) {
      if (++macho > limits.macho_files) return too_many(limits.macho_files, "Mach-O files");
      add_capped(counts.library_bytes, size);
    }
    // Listed in its bundle's seal and folded into each one above; a name no
    // list holds is written in none.
    if (step.what.kind == EntryKind::Resource && !rel.ends_with(".lproj/locversion.plist"))
      counts.seal_bytes += (depth + 1) * most_seal_entry_bytes(plist::xml_text_size(rel));
    return WalkOn{};
  };
  ZV_TRY(walk_bundle(app_dir, std::move(app_executable), {.budget = &memory}, visit));
  add_capped(listing, counts.executable_bytes);
  counts.listing_bytes = listing;
  // Each file is written again in every seal above it: a build of little
  // but names, nested deep, would make the seals many times what it holds.
  if (counts.seal_bytes > most_seal_bytes(listing))
    return refused(fmt::format(
        "the app's seals would come to {} bytes, more than {} times the {} bytes of its files "
        "and names, more than any real app's",
        counts.seal_bytes, kSealBytesPerListingByte, listing));
  return counts;
}

}  // namespace zovazizor::signing
