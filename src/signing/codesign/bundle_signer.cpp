#include "signing/codesign/bundle_signer.hpp"

#include <fcntl.h>
#include <tbb/parallel_invoke.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/plist_text_size.hpp"
#include "base/unicode_text.hpp"
#include "signin/sideload_error.hpp"
#include "signing/app_bundle.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "signing/codesign/parallel.hpp"

namespace zovazizor::signing {
namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<std::uint8_t>;

// Temporary sibling, then rename: a link planted at `target` is replaced, not
// written through, and a failure leaves the old file whole. No fsync: the
// tree being signed is the run's own scratch copy, as for the Mach-O files.
Status write_whole(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path tmp = target.parent_path() / ("." + target.filename().native() + ".tmp");
  std::error_code ec;
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(target, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code err(errno, std::generic_category());
      ::close(fd);
      fs::remove(tmp, ec);
      return io_fail(target, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::error_code err(errno, std::generic_category());
    fs::remove(tmp, ec);
    return io_fail(target, err);
  }
  return {};
}

Result<std::string> info_string(const plist::Dict& info, const char* key) {
  if (const std::string* s = info.get_string(key)) return *s;
  return sign_fail(CodeSignError::MissingInfoString{key});
}

// CFBundleExecutable comes from the app: it must name a file directly in the
// bundle, never a path that climbs out of it or into a subfolder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string> executable_name(const plist::Dict& info, const fs::path& info_path) {
  std::string name = ZV_TRY(info_string(info, "CFBundleExecutable"));
  if (!is_plain_file_name(name)) {
    return sign_fail(
        CodeSignError::MachO{info_path, "CFBundleExecutable is not a file name inside the bundle"});
  }
  return name;
}

Status refuse_symlink(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    return sign_fail(CodeSignError::MachO{p, "refusing to write through a symbolic link"});
  }
  return {};
}

Result<std::vector<fs::path>> find_nested(const fs::path& root) {
  std::vector<fs::path> nested;
  for (const char* name : {"Frameworks", "PlugIns"}) {
    const fs::path folder = root / name;
    std::error_code ec;
    const auto st = fs::symlink_status(folder, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return io_fail(folder, ec);
    // A linked folder could lead anywhere; its bundles are not this app's.
    if (fs::is_symlink(st)) continue;
    // Anything else by that name must be a folder to list; a file there is a
    // damaged bundle, not one without nested bundles.
    if (!fs::is_directory(st))
      return io_fail(folder, std::make_error_code(std::errc::not_a_directory));
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto est = it->symlink_status(ec);
      if (ec) break;
      // The rule the scan and the count walk read decides what is a bundle.
      const EntryType type = fs::is_directory(est)      ? EntryType::Folder
                             : fs::is_regular_file(est) ? EntryType::File
                                                        : EntryType::Other;
      const std::string rel = std::string(name) + "/" + it->path().filename().native();
      const auto holds = [&] {
        std::error_code iec;
        return fs::exists(fs::symlink_status(it->path() / "Info.plist", iec));
      };
      if (classify_bundle_entry(rel, type, "", holds).kind == EntryKind::NestedBundle)
        nested.push_back(it->path());
    }
    if (ec) return io_fail(folder, ec);
  }
  std::sort(nested.begin(), nested.end(), path_less);
  return nested;
}

MachoSignRequest library_request(const fs::path& lib, const SignOptions& options,
                                 std::stop_token stop) {
  MachoSignRequest r;
  r.stop = std::move(stop);
  r.identifier = lib.filename().native();
  r.team_id = options.team_id;
  r.signer = options.signer;
  r.reservation = options.reservation;
  r.overwrite_in_place = options.scratch_copy;
  r.growth = options.growth.get();
  return r;
}

// One pass over the bundle's own files: a loose library is signed and, when it
// is also a resource, hashed in the same task, from its signed bytes while
// they are still cached; no resource waits for every library to be signed.
// The entries come back in the order of `files.resources`.
Result<std::vector<ResourceEntry>> sign_libraries_and_hash(const fs::path& root,
                                                           const BundleFiles& files,
                                                           const SignOptions& options,
                                                           const std::stop_token& stop) {
  struct Item {
    const std::string* path;
    bool library;
    bool resource;
  };
  // Both lists are sorted by relative_path_less: merge them, a path in both
  // once.
  std::vector<Item> items;
  items.reserve(files.resources.size() + files.libraries.size());
  auto r = files.resources.begin();
  auto l = files.libraries.begin();
  while (r != files.resources.end() || l != files.libraries.end()) {
    if (l == files.libraries.end() || (r != files.resources.end() && relative_path_less(*r, *l))) {
      items.push_back({&*r++, false, true});
    } else if (r == files.resources.end() || relative_path_less(*l, *r)) {
      items.push_back({&*l++, true, false});
    } else {
      items.push_back({&*r++, true, true});
      ++l;
    }
  }
  auto done = ZV_TRY(parallel_map<std::optional<ResourceEntry>>(
      items.size(), [&](std::size_t i) -> Result<std::optional<ResourceEntry>> {
        const Item& item = items[i];
        if (stop.stop_requested()) return sign_fail(CodeSignError::CutShort{});
        if (item.library) {
          const fs::path lib = root / *item.path;
          if (lib.filename().empty() || !text::is_valid_utf8(lib.filename().native())) {
            return sign_fail(CodeSignError::InvalidBundlePath{lib});
          }
          ZV_TRY(sign_macho(lib, library_request(lib, options, stop)));
        }
        if (!item.resource) return std::optional<ResourceEntry>{};
        return std::optional<ResourceEntry>{ZV_TRY(hash_bundle_file(root, *item.path))};
      }));
  std::vector<ResourceEntry> out;
  out.reserve(files.resources.size());
  for (auto& e : done) {
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

Result<ResourceSeal> sign_bundle_until(const SigningBundle& bundle, const SignOptions& options,
                                       bool is_main, const std::stop_token& stop);

}  // namespace

Result<SigningBundle> read_info_plist(const fs::path& dir) {
  plist::ReadBudget budget;
  return read_info_plist(dir, budget);
}

Result<SigningBundle> read_info_plist(const fs::path& dir, plist::ReadBudget& budget) {
  const fs::path info = dir / "Info.plist";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(info, ec))) {
    return sign_fail(CodeSignError::MissingInfoPlist{info});
  }
  const auto size = fs::file_size(info, ec);
  // On the budget the other bundles' readings share, side by side.
  auto input =
      plist::read_paid_file(info, ec ? std::nullopt : std::optional(size), kInfoPlistLimit, budget);
  if (!input) {
    if (input.error().find<PlistError>())
      return sign_fail(CodeSignError::Plist{std::move(input).error()});
    const IoError* io = input.error().find<IoError>();
    return io_fail(info, io ? io->code : std::make_error_code(std::errc::io_error));
  }
  // The app's own file: read as leniently as the apps in the wild need.
  auto parsed = plist::parse(std::string_view(input->bytes), plist::RepeatedKeys::KeepLast, budget,
                             input->paid);
  if (!parsed) return sign_fail(CodeSignError::Plist{std::move(parsed).error()});
  if (!parsed->dict()) {
    return sign_fail(CodeSignError::MachO{info, "Info.plist is not a dictionary"});
  }
  return SigningBundle{dir, std::move(*parsed->dict())};
}

Result<ResourceSeal> sign_bundle(const SigningBundle& bundle, const SignOptions& options,
                                 bool is_main) {
  return sign_bundle_until(bundle, options, is_main, options.stop);
}

namespace {

// A nested bundle's own seal as its parent's seal names it.
constexpr std::string_view kSealPath = "_CodeSignature/CodeResources";

std::unexpected<ErrorChain> seal_too_big() {
  return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
      "the app's seal takes more memory to make than any real app's")));
}

Result<ResourceSeal> sign_bundle_until(const SigningBundle& bundle, const SignOptions& options,
                                       bool is_main, const std::stop_token& outer) {
  if (outer.stop_requested()) return sign_fail(CodeSignError::CutShort{});
  // This bundle's work stops when the step does, and when one of its nested
  // bundles failed: its other parts then have nothing left to be for.
  std::stop_source failed;
  const std::stop_callback pass_on(outer, [&failed] { failed.request_stop(); });
  const std::stop_token stop = failed.get_token();
  const fs::path& root = bundle.path;
  std::error_code ec;

  const fs::path sc_info = root / "SC_Info";
  if (fs::exists(fs::symlink_status(sc_info, ec))) {
    fs::remove_all(sc_info, ec);
    if (ec) return io_fail(sc_info, ec);
  }

  const std::string identifier = ZV_TRY(info_string(bundle.info, "CFBundleIdentifier"));
  // Copied into every slice's code directory: a bundle that names megabytes
  // as its identifier is refused before anything of it is written.
  if (!is_bundle_identifier(identifier))
    return sign_fail(
        CodeSignError::MachO{root / "Info.plist", "CFBundleIdentifier is not a bundle identifier"});
  const std::string executable = ZV_TRY(executable_name(bundle.info, root / "Info.plist"));

  const std::vector<fs::path> nested = ZV_TRY(find_nested(root));

  const fs::path sig_dir = root / "_CodeSignature";
  ZV_TRY(refuse_symlink(sig_dir));
  fs::create_directories(sig_dir, ec);
  if (ec) return io_fail(sig_dir, ec);
  const fs::path code_resources_path = sig_dir / "CodeResources";
  if (fs::exists(fs::symlink_status(code_resources_path, ec))) {
    fs::remove(code_resources_path, ec);
    if (ec) return io_fail(code_resources_path, ec);
  }

  plist::ReadBudget own_budget;
  auto info_bytes =
      plist::to_binary(bundle.info, options.plist_budget ? *options.plist_budget : own_budget);
  if (!info_bytes) return sign_fail(CodeSignError::Plist{std::move(info_bytes).error()});
  ZV_TRY(write_whole(root / "Info.plist", *info_bytes));

  const Bytes* profile = nullptr;
  if (auto it = options.profiles_by_id.find(identifier); it != options.profiles_by_id.end()) {
    profile = &it->second;
  } else if (is_main && options.main_profile) {
    profile = &*options.main_profile;
  }
  if (profile) {
    const fs::path profile_path = root / "embedded.mobileprovision";
    ZV_TRY(charge_growth(options.growth.get(), profile_path, profile->size()));
    ZV_TRY(write_whole(profile_path, *profile));
  }

  MachoSignRequest request;
  request.identifier = identifier;
  request.team_id = options.team_id;
  if (auto it = options.entitlements_by_id.find(identifier);
      it != options.entitlements_by_id.end()) {
    request.entitlements = it->second;
  } else if (is_main) {
    request.entitlements = options.main_entitlements;
  }
  request.info_plist = *info_bytes;
  request.signer = options.signer;
  request.reservation = options.reservation;
  request.overwrite_in_place = options.scratch_copy;
  request.stop = stop;
  request.growth = options.growth.get();
  const fs::path exe_path = root / executable;
  ZV_TRY(refuse_symlink(exe_path));

  // The executable's code pages are hashed alongside the nested bundles and
  // this bundle's own files; only its CodeResources slot waits for the seal.
  Result<std::vector<NestedBundleResult>> nested_results = std::vector<NestedBundleResult>{};
  Result<std::vector<ResourceEntry>> hashed = std::vector<ResourceEntry>{};
  std::uint64_t seal_charged = 0;
  plist::ReadBudget& memory = options.plist_budget ? *options.plist_budget : own_budget;
  // This bundle's own part of the seal, held from the scan until the whole
  // seal is charged.
  plist::ReadBudget::Hold own_part;
  std::optional<Result<MachoSigning>> main_signing;
  tbb::parallel_invoke(
      [&] {
        nested_results = parallel_map<NestedBundleResult>(
            nested.size(), [&](std::size_t i) -> Result<NestedBundleResult> {
              const fs::path& n = nested[i];
              SigningBundle child =
                  ZV_TRY(options.plist_budget ? read_info_plist(n, *options.plist_budget)
                                              : read_info_plist(n));
              ResourceSeal seal = ZV_TRY(sign_bundle_until(child, options, false, stop));
              std::string rel = ZV_TRY(relative_bundle_path(root, n));
              std::string exe = ZV_TRY(executable_name(child.info, n / "Info.plist"));
              return NestedBundleResult{n, std::move(rel), std::move(exe), std::move(seal)};
            });
        if (!nested_results) failed.request_stop();
      },
      [&] {
        // The scan never enters a nested bundle, so nothing here touches a
        // file the nested signing writes.
        auto files = scan_bundle_files(root, executable, nested, stop, options.plist_budget.get());
        if (!files) {
          hashed = std::unexpected(std::move(files).error());
          return;
        }
        // The seal's least size is charged before a file is hashed: a seal
        // past the account is refused before it is built, not once written.
        seal_charged = least_seal_bytes(*files);
        if (auto charged = charge_growth(options.growth.get(), code_resources_path, seal_charged);
            !charged) {
          hashed = std::unexpected(std::move(charged).error());
          return;
        }
        // So is the memory its own files' part of the seal takes, at the
        // larger of its phases beside the lists: a seal the build's memory
        // cannot make is refused before the work.
        own_part = memory.hold(own_seal_memory_bytes(*files, files->held.amount()));
        if (!own_part) {
          hashed = seal_too_big();
          return;
        }
        hashed = sign_libraries_and_hash(root, *files, options, stop);
      },
      [&] { main_signing.emplace(MachoSigning::prepare(exe_path, request)); });
  if (!nested_results) return std::unexpected(std::move(nested_results).error());
  if (!hashed) return std::unexpected(std::move(hashed).error());

  // What the seal holds is charged before it is gathered, at the larger of
  // its phases (gathered, rendered): a build of more names than the build's
  // memory holds is refused as no real app, never run out of memory. The
  // nested seals' entries are taken over, their holds with them.
  ResourceSeal seal;
  seal.held = std::move(own_part);
  std::uint64_t entry_count = hashed->size();
  std::uint64_t entry_bytes = 0;
  std::uint64_t document_most = most_seal_document_bytes(*hashed);
  for (const auto& e : *hashed) entry_bytes += entry_memory_bytes(e.path.size());
  for (const auto& n : *nested_results) {
    const std::uint64_t prefix = n.relative_path.size() + 1;
    const std::uint64_t escaped_prefix = plist::xml_text_size(n.relative_path) + 1;
    entry_count += n.seal.entries.size() + 2;
    for (const auto& e : n.seal.entries) {
      entry_bytes += entry_memory_bytes(prefix + e.path.size());
      document_most += most_seal_entry_bytes(escaped_prefix + plist::xml_text_size(e.path));
    }
    for (const std::string_view own : {std::string_view(n.executable), kSealPath}) {
      entry_bytes += entry_memory_bytes(prefix + own.size());
      document_most += most_seal_entry_bytes(escaped_prefix + plist::xml_text_size(own));
    }
  }
  for (auto& n : *nested_results) seal.held.absorb(std::move(n.seal.held));
  if (!hold_seal_memory(seal, memory, seal_memory_bytes(entry_count, entry_bytes, document_most)))
    return seal_too_big();
  seal.entries.reserve(entry_count);
  for (auto& n : *nested_results)
    ZV_TRY(fold_nested_bundle(seal.entries, seal.held, root, std::move(n)));
  std::exchange(*nested_results, {});
  for (auto& e : *hashed) seal.entries.push_back(std::move(e));
  std::exchange(*hashed, {});

  // The document's memory is in the seal's hold.
  Bytes code_resources =
      ZV_TRY(render_code_resources(std::span<const ResourceEntry>(seal.entries), nullptr));
  if (stop.stop_requested()) return sign_fail(CodeSignError::CutShort{});
  // Each level's seal lists every file below it again: the rest of it is
  // charged as written.
  ZV_TRY(charge_growth(
      options.growth.get(), code_resources_path,
      code_resources.size() > seal_charged ? code_resources.size() - seal_charged : 0));
  ZV_TRY(write_whole(code_resources_path, code_resources));

  if (!*main_signing) return std::unexpected(std::move(*main_signing).error());
  if (stop.stop_requested()) return sign_fail(CodeSignError::CutShort{});
  request.code_resources = std::move(code_resources);
  ZV_TRY((*main_signing)->finish(request));
  // A budget of this call's own ends with it: the seal outlives it uncharged.
  // Otherwise what the seal goes on holding is its entries alone.
  if (!options.plist_budget) {
    seal.held = {};
  } else {
    std::uint64_t kept = 0;
    for (const auto& e : seal.entries) kept += entry_memory_bytes(e.path.size());
    seal.held.resize(kept);
  }
  return seal;
}

}  // namespace

}  // namespace zovazizor::signing
