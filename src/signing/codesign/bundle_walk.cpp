#include "signing/codesign/bundle_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"

namespace zovazizor::signing {
namespace bundle_walk {

// A folder still to list, named as text below the walk's root ("" for the
// root): a path kept as parsed parts costs kilobytes at depth, and a chain
// of folders with many beside its end keeps all of those waiting.
struct PendingFolder {
  std::string rel;
  std::size_t bundle = 0;
};

// Each bundle the walk entered: where its own paths start in the walk's
// text, the executable it names, and how many bundles lie above it.
struct WalkedBundle {
  std::size_t prefix = 0;
  std::string executable;
  std::size_t depth = 0;
};

// What a waiting folder holds beside its text: the entry and the heap block
// its text takes.
constexpr std::uint64_t kHeldPerPendingFolder = 80;

std::unexpected<ErrorChain> waiting_folders_too_large() {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      "the app's folders take more memory to list than any real app's")));
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Below "Frameworks/" or "PlugIns/" and in a folder of it: the signer
// neither seals it nor, unless it is a bundle, signs it as one.
bool below_nesting_folder(std::string_view rel) {
  for (std::string_view prefix : {"Frameworks/", "PlugIns/"})
    if (rel.starts_with(prefix) && rel.substr(prefix.size()).find('/') != std::string_view::npos)
      return true;
  return false;
}

bool directly_in_nesting_folder(std::string_view rel) {
  for (std::string_view prefix : {"Frameworks/", "PlugIns/"})
    if (rel.size() > prefix.size() && rel.starts_with(prefix) &&
        rel.substr(prefix.size()).find('/') == std::string_view::npos)
      return true;
  return false;
}

}  // namespace bundle_walk

EntryClass classify_bundle_entry(std::string_view rel, EntryType type, std::string_view executable,
                                 const std::function<bool()>& holds_info_plist) {
  // The signer removes it, whatever it is, before anything is read.
  if (rel == "SC_Info") return {EntryKind::Deleted};
  if (type == EntryType::Other) return {EntryKind::Other};
  if (type == EntryType::Folder) {
    if (bundle_walk::directly_in_nesting_folder(rel) && holds_info_plist && holds_info_plist())
      return {EntryKind::NestedBundle};
    return {EntryKind::Folder};
  }
  // Before the libraries: an executable named like one is signed once, as
  // the executable, never also in place as a library beside it.
  if (!executable.empty() && rel == executable) return {EntryKind::Executable};
  if (rel == "_CodeSignature/CodeResources") return {EntryKind::Seal};
  const std::size_t slash = rel.rfind('/');
  const bool library =
      is_library_name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (rel.starts_with("SC_Info") || bundle_walk::below_nesting_folder(rel))
    return {EntryKind::Unsealed, library};
  return {EntryKind::Resource, library};
}

bool holds_info_plist(int folder_fd, std::string_view name) {
  struct stat info {};
  const std::string info_plist = std::string(name) + "/Info.plist";
  return ::fstatat(folder_fd, info_plist.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Status walk_bundle(const std::filesystem::path& root, std::string executable,
                   const WalkControl& control, const WalkVisitor& visit) {
  plist::ReadBudget own;
  plist::ReadBudget::Hold held = (control.budget ? *control.budget : own).hold(0);
  std::vector<bundle_walk::WalkedBundle> bundles{{0, std::move(executable), 0}};
  const std::string root_text = root.native();
  std::vector<bundle_walk::PendingFolder> stack{{std::string(), 0}};
  while (!stack.empty()) {
    if (control.stop.stop_requested()) return sign_fail(CodeSignError::CutShort{});
    const bundle_walk::PendingFolder dir = std::move(stack.back());
    stack.pop_back();
    held.resize(held.amount() -
                std::min(held.amount(), dir.rel.size() + bundle_walk::kHeldPerPendingFolder));
    const std::string dir_path = dir.rel.empty() ? root_text : root_text + "/" + dir.rel;
    // A folder swapped for a link since it was listed is not followed (the
    // root itself is taken as named).
    const int fd = ::open(dir_path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return io_fail(dir_path, bundle_walk::last_error());
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const auto ec = bundle_walk::last_error();
      ::close(fd);
      return io_fail(dir_path, ec);
    }
    const auto closing = std::unique_ptr<DIR, int (*)(DIR*)>(listing, ::closedir);
    const int folder_fd = ::dirfd(listing);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (!e) {
        if (errno != 0) return io_fail(dir_path, bundle_walk::last_error());
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return io_fail(dir_path, bundle_walk::last_error());
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const EntryType entry_type = type == DT_DIR   ? EntryType::Folder
                                   : type == DT_REG ? EntryType::File
                                                    : EntryType::Other;
      std::string rel = dir.rel.empty() ? std::string(name) : dir.rel + "/" + std::string(name);
      const bundle_walk::WalkedBundle& bundle = bundles[dir.bundle];
      const EntryClass what = classify_bundle_entry(
          std::string_view(rel).substr(bundle.prefix), entry_type, bundle.executable,
          [&] { return holds_info_plist(folder_fd, name); });
      const std::size_t depth = bundle.depth;
      WalkOn on = ZV_TRY(visit(WalkStep{rel, name, what, dir.bundle, depth, folder_fd}));
      if (!on.enter) continue;
      if (what.kind != EntryKind::Folder && what.kind != EntryKind::NestedBundle) continue;
      if (!held.grow(rel.size() + bundle_walk::kHeldPerPendingFolder))
        return bundle_walk::waiting_folders_too_large();
      std::size_t in = dir.bundle;
      if (what.kind == EntryKind::NestedBundle) {
        in = bundles.size();
        bundles.push_back({rel.size() + 1, std::move(on.executable), depth + 1});
      }
      stack.push_back({std::move(rel), in});
    }
  }
  return {};
}

}  // namespace zovazizor::signing
