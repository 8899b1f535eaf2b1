// Before an app is signed for a team: an app ID for the main app and each of
// its extensions, the app-group feature and one shared group on each, the
// memory capability when asked, and a team profile per app ID.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "developer/records.hpp"
#include "signin/developer_session.hpp"
#include "signing/app_bundle.hpp"
#include "signing/special_apps.hpp"

namespace zovazizor::signing {

struct RegisteredAppIds {
  std::vector<developer::AppId> app_ids;  // the app's own, in the service's order
  developer::AppId main;
  std::string group_identifier;
};

// "group." + the new main identifier; for SideStore+LiveContainer
// "group.com.SideStore.SideStore." + the team id.
std::string app_group_identifier(const std::string& new_main_identifier,
                                 std::optional<SpecialApp> special,
                                 const developer::DeveloperTeam& team);

boost::asio::awaitable<Result<RegisteredAppIds>> register_app_ids(
    signin::DeveloperSession& session, const developer::DeveloperTeam& team,
    const Bundle& main_bundle, const std::string& new_main_identifier, const std::string& main_name,
    std::optional<SpecialApp> special, bool increased_memory_limit);

struct ExtensionProfile {
  std::string identifier;
  developer::ProvisioningProfile profile;
  plist::Dict entitlements;  // of the decoded profile
};

struct DownloadedProfiles {
  developer::ProvisioningProfile main;
  std::vector<ExtensionProfile> others;
};

boost::asio::awaitable<Result<DownloadedProfiles>> download_profiles(
    signin::DeveloperSession& session, const developer::DeveloperTeam& team,
    const developer::AppId& main, const std::vector<developer::AppId>& registered);

}  // namespace zovazizor::signing
