#include "signing/app_bundle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/errors.hpp"
#include "base/unicode_text.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing {
namespace fs = std::filesystem;
using signin::SideloadError;

namespace {

ErrorChain invalid(std::string text) {
  return ErrorChain::of(SideloadError::invalid_bundle(std::move(text)));
}

std::unexpected<ErrorChain> invalid_over(std::string text, ErrorChain cause) {
  return fail(std::move(cause).wrap(SideloadError::invalid_bundle(std::move(text))));
}

void read_nested(const fs::path& folder, const char* context, plist::ReadBudget& budget,
                 std::vector<Bundle>& out, Status& status) {
  // A linked "PlugIns" or "Frameworks" holds no bundles of this one.
  const auto meta = vfs_symlink_metadata(folder);
  if (!meta || meta->is_symlink) return;
  auto entries = vfs_read_dir(folder);
  if (!entries) {
    status = invalid_over(context, std::move(entries).error());
    return;
  }
  for (const auto& name : *entries) {
    const fs::path e = folder / name;
    if (!is_bundle_dir(e)) continue;
    auto b = read_bundle(e, budget);
    if (b) {
      out.push_back(std::move(*b));
    } else if (budget.ran_out()) {
      // Leaving it out would sign the rest of a build made to exhaust us.
      status = std::unexpected(std::move(b).error());
      return;
    }
  }
}

}  // namespace

Result<Bundle> read_bundle(const fs::path& dir) {
  plist::ReadBudget budget;
  return read_bundle(dir, budget);
}

Result<Bundle> read_bundle(const fs::path& dir, plist::ReadBudget& budget) {
  Bundle b;
  std::string text = dir.native();
  if (!text.empty() && text::is_valid_utf8(text) && (text.back() == '/' || text.back() == '\\')) {
    text.pop_back();
  }
  b.bundle_dir = fs::path(text);
  const fs::path info = b.bundle_dir / "Info.plist";
  const auto meta = vfs_metadata(info);
  if (!meta) return fail(invalid(fmt::format("No Info.plist here: {}", info.string())));
  const std::string reading = "reading " + info.string();
  auto input = plist::read_paid(
      reading, meta->len, kInfoPlistLimit, budget,
      [&](const ReadBound& bound) -> Result<std::string> {
        auto file = ZV_TRY(vfs_open_file(info, VfsOpenOptions::read_only()));
        return read_bounded<std::string>(
            [&](std::span<std::uint8_t> data) { return file->read(data); }, bound, reading);
      });
  if (!input) {
    const bool refused = input.error().find<PlistError>() != nullptr;
    return invalid_over(refused ? "Failed to parse Info.plist" : "Failed to read Info.plist",
                        std::move(input).error());
  }
  // The app's own file: read as leniently as the apps in the wild need.
  auto parsed = plist::parse(std::string_view(input->bytes), plist::RepeatedKeys::KeepLast, budget,
                             input->paid);
  if (!parsed) return invalid_over("Failed to parse Info.plist", std::move(parsed).error());
  if (!parsed->dict()) {
    return invalid_over("Failed to parse Info.plist",
                        ErrorChain::of(PlistError{"top level is not a dictionary"}));
  }
  b.app_info = std::move(*parsed->dict());
  Status nested;
  read_nested(b.bundle_dir / "PlugIns", "Failed to read PlugIns directory", budget,
              b.app_extensions, nested);
  if (!nested) return std::unexpected(std::move(nested).error());
  read_nested(b.bundle_dir / "Frameworks", "Failed to read Frameworks directory", budget,
              b.frameworks, nested);
  if (!nested) return std::unexpected(std::move(nested).error());
  return b;
}

bool is_bundle_dir(const fs::path& path) {
  // A real folder only: a folder link may lead to the bundle itself or above
  // it, and reading through it walks the tree again, without end.
  const auto m = vfs_symlink_metadata(path);
  if (!m || !m->is_dir) return false;
  return vfs_metadata(path / "Info.plist").has_value();
}

bool is_app_dir(const fs::path& path) {
  const auto m = vfs_metadata(path);
  if (!m || !m->is_dir) return false;
  // std::filesystem's extension(): a leading-dot-only name and ".." have none.
  return path.filename().extension() == ".app";
}

std::optional<std::string> bundle_name(const Bundle& bundle) {
  if (const auto* s = bundle.app_info.get_string("CFBundleName")) return *s;
  return std::nullopt;
}

std::optional<std::string> bundle_identifier(const Bundle& bundle) {
  if (const auto* s = bundle.app_info.get_string("CFBundleIdentifier")) return *s;
  return std::nullopt;
}

bool is_bundle_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kBundleIdentifierLimit) return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

Status check_bundle_identifiers(const Bundle& bundle) {
  if (const std::string* id = bundle.app_info.get_string("CFBundleIdentifier");
      id && !is_bundle_identifier(*id)) {
    // Named by its folder and its length: the text itself may be megabytes
    // of anything.
    return fail(invalid(fmt::format(
        "the bundle {} names an identifier no real bundle has ({} bytes)",
        text::replace_invalid_utf8(bundle.bundle_dir.filename().native()), id->size())));
  }
  for (const auto* nested : {&bundle.app_extensions, &bundle.frameworks})
    for (const Bundle& b : *nested) ZV_TRY(check_bundle_identifiers(b));
  return {};
}

Status set_bundle_identifier(Bundle& bundle, const std::string& identifier,
                             plist::ReadBudget& budget) {
  const auto old = bundle_identifier(bundle);
  const auto too_large = [] {
    return invalid_over("Failed to rename the background task identifiers",
                        ErrorChain::of(PlistError{"property list too large to rename"}));
  };
  plist::Value* tasks = bundle.app_info.find("BGTaskSchedulerPermittedIdentifiers");
  if (old && tasks && tasks->array()) {
    for (auto& v : *tasks->array()) {
      const std::string* s = v.string();
      if (!s || s->find(*old) == std::string::npos) continue;
      std::string replaced;
      if (old->empty()) {
        // Every position between characters matches an empty pattern once:
        // before each character and at the end. Characters, not bytes, so a
        // letter of several UTF-8 bytes stays whole.
        const auto chars = text::split_chars(*s);
        if (!budget.take(s->size() + (chars.size() + 1) * identifier.size())) return too_large();
        for (std::string_view c : chars) {
          replaced += identifier;
          replaced += c;
        }
        replaced += identifier;
      } else {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = s->find(*old, at)) != std::string::npos; at += old->size())
          ++count;
        // The copy is held with the tree (a text may be named many times
        // in a binary list, and each naming is renamed on its own).
        if (!budget.take(s->size() - count * old->size() + count * identifier.size()))
          return too_large();
        std::size_t from = 0;
        for (std::size_t at; (at = s->find(*old, from)) != std::string::npos;
             from = at + old->size()) {
          replaced.append(*s, from, at - from);
          replaced += identifier;
        }
        replaced.append(*s, from);
      }
      v = plist::Value(std::move(replaced));
    }
  }
  if (!budget.take(identifier.size())) return too_large();
  bundle.app_info.set("CFBundleIdentifier", plist::Value(identifier));
  return {};
}

Status set_bundle_identifier(Bundle& bundle, const std::string& identifier) {
  plist::ReadBudget budget;
  return set_bundle_identifier(bundle, identifier, budget);
}

Status write_info_plist(const Bundle& bundle) {
  plist::ReadBudget budget;
  return write_info_plist(bundle, budget);
}

Status write_info_plist(const Bundle& bundle, plist::ReadBudget& budget) {
  const fs::path target = bundle.bundle_dir / "Info.plist";
  const fs::path tmp = bundle.bundle_dir / ".Info.plist.tmp";
  auto bytes = plist::to_binary(bundle.app_info, budget);
  if (!bytes) return invalid_over("Failed to create Info.plist writer", std::move(bytes).error());
  // Written whole to a fresh sibling and renamed over the old file, so a
  // failure never leaves a torn Info.plist. A leftover (or a link planted at
  // the temporary name) is removed first and never written through.
  (void)vfs_remove_file(tmp);
  // A failing write is the disk's, as the signer's own file failures are:
  // "try again", not "build it again". What the file system answers about
  // the build's own names (a path too long, a folder of the build at the
  // temporary's name) is told apart by its code (refuses_the_build).
  auto step = [&](Status s, const fs::path& path, const char* context) -> Status {
    if (s) return s;
    (void)vfs_remove_file(tmp);
    const IoError* io = s.error().find<IoError>();
    if (!io) return fail(std::move(s).error().context(context));
    return fail(to_chain(CodeSignError{CodeSignError::Io{path, io->code}}).context(context));
  };
  auto file = vfs_open_file(tmp, VfsOpenOptions{.write = true, .create_new = true});
  if (!file) return step(fail(std::move(file).error()), tmp, "Failed to write Info.plist");
  auto written = (*file)->write(*bytes);
  if (written) written = (*file)->flush();
  ZV_TRY(step(std::move(written), tmp, "Failed to create Info.plist writer"));
  ZV_TRY(step((*file)->sync(), tmp, "Failed to sync Info.plist"));
  // A bundle's files are world-readable.
  ZV_TRY(step((*file)->set_permissions(fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read),
              tmp, "Failed to write Info.plist"));
  file->reset();
  return step(vfs_rename(tmp, target), target, "Failed to write Info.plist");
}

}  // namespace zovazizor::signing
