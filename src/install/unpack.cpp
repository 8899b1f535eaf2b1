#include "install/unpack.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/plist.hpp"
#include "base/remove_tree.hpp"
#include "install/ipa_url.hpp"
#include "signing/app_bundle.hpp"
#include "signing/bundle_limits.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> not_an_iphone_app() {
  return std::unexpected(std::string(state::sentence::kNotAnIphoneApp));
}

// The same answer, with what was refused in the log: the sentence alone does
// not tell a looped link from an entry too deep.
std::unexpected<std::string> not_an_iphone_app(std::string_view what, const ErrorChain& why) {
  log::module("install")->warn("the build is not an iPhone app: {}: {}", what, why.one_line());
  return not_an_iphone_app();
}

// Every reading of one build's lists shares one budget; once it has run
// out, no further list is read.
std::unexpected<std::string> out_of_budget() {
  return not_an_iphone_app("its property lists take too much",
                           ErrorChain::of(PlistError{"property list too large to read"}));
}

bool is_dir_followed(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

// A folder that is not a link. The walks over an unpacked app never go
// through a folder link: a handful of links to folders above them make a
// tree walk of millions of steps from an archive of a few kilobytes.
bool is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto st = entry.symlink_status(ec);
  return !ec && fs::is_directory(st);
}

// A list the writer refuses (a text XML cannot carry) is the build's
// fault, not the disk's.
std::unexpected<std::string> refused_or_save_failed(const plist::ReadBudget& budget,
                                                    const ErrorChain& error) {
  if (budget.ran_out()) return not_an_iphone_app("its property lists take too much", error);
  if (error.find<PlistError>()) return not_an_iphone_app("its Info.plist cannot be written", error);
  return std::unexpected(plist_save_failed_sentence(error));
}

}  // namespace

std::optional<plist::Dict> read_info_plist(const fs::path& bundle, plist::ReadBudget& budget) {
  const fs::path path = bundle / "Info.plist";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto input = plist::read_paid_file(path, size, signing::kInfoPlistLimit, budget);
  if (!input) return std::nullopt;
  auto root = plist::parse(std::string_view(input->bytes), plist::RepeatedKeys::KeepLast, budget,
                           input->paid);
  if (!root || !root->dict()) return std::nullopt;
  return std::move(*root->dict());
}

std::optional<plist::Dict> read_info_plist(const fs::path& bundle) {
  plist::ReadBudget budget;
  return read_info_plist(bundle, budget);
}

// Written whole to a sibling and renamed over it: a failed write never
// leaves a torn Info.plist to be signed.
Status write_info_plist(const fs::path& bundle, plist::Dict dict, plist::ReadBudget& budget) {
  const fs::path path = bundle / "Info.plist";
  const std::string xml = ZV_TRY(plist::to_xml(plist::Value(std::move(dict)), budget));
  return save_file_atomically(path, bundle / "Info.plist.tmp", xml);
}

Status write_info_plist(const fs::path& bundle, plist::Dict dict) {
  plist::ReadBudget budget;
  return write_info_plist(bundle, std::move(dict), budget);
}

std::string plist_save_failed_sentence(const ErrorChain& error) {
  log::module("install")->warn("{}: {}", "could not update the app's Info.plist", error.one_line());
  return std::string(state::sentence::kComputerDiskFull);
}

std::vector<fs::path> find_app_dirs(const fs::path& payload) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(payload, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_dir_followed(*it)) continue;
    if (it->path().extension() == ".app") out.push_back(it->path());
  }
  return out;
}

SentenceResult<void> patch_bundle_plists(const fs::path& folder, std::string_view old_id,
                                         std::string_view new_id, int depth,
                                         plist::ReadBudget& budget) {
  if (depth > 3) return {};
  for (const char* nested : {"PlugIns", "Extensions", "Watch", "AppClips"}) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder / nested, ec))) continue;
    fs::directory_iterator it(folder / nested, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!is_real_dir(*it)) continue;
      const fs::path bundle = it->path();
      if (auto dict = read_info_plist(bundle, budget)) {
        const std::string* id = dict->get_string("CFBundleIdentifier");
        if (id && id->size() > old_id.size() && id->starts_with(old_id) &&
            (*id)[old_id.size()] == '.') {
          std::string renamed = std::string(new_id) + id->substr(old_id.size());
          dict->set("CFBundleIdentifier", plist::Value(std::move(renamed)));
          if (auto saved = write_info_plist(bundle, std::move(*dict), budget); !saved)
            return refused_or_save_failed(budget, saved.error());
        }
      }
      // Leaving a bundle out would install the rest of a build made to
      // exhaust us.
      if (budget.ran_out()) return out_of_budget();
      if (auto deeper = patch_bundle_plists(bundle, old_id, new_id, depth + 1, budget); !deeper)
        return deeper;
    }
  }
  return {};
}

std::string save_failed_sentence(std::string_view context, const ErrorChain& error) {
  log::module("install")->warn("{}: {}", context, error.one_line());
  return std::string(state::sentence::kComputerDiskFull);
}

SentenceResult<UnpackedApp> unpack_ipa(const fs::path& ipa, const fs::path& work_dir,
                                       const std::optional<std::string>& requested_id,
                                       const Extractor& extract, std::stop_token stop) {
  // A leftover of an earlier attempt; what cannot be removed shows below
  // when the extraction meets it.
  if (auto removed = remove_tree(work_dir); !removed)
    log::module("install")->warn("could not empty the work folder: {}", removed.error().one_line());
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec)
    return std::unexpected(save_failed_sentence("could not create the work folder",
                                                ErrorChain::message(ec.message())));
  // The job's folders are owner-only: the phone-side app's key is written
  // into its Info.plist here.
  fs::permissions(work_dir, fs::perms::owner_all, ec);
  if (!extract) return not_an_iphone_app();
  // The budget of every later reading of the build's lists, and of what
  // is written back into them; what the unpacking holds (the archive's
  // directory as libzip and the entries' list hold it, the paths and folders
  // of the extraction) is held on it too, while it runs.
  auto budget = std::make_shared<plist::ReadBudget>();
  if (auto extracted = extract(ipa, work_dir, {.stop = stop, .budget = budget.get()}); !extracted) {
    if (stop.stop_requested())
      return std::unexpected(std::string(state::sentence::kCouldNotUnpack));
    return not_an_iphone_app("its archive was refused", extracted.error());
  }
  return read_unpacked_app(work_dir, requested_id, std::move(budget));
}

Extractor safe_extractor(zip::ExtractLimits limits) {
  return [limits](const fs::path& ipa, const fs::path& dir,
                  const zip::ExtractControl& control) -> Status {
    auto source = ZV_TRY(zip::file_source(ipa));
    // The archive's directory is held on the build's budget too, beside the
    // extraction's own holdings, for as long as the extraction runs.
    auto archive = ZV_TRY(
        zip::Archive::open(std::move(source), limits.max_entries, control.budget, control.stop));
    return archive.extract_to(dir, limits, control);
  };
}

SentenceResult<UnpackedApp> read_unpacked_app(const fs::path& work_dir,
                                              const std::optional<std::string>& requested_id,
                                              std::shared_ptr<plist::ReadBudget> budget) {
  const fs::path payload = work_dir / "Payload";
  std::error_code ec;
  if (!fs::is_directory(payload, ec)) return not_an_iphone_app();
  const auto apps = find_app_dirs(payload);
  if (apps.size() != 1) return not_an_iphone_app();
  const fs::path app_dir = apps.front();
  // What is signed and sent is capped near what real apps hold before any
  // of it is read: the log names what was refused.
  if (!budget) budget = std::make_shared<plist::ReadBudget>();
  auto counted = signing::check_bundle_counts(app_dir, {}, budget.get());
  // Its counts, the executables it names, its seals: the error says which.
  if (!counted) return not_an_iphone_app("its bundles are not a real app's", counted.error());
  const std::uint64_t unpacked_bytes = counted->listing_bytes;

  auto info = read_info_plist(app_dir, *budget);
  if (!info) return budget->ran_out() ? out_of_budget() : not_an_iphone_app();
  const std::string* own = info->get_string("CFBundleIdentifier");
  if (!own) return not_an_iphone_app();
  const std::string old_id = *own;

  std::string name = "App";
  if (const plist::Value* display = info->find("CFBundleDisplayName")) {
    if (display->string()) name = *display->string();
  } else if (const std::string* bundle_name = info->get_string("CFBundleName")) {
    name = *bundle_name;
  }
  std::optional<std::string> version;
  if (const std::string* v = info->get_string("CFBundleVersion")) version = *v;

  if (requested_id && *requested_id != old_id) {
    // The requested identifier becomes part of the kept build's file name.
    auto checked = validate_bundle_id(*requested_id);
    if (!checked || *checked != *requested_id) return not_an_iphone_app();
    info->set("CFBundleIdentifier", plist::Value(*requested_id));
    if (auto saved = write_info_plist(app_dir, std::move(*info), *budget); !saved)
      return refused_or_save_failed(*budget, saved.error());
    if (auto patched = patch_bundle_plists(app_dir, old_id, *requested_id, 0, *budget); !patched)
      return std::unexpected(std::move(patched.error()));
    return UnpackedApp{.app_dir = app_dir,
                       .bundle_id = *requested_id,
                       .app_name = name,
                       .version = version,
                       .plist_budget = std::move(budget),
                       .unpacked_bytes = unpacked_bytes};
  }
  auto checked = validate_bundle_id(old_id);
  if (!checked) return not_an_iphone_app();
  return UnpackedApp{.app_dir = app_dir,
                     .bundle_id = *checked,
                     .app_name = name,
                     .version = version,
                     .plist_budget = std::move(budget),
                     .unpacked_bytes = unpacked_bytes};
}

}  // namespace zovazizor::install
