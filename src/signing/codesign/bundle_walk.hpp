// What the signer makes of each entry of a bundle, and the one walk that
// lists a bundle's folders for everyone who must know it: the count walk
// that sizes the signing before it starts, and the seal's scan. Both read
// the same rule, so neither can count what the other leaves out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signing {

enum class EntryKind : std::uint8_t {
  // "SC_Info" at a bundle's top, whatever it is: removed before anything
  // is signed, so neither signed, sealed nor sent.
  Deleted,
  // A real folder of the bundle: listed with it.
  Folder,
  // A real folder directly in the bundle's "Frameworks" or "PlugIns" that
  // holds an "Info.plist": signed as a bundle of its own, whose files its
  // seal lists and every seal above folds in.
  NestedBundle,
  // The regular file the bundle's Info.plist names: signed once, as the
  // executable; sealed by the bundles above only.
  Executable,
  // The bundle's "_CodeSignature/CodeResources": written anew when the
  // bundle is signed, sealed by the bundles above only.
  Seal,
  // A regular file the bundle's seal lists (and each seal above).
  Resource,
  // A regular file sent but sealed nowhere: below a folder of "Frameworks"
  // or "PlugIns" that is no bundle, or below a top-level name that begins
  // with "SC_Info".
  Unsealed,
  // A link, pipe, socket or device: neither followed, signed, sealed nor
  // sent.
  Other,
};

enum class EntryType : std::uint8_t { File, Folder, Other };

struct EntryClass {
  EntryKind kind = EntryKind::Other;
  // A Resource or Unsealed file the signer signs as a library.
  bool library = false;
};

// Whether the signer signs a bundle's file by this name as a library (the
// bundle's executable aside, which is signed once as the executable).
constexpr bool is_library_name(std::string_view name) {
  return name.size() > 6 && name.ends_with(".dylib");
}

// The rule. `rel` is the entry's path below its own bundle, parts joined by
// "/"; `executable` what the bundle's Info.plist names ("" when unknown);
// `holds_info_plist` is asked only of a folder that may be a nested bundle.
EntryClass classify_bundle_entry(std::string_view rel, EntryType type, std::string_view executable,
                                 const std::function<bool()>& holds_info_plist);

// One entry as the walk meets it.
struct WalkStep {
  // Below the walk's root; a file's text may be taken by the visitor.
  std::string& rel;
  std::string_view name;
  EntryClass what;
  // The bundle the entry belongs to, counted from the walk's root (0), and
  // how many bundles lie above it.
  std::size_t bundle = 0;
  std::size_t depth = 0;
  // The listing's folder, open, for a closer look at the entry.
  int folder_fd = -1;
};

// What the walk does after a folder or a nested bundle: enter it or not; a
// nested bundle entered is walked under its own rule, with the executable
// its Info.plist names.
struct WalkOn {
  bool enter = false;
  std::string executable;
};

using WalkVisitor = std::function<Result<WalkOn>(const WalkStep&)>;

struct WalkControl {
  std::stop_token stop;
  // The folders waiting to be listed are held as text, charged here; past
  // it the walk is refused as a build no real app is (absent, the walk's
  // own budget).
  plist::ReadBudget* budget = nullptr;
};

// Lists the bundle at `root` (whose executable is `executable`) folder by
// folder without following a link, handing each entry, classified, to
// `visit`. Fails with CodeSignError::Io naming a folder that cannot be
// listed, CodeSignError::CutShort at the next folder once `stop` is asked.
Status walk_bundle(const std::filesystem::path& root, std::string executable,
                   const WalkControl& control, const WalkVisitor& visit);

// Whether the folder `name` of the listing open as `folder_fd` holds an
// "Info.plist" (of any kind): what makes a folder of "Frameworks" or
// "PlugIns" a bundle.
bool holds_info_plist(int folder_fd, std::string_view name);

}  // namespace zovazizor::signing
