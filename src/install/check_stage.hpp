// The last stage: the phone's own app list must hold the app in the build
// just signed; then the follow-up of a good install (the phone's details,
// the signer's trust, the Wi-Fi switch, the LAN server) and its record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/time_types.hpp"
#include "install/services.hpp"

namespace zovazizor::install {

// What the phone's app list said.
struct AppPresence {
  enum class Kind { OnPhone, Missing, Unchecked };
  Kind kind = Kind::Unchecked;
  std::optional<std::string> version;  // the installed CFBundleVersion (OnPhone)
  friend bool operator==(const AppPresence&, const AppPresence&) = default;
};

// "OnPhone(Some(\"7\"))", "Missing", "Unchecked": the form the log writes.
std::string presence_text(const AppPresence& presence);

// The sentence for an answer that fails the check; none when it passes.
std::optional<std::string> judge_presence(const AppPresence& presence,
                                          const std::optional<std::string>& expected_version);

// The expiry of the app folder's embedded provisioning profile, if it can
// be read.
std::optional<UtcTime> read_profile_expiry(const std::filesystem::path& app_dir);
// The UUID of the app folder's embedded provisioning profile, if any.
std::optional<std::string> read_profile_uuid(const std::filesystem::path& app_dir);

// Uses work.phone (from the copy stage) and closes it at the end.
boost::asio::awaitable<SentenceResult<void>> run_check_stage(InstallWork& work);

}  // namespace zovazizor::install
