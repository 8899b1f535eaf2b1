// The whole preparation of one app for the person's team: signing identity,
// unpacking, the team's bundle identifiers, app IDs, group and profiles, the
// payloads of known sideloading apps, the Info.plist write-back, and the
// signatures of the whole bundle tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/plist.hpp"
#include "developer/records.hpp"
#include "signing/sideloader.hpp"
#include "signing/special_apps.hpp"

namespace zovazizor::signing {

// Called with 0.1, 0.15, 0.2, 0.3, 0.4 and 0.5; each call is awaited.
using ProgressReporter = std::function<boost::asio::awaitable<void>(float)>;

struct SignedApp {
  std::filesystem::path app_dir;  // the signed ".app" directory
  std::optional<SpecialApp> special;
};

struct SignAppOptions {
  std::optional<developer::DeveloperTeam> team;  // absent: get_team chooses
  ProgressReporter progress;
  std::optional<std::vector<std::uint8_t>> pairing_file;  // AltStore only
  std::optional<std::string> device_udid;                 // AltStore only
  bool increased_memory_limit = false;
  // The signing time and the certificate expiry checks.
  const Clock* clock = nullptr;
  // Where the file work (unpacking, reading and signing the bundle) runs;
  // in the calling task when none.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // `app_path` is a folder the caller unpacked for this run alone, so its
  // executables may be written in place (an archive unpacked here always is).
  bool scratch_copy = false;
  // What the build's property lists may take: their readings, the copies
  // made to rename and the documents written back. The caller's, when it
  // has read the build's lists already, so that every reading of one build
  // shares one budget; absent, the run has one of its own.
  std::shared_ptr<plist::ReadBudget> plist_budget;
};

// `app_path` is an .ipa archive, unpacked into a private temporary folder,
// or an unpacked ".app" directory, changed and signed where it lies.
boost::asio::awaitable<Result<SignedApp>> sign_app(Sideloader& sideloader,
                                                   const std::filesystem::path& app_path,
                                                   SignAppOptions options = {});

// The certificates the signatures carry beside the signing certificate, from
// the profile's certificates and the two carried Apple certificates: the
// issuer chain up to a self-issued one (empty for a self-issued signer).
Result<std::vector<std::vector<std::uint8_t>>> build_certificate_chain(
    const std::vector<std::uint8_t>& signing_certificate,
    const std::vector<std::vector<std::uint8_t>>& profile_certificates);

// Rewrites the main identifier to "{main}.{team}" and each extension's
// "{main}{rest}" to "{main}.{team}{rest}". An extension must sit under the
// main identifier and a dot. The renamed texts are charged to `budget`. A
// renamed identifier no real bundle could have (grown past the limit) is
// refused as check_bundle_identifiers refuses it.
Status assign_team_identifiers(Bundle& main_bundle, const std::string& main_identifier,
                               const std::string& team_id, plist::ReadBudget& budget);

}  // namespace zovazizor::signing
