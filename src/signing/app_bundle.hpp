// An unpacked app as a tree of bundles (Info.plist, extensions, frameworks,
// libraries), its identifiers and the write-back of its Info.plist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signing {

// No app's Info.plist comes near this; a larger one is refused unread, the
// main bundle's and every nested one's alike.
inline constexpr std::uint64_t kInfoPlistLimit = 16u << 20;

struct Bundle {
  plist::Dict app_info;
  std::filesystem::path bundle_dir;
  std::vector<Bundle> app_extensions;
  std::vector<Bundle> frameworks;
};

// Failures are SideloadError::InvalidBundle chains over the I/O or parse error.
// Every Info.plist of the tree is held at once, so they share one budget: a
// nested bundle refused for want of it ends the reading (where any other
// unreadable nested bundle is left out).
Result<Bundle> read_bundle(const std::filesystem::path& dir);
Result<Bundle> read_bundle(const std::filesystem::path& dir, plist::ReadBudget& budget);

// A real folder (not a link) holding an Info.plist.
bool is_bundle_dir(const std::filesystem::path& path);
bool is_app_dir(const std::filesystem::path& path);

std::optional<std::string> bundle_name(const Bundle& bundle);
std::optional<std::string> bundle_identifier(const Bundle& bundle);

// The longest identifier a bundle may have: real ones are a few dozen
// bytes; the signer copies it into every slice's code directory.
inline constexpr std::size_t kBundleIdentifierLimit = 255;

// An identifier a real bundle could have: 1 to kBundleIdentifierLimit bytes
// of A-Z a-z 0-9 "." "-", and "_", which frameworks built by some
// toolchains carry.
bool is_bundle_identifier(std::string_view identifier);

// Every bundle of the tree (the app, its extensions and frameworks, nested
// ones too) whose CFBundleIdentifier is a text names one a real bundle
// could have; else a SideloadError::InvalidBundle chain naming the bundle.
// (A missing one is the signer's to refuse.)
Status check_bundle_identifiers(const Bundle& bundle);

// Also renames the background-task identifiers that contain the old one.
// The renamed texts are held beside the tree read, so they are charged to
// the budget the tree was read on; when it runs out the renaming stops
// with a SideloadError::InvalidBundle chain, the bundle part renamed (it is
// not to be written then).
Status set_bundle_identifier(Bundle& bundle, const std::string& identifier,
                             plist::ReadBudget& budget);
Status set_bundle_identifier(Bundle& bundle, const std::string& identifier);

// Binary property list, written to a temporary sibling and renamed over
// Info.plist, so a failure never leaves a torn file. The written document
// is charged to `budget`, as the copies made to rename are (past it, a
// SideloadError::InvalidBundle chain). A failing write is a
// CodeSignError::Io under the step's context.
Status write_info_plist(const Bundle& bundle, plist::ReadBudget& budget);
Status write_info_plist(const Bundle& bundle);

}  // namespace zovazizor::signing
