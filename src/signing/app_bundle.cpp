#include "signing/app_bundle.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "signin/sideload_error.hpp"
#include "signing/utf8.hpp"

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

std::unexpected<ErrorChain> invalid_over(std::string text, std::error_code ec, const fs::path& p) {
  return invalid_over(std::move(text), ErrorChain::of(IoError{ec, p.string(), true}));
}

// Listing order of the operating system; "." and ".." are never listed.
Result<std::vector<fs::path>> read_dir(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  if (ec) return std::unexpected(ErrorChain::of(IoError{ec, dir.string(), true}));
  return out;
}

void read_nested(const fs::path& folder, const char* context, std::vector<Bundle>& out,
                 Status& status) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  auto entries = read_dir(folder, ec);
  if (!entries) {
    status = invalid_over(context, std::move(entries).error());
    return;
  }
  for (const auto& e : *entries) {
    if (!is_bundle_dir(e)) continue;
    if (auto b = read_bundle(e)) out.push_back(std::move(*b));
  }
}

bool is_inside(const fs::path& p, const fs::path& base) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(p, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) break;
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

Result<Bundle> read_bundle(const fs::path& dir) {
  Bundle b;
  std::string text = dir.native();
  if (!text.empty() && is_valid_utf8(text) && (text.back() == '/' || text.back() == '\\')) {
    text.pop_back();
  }
  b.bundle_dir = fs::path(text);
  const fs::path info = b.bundle_dir / "Info.plist";
  std::error_code ec;
  if (!fs::exists(fs::status(info, ec)) || ec)
    return fail(invalid(fmt::format("No Info.plist here: {}", info.string())));
  auto bytes = read_file(info);
  if (!bytes) return invalid_over("Failed to read Info.plist", std::move(bytes).error());
  auto parsed = plist::parse(std::string_view(*bytes));
  if (!parsed) return invalid_over("Failed to parse Info.plist", std::move(parsed).error());
  if (!parsed->dict()) {
    return invalid_over("Failed to parse Info.plist",
                        ErrorChain::of(PlistError{"top level is not a dictionary"}));
  }
  b.app_info = std::move(*parsed->dict());
  Status nested;
  read_nested(b.bundle_dir / "PlugIns", "Failed to read PlugIns directory", b.app_extensions,
              nested);
  if (!nested) return std::unexpected(std::move(nested).error());
  read_nested(b.bundle_dir / "Frameworks", "Failed to read Frameworks directory", b.frameworks,
              nested);
  if (!nested) return std::unexpected(std::move(nested).error());
  ZV_TRY(list_dylibs(b.bundle_dir, b.bundle_dir, b.libraries));
  return b;
}

bool is_bundle_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  return fs::exists(fs::status(path / "Info.plist", ec)) && !ec;
}

bool is_app_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  // std::filesystem's extension(): a leading-dot-only name and ".." have none.
  return path.filename().extension() == ".app";
}

Status list_dylibs(const fs::path& dir, const fs::path& base, std::vector<std::string>& out) {
  const std::string context = fmt::format("Failed to read directory {}", dir.string());
  std::error_code ec;
  auto entries = read_dir(dir, ec);
  if (!entries) return invalid_over(context, std::move(entries).error());
  for (const auto& x : *entries) {
    const fs::file_status st = fs::status(x, ec);
    if (ec) return invalid_over("Failed to get file type", ec, x);
    const bool link = fs::is_symlink(fs::symlink_status(x, ec));
    if (link && !is_inside(x, base)) continue;
    if (fs::is_regular_file(st) ||
        (!fs::is_directory(st) && !fs::is_symlink(st) && fs::exists(st))) {
      const std::string name = x.filename().native();
      if (name.empty() || !is_valid_utf8(name) || !name.ends_with(".dylib")) continue;
      auto b = base.begin();
      auto p = x.begin();
      bool prefix = true;
      for (; b != base.end(); ++b, ++p) {
        if (b->empty()) break;
        if (p == x.end() || *b != *p) {
          prefix = false;
          break;
        }
      }
      if (!prefix) continue;
      fs::path rest;
      for (; p != x.end(); ++p) rest /= *p;
      if (!is_valid_utf8(rest.native())) continue;
      out.push_back(rest.native());
    } else if (fs::is_directory(st) && !link) {
      ZV_TRY(list_dylibs(x, base, out));
    }
  }
  return {};
}

std::optional<std::string> bundle_name(const Bundle& bundle) {
  if (const auto* s = bundle.app_info.get_string("CFBundleName")) return *s;
  return std::nullopt;
}

std::optional<std::string> bundle_identifier(const Bundle& bundle) {
  if (const auto* s = bundle.app_info.get_string("CFBundleIdentifier")) return *s;
  return std::nullopt;
}

void set_bundle_identifier(Bundle& bundle, const std::string& identifier) {
  const auto old = bundle_identifier(bundle);
  plist::Value* tasks = bundle.app_info.find("BGTaskSchedulerPermittedIdentifiers");
  if (old && tasks && tasks->array()) {
    for (auto& v : *tasks->array()) {
      const std::string* s = v.string();
      if (!s || s->find(*old) == std::string::npos) continue;
      std::string replaced;
      if (old->empty()) {
        // Every position matches an empty pattern once: before each character
        // and at the end.
        for (char c : *s) {
          replaced += identifier;
          replaced += c;
        }
        replaced += identifier;
      } else {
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
  bundle.app_info.set("CFBundleIdentifier", plist::Value(identifier));
}

Status write_info_plist(const Bundle& bundle) {
  const fs::path target = bundle.bundle_dir / "Info.plist";
  const fs::path tmp = bundle.bundle_dir / ".Info.plist.tmp";
  const auto bytes = plist::to_binary(plist::Value(bundle.app_info));
  std::error_code ec;
  // A planted link at the temporary name must not be written through.
  fs::remove(tmp, ec);
  auto saved = save_file_atomically(
      target, tmp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!saved) {
    fs::remove(tmp, ec);
    return invalid_over("Failed to write Info.plist", std::move(saved).error());
  }
  // The saver makes owner-only files; a bundle's files are world-readable.
  fs::permissions(target,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  return {};
}

}  // namespace zovazizor::signing
