// Capability sync: the Apple capabilities an app lists under
// "TolvoCapabilities" turned on for its App ID before it is signed, and what
// came of each written into the app ("TolvoCapabilityReport"), with its app
// group ("TolvoAppGroup") in the app and each plug-in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/plist.hpp"
#include "developer/records.hpp"
#include "install/ipa_url.hpp"
#include "signin/developer_session.hpp"

namespace zovazizor::install {

enum class CapabilitiesMode { Off, Forced, Default };

// From TOLVO_ZOVAZIZOR_CAPABILITIES, trimmed and lower-cased: "off", "on",
// anything else (or unset) the default set.
CapabilitiesMode capabilities_mode(const EnvReader& env = process_env_reader());

// The known names the app lists, each once, in the order first listed,
// reduced by the mode.
std::vector<std::string> requested_capabilities(const plist::Dict& info, CapabilitiesMode mode);

// The JSON:API document that turns `capability` on for the App ID, compact,
// keys in the service's documented order.
std::string capability_document(const developer::AppId& app_id, std::string_view team_id,
                                std::string_view app_name, std::string_view capability);

// What a refused request gives in the report: the status, ": " and the
// first error's detail (else its title) cut as log lines cut outside text
// (log::cut), else the reply's first 200 characters.
std::string refused_capability_result(int status, std::string_view reply);

// Merges the pairs into the Info.plist's dictionary and writes it back as
// XML through a sibling renamed over it. An unreadable file, or one whose
// root is not a dictionary, is left alone. Read and written on `budget`.
void write_capabilities_plist(const std::filesystem::path& info_plist,
                              const std::vector<std::pair<std::string, plist::Value>>& pairs,
                              plist::ReadBudget& budget);
void write_capabilities_plist(const std::filesystem::path& info_plist,
                              const std::vector<std::pair<std::string, plist::Value>>& pairs);

// Never fails: each problem ends in the report or the log. The app's files
// are read and written on `pool` when one is given, on the build's budget
// for its lists when one is given (else on one of the sync's own).
boost::asio::awaitable<void> sync_capabilities(std::filesystem::path app_dir, std::string bundle_id,
                                               std::string app_name,
                                               signin::DeveloperSession& session,
                                               developer::DeveloperTeam team,
                                               EnvReader env = process_env_reader(),
                                               boost::asio::thread_pool* pool = nullptr,
                                               std::shared_ptr<plist::ReadBudget> budget = nullptr);

}  // namespace zovazizor::install
