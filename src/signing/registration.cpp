/*
 * Gets a team ready to sign an app: it registers the missing app IDs, puts one shared group on
 * each, and fetches the provisioning profiles. register_app_ids must run first, since its main app
 * ID and its list are what download_profiles takes. Requests are awaited one after another, and
 * the first failure ends the run with its error. Nothing already registered is rolled back.
 */
#include "signing/registration.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "developer/app_groups.hpp"
#include "developer/app_ids.hpp"
#include "developer/capabilities.hpp"
#include "developer/profiles.hpp"
#include "signin/sideload_error.hpp"
#include "signing/bundle_limits.hpp"
#include "signing/codesign/provisioning_profile.hpp"

namespace zovazizor::signing {

namespace asio = boost::asio;
using developer::AppId;

namespace {

const char* is_are(std::int64_t n) {
  return n == 1 ? "is" : "are";
}

}  // namespace

// An empty `special` compares unequal to the enumerator, so ordinary apps, and every other special
// app, get the group named after their own identifier.
std::string app_group_identifier(const std::string& new_main_identifier,
                                 std::optional<SpecialApp> special,
                                 const developer::DeveloperTeam& team) {
  if (special == SpecialApp::SideStoreLiveContainer)
    return fmt::format("group.com.SideStore.SideStore.{}", team.team_id);
  return "group." + new_main_identifier;
}

// The bundles must already carry their new identifiers, because these are matched against the
// service's list and `new_main_identifier` is looked up among them. The order is: list, add what
// is missing, list again, then set up the group and features.
asio::awaitable<Result<RegisteredAppIds>> register_app_ids(
    signin::DeveloperSession& session, const developer::DeveloperTeam& team,
    const Bundle& main_bundle, const std::string& new_main_identifier, const std::string& main_name,
    std::optional<SpecialApp> special, bool increased_memory_limit) {
  auto log = log::module("signing");
  // Each extension costs Apple an App ID, a group assignment and a profile;
  // where Apple gives no available quantity (a paid account) nothing else
  // bounds them.
  if (const std::size_t most = BundleLimits{}.extensions; main_bundle.app_extensions.size() > most)
    co_return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
        fmt::format("the app holds more than {} extensions, more than any real app", most))));
  auto listed = co_await developer::list_app_ids(session, team);
  if (!listed)
    co_return fail(
        std::move(listed).error().context("Failed to list app IDs for the developer team"));

  // One App ID per identifier: two bundles that name the same one need it
  // once, and Apple's list may carry a record more than once (each would be
  // a group assignment, a feature and a profile asked again).
  std::vector<const Bundle*> bundles;
  // Serves twice: it drops repeated identifiers here, and later picks the app's own records out of
  // the second listing.
  std::set<std::string> identifiers;
  auto add = [&](const Bundle& b) {
    if (identifiers.insert(bundle_identifier(b).value_or("")).second) bundles.push_back(&b);
  };
  // The main app goes first, so it is the bundle kept, and named to Apple, if an extension shares
  // its identifier.
  add(main_bundle);
  for (const auto& extension : main_bundle.app_extensions) add(extension);
  std::set<std::string> listed_identifiers;
  for (const AppId& a : listed->app_ids) listed_identifiers.insert(a.identifier);
  std::vector<const Bundle*> missing;
  for (const Bundle* b : bundles)
    if (!listed_identifiers.contains(bundle_identifier(*b).value_or(""))) missing.push_back(b);

  // Checked before the first add, so a shortage leaves no half-registered app. With 3 missing and
  // 2 available it fails; with none missing, 0 available is enough. A negative quantity is only
  // logged, and the adds are tried anyway.
  if (listed->available_quantity) {
    const std::int64_t available = *listed->available_quantity;
    const auto needed = static_cast<std::int64_t>(missing.size());
    if (available < 0) {
      log->warn(
          "Apple reports a negative number of available app IDs ({}), which shouldn't be "
          "possible.",
          available);
    } else if (needed > available) {
      co_return fail_msg(
          fmt::format("Not enough available app IDs. {} {} required, but only {} {} available.",
                      needed, is_are(needed), available, is_are(available)));
    }
  }

  for (const Bundle* b : missing) {
    auto added = co_await developer::add_app_id(session, team, bundle_name(*b).value_or(""),
                                                bundle_identifier(*b).value_or(""));
    if (!added) co_return fail(std::move(added).error());
  }

  // Listed again so that new and old app IDs alike come as the service's own records.
  auto relisted = co_await developer::list_app_ids(session, team);
  if (!relisted) co_return fail(std::move(relisted).error());
  RegisteredAppIds out;
  // Erasing filters and removes duplicates at once: the first record of an identifier erases it,
  // so a second record, or one of another app, finds nothing and is left out.
  for (auto& a : relisted->app_ids)
    if (identifiers.erase(a.identifier) > 0) out.app_ids.push_back(std::move(a));
  log->info("Registered app IDs");

  auto main = std::find_if(out.app_ids.begin(), out.app_ids.end(),
                           [&](const AppId& a) { return a.identifier == new_main_identifier; });
  if (main == out.app_ids.end())
    co_return fail_msg(
        fmt::format("Main app ID {} not found in registered app IDs", new_main_identifier));

  out.group_identifier = app_group_identifier(new_main_identifier, special, team);
  auto group =
      co_await developer::ensure_application_group(session, team, out.group_identifier, main_name);
  if (!group) co_return fail(std::move(group).error());

  for (auto& app : out.app_ids) {
    // A missing or non-boolean flag is an error rather than "off"; the features go along with it
    // to show what was received.
    const plist::Value* flag = app.features.find(developer::kAppGroupsFeature);
    if (!flag || !flag->boolean())
      co_return fail(signin::attach_sensitive_plist(
          ErrorChain::message(
              fmt::format("Plist missing boolean for key '{}'", developer::kAppGroupsFeature)),
          app.features));
    // The feature is switched on before the group is assigned, and the update is skipped where it
    // is on already.
    if (!*flag->boolean()) {
      plist::Dict features{{std::string(developer::kAppGroupsFeature), true}};
      auto updated = co_await developer::update_app_id(session, team, app, features);
      if (!updated) co_return fail(std::move(updated).error());
      // Changes the record inside `out.app_ids`, so the list returned shows the feature as it now
      // stands.
      app.features = std::move(updated->features);
    }
    auto assigned =
        co_await developer::assign_application_group_to_app_id(session, team, *group, app);
    if (!assigned) co_return fail(std::move(assigned).error());
    if (increased_memory_limit) {
      auto memory = co_await developer::add_increased_memory_limit(session, team, app);
      if (!memory) co_return fail(std::move(memory).error());
    }
  }
  // Copied only now, because the loop may have replaced the features; a copy taken at the first
  // search would be stale. That search proved the record exists, and no entry has been removed
  // since.
  out.main = *std::find_if(out.app_ids.begin(), out.app_ids.end(),
                           [&](const AppId& a) { return a.identifier == new_main_identifier; });
  co_return out;
}

// `main` may also be in `registered` and is skipped there. Its profile is returned without being
// decoded, so the caller has to decode it for entitlements, while the others arrive with theirs.
asio::awaitable<Result<DownloadedProfiles>> download_profiles(
    signin::DeveloperSession& session, const developer::DeveloperTeam& team, const AppId& main,
    const std::vector<AppId>& registered) {
  auto main_profile = co_await developer::download_team_provisioning_profile(session, team, main);
  if (!main_profile) co_return fail(std::move(main_profile).error());
  DownloadedProfiles out{std::move(*main_profile), {}};
  for (const auto& app : registered) {
    if (app.identifier == main.identifier) continue;
    auto profile = co_await developer::download_team_provisioning_profile(session, team, app);
    if (!profile)
      co_return fail(std::move(profile).error().context(
          fmt::format("Failed to download provisioning profile for {}", app.identifier)));
    // Must come before the profile is moved into the result, as it reads the profile's bytes.
    auto decoded = decode_provisioning_profile(profile->encoded_profile);
    if (!decoded) co_return fail(std::move(decoded).error());
    out.others.push_back(
        ExtensionProfile{app.identifier, std::move(*profile), std::move(decoded->entitlements)});
  }
  co_return out;
}

}  // namespace zovazizor::signing
