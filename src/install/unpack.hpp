// The unpacked app in a job's work folder: finding the app bundle, reading
// its identifier, name and build number, and giving it (and its nested
// bundles) the requested identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "base/zip.hpp"
#include "install/records.hpp"
#include "state/install_steps.hpp"

namespace zovazizor::install {

using state::SentenceResult;

// The folders of "Payload" whose extension is exactly ".app" (links
// followed), in listing order; unreadable entries are skipped.
std::vector<std::filesystem::path> find_app_dirs(const std::filesystem::path& payload);

// The app extracted into `work_dir`: its one bundle under "Payload", its
// identifier (the requested one, written into the app and its nested
// bundles, when it differs from the app's own), name and version. Its lists
// are read on `budget` (the build's, which the app then carries), or on a
// budget made here when none is given. Blocking.
SentenceResult<UnpackedApp> read_unpacked_app(const std::filesystem::path& work_dir,
                                              const std::optional<std::string>& requested_id,
                                              std::shared_ptr<plist::ReadBudget> budget = nullptr);

// Writes the archive's entries below an existing folder, refusing any
// entry that would land outside it; it stops when `control` asks, and
// charges what it holds to the build's budget there.
using Extractor =
    std::function<Status(const std::filesystem::path& ipa, const std::filesystem::path& dir,
                         const zip::ExtractControl& control)>;

// The ZIP library's safe extraction within `limits` (names, links, CRC-32,
// bytes written and entry count checked).
Extractor safe_extractor(zip::ExtractLimits limits = {});

// Unpacks the build into a fresh work folder (an earlier one of the same job
// removed first) and reads the app there (see read_unpacked_app), the
// unpacking and the readings on one budget, the build's. Once `stop` is
// asked the unpacking ends, as a build that could not be unpacked.
// Blocking.
SentenceResult<UnpackedApp> unpack_ipa(const std::filesystem::path& ipa,
                                       const std::filesystem::path& work_dir,
                                       const std::optional<std::string>& requested_id,
                                       const Extractor& extract, std::stop_token stop = {});

// The sentence for a work folder that could not be made (the error is
// logged with its context).
std::string save_failed_sentence(std::string_view context, const ErrorChain& error);

// Gives every nested bundle (down to four levels below the app) whose
// identifier continues `old_id` with a "." the prefix `new_id` instead.
// Folder links are not followed, so the walk stays within the real tree.
// The readings and writings are charged to `budget`; when it runs out the
// build is not an iPhone app.
SentenceResult<void> patch_bundle_plists(const std::filesystem::path& folder,
                                         std::string_view old_id, std::string_view new_id,
                                         int depth, plist::ReadBudget& budget);

// The bundle's Info.plist (XML or binary, at most 16 MiB) when its root is
// a dictionary. A build's lists are read on the build's budget (the
// UnpackedApp's), so that a list linked from many bundles costs a reading
// at each; without one the reading has a budget of its own.
std::optional<plist::Dict> read_info_plist(const std::filesystem::path& bundle,
                                           plist::ReadBudget& budget);
std::optional<plist::Dict> read_info_plist(const std::filesystem::path& bundle);
// Writes the bundle's Info.plist as XML to a sibling renamed over it, so a
// failed write never leaves a torn file to be signed. The document is
// charged to `budget`.
Status write_info_plist(const std::filesystem::path& bundle, plist::Dict dict,
                        plist::ReadBudget& budget);
Status write_info_plist(const std::filesystem::path& bundle, plist::Dict dict);

// The sentence for a failed write of an Info.plist (the error is logged).
std::string plist_save_failed_sentence(const ErrorChain& error);

}  // namespace zovazizor::install
