/*
 * Asks Apple to turn on the capabilities a build lists and writes the outcome into the app's
 * property lists. sync_capabilities reads the wanted names, finds or registers the App ID, sends
 * one request for each name in turn, and then writes the report and the app group. A failure does
 * not stop the run: it becomes a word in the report or a log line. The lists are changed in place,
 * so this has to finish before the app is signed. All list reading and writing within a run draws
 * on one shared budget.
 */
#include "install/capabilities.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "developer/app_ids.hpp"
#include "developer/capabilities.hpp"
#include "install/stage_util.hpp"
#include "install/unpack.hpp"
#include "signing/app_bundle.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// The names a build may ask for. The array's size is also the count at which
// requested_capabilities stops reading, so it must contain no duplicates.
constexpr std::array<std::string_view, 9> kKnown = {"HEALTHKIT",
                                                    "PUSH_NOTIFICATIONS",
                                                    "NFC_TAG_READING",
                                                    "APPLE_ID_AUTH",
                                                    "WEATHERKIT",
                                                    "SIRIKIT",
                                                    "HOMEKIT",
                                                    "ICLOUD",
                                                    "INCREASED_MEMORY_LIMIT"};
// What is asked for unless the mode is Forced. Names are checked against kKnown first, so one
// added only here would have no effect.
constexpr std::array<std::string_view, 3> kDefaultSet = {"HEALTHKIT", "NFC_TAG_READING", "HOMEKIT"};

auto capabilities_log() {
  return log::module("install");
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Undecodable bytes become U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // stray continuation byte such as 0x80 matches none of them and gives 0.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length is checked before the bytes are cut out, because a sequence may be broken off at
    // the end of the text. The full check then refuses what the lead byte alone cannot show, such
    // as overlong forms.
    if (len > 0 && i + len <= bytes.size() && text::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so reading resumes at the next possible lead byte: E2 41 gives
      // U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

CapabilitiesMode capabilities_mode(const EnvReader& env) {
  // An empty reader counts as an unset variable, which gives the default set.
  const auto value = env ? env("TOLVO_ZOVAZIZOR_CAPABILITIES") : std::nullopt;
  if (!value || !text::is_valid_utf8(*value)) return CapabilitiesMode::Default;
  const std::string word = text::to_lower(text::trim(*value));
  if (word == "off") return CapabilitiesMode::Off;
  if (word == "on") return CapabilitiesMode::Forced;
  return CapabilitiesMode::Default;
}

std::vector<std::string> requested_capabilities(const plist::Dict& info, CapabilitiesMode mode) {
  std::vector<std::string> out;
  const plist::Array* listed = info.get_array("TolvoCapabilities");
  if (!listed || mode == CapabilitiesMode::Off) return out;
  // Each name is asked of Apple once, however often the build lists it: a
  // list of a few kilobytes may name one capability a hundred thousand
  // times, and each request costs the account fresh anisette headers.
  for (const auto& item : *listed) {
    // With every known name taken, no later entry can add anything. This happens only in Forced
    // mode: the default set lets three names through, so there the list is read to its end.
    if (out.size() == kKnown.size()) break;
    const std::string* name = item.string();
    if (!name || !one_of(kKnown, *name)) continue;
    if (mode == CapabilitiesMode::Default && !one_of(kDefaultSet, *name)) continue;
    // A linear search is enough, since the result holds nine names at most.
    if (std::find(out.begin(), out.end(), *name) != out.end()) continue;
    out.push_back(*name);
  }
  return out;
}

std::string capability_document(const developer::AppId& app_id, std::string_view team_id,
                                std::string_view app_name, std::string_view capability) {
  // A braced list becomes a JSON object when each element is a pair that starts with a string. The
  // arrays are therefore built with array(), which also keeps the empty "settings" an array.
  ordered_json entry = {
      {"type", "bundleIdCapabilities"},
      {"attributes", {{"enabled", true}, {"settings", ordered_json::array()}}},
      {"relationships",
       {{"capability", {{"data", {{"id", std::string(capability)}, {"type", "capabilities"}}}}}}}};
  ordered_json data = {
      {"type", "bundleIds"},
      {"id", app_id.app_id_id},
      {"attributes",
       {{"hasExclusiveManagedCapabilities", false},
        {"teamId", std::string(team_id)},
        {"bundleType", "bundle"},
        {"identifier", app_id.identifier},
        {"seedId", std::string(team_id)},
        {"name", std::string(app_name)}}},
      {"relationships", {{"bundleIdCapabilities", {{"data", ordered_json::array({entry})}}}}}};
  // Replaced, not thrown: a name is outside input.
  return json::dump_text(ordered_json{{"data", std::move(data)}});
}

std::string refused_capability_result(int status, std::string_view reply) {
  // Repaired before parsing, so that the strict parser and the raw text quoted below both work on
  // valid UTF-8.
  const std::string text = valid_utf8(reply);
  std::optional<std::string> detail;
  const auto parsed = json::parse_strict(text, developer::kCapabilityReplyReadBudget);
  if (parsed && parsed->is_object()) {
    const auto errors = parsed->find("errors");
    if (errors != parsed->end() && errors->is_array() && !errors->empty()) {
      const auto& first = (*errors)[0];
      if (first.is_object()) {
        auto taken = first.find("detail");
        // The title is used only when "detail" is missing. A detail that is not a string leaves
        // the result without one, and the reply's own text is quoted instead.
        if (taken == first.end()) taken = first.find("title");
        if (taken != first.end() && taken->is_string()) detail = taken->get<std::string>();
      }
    }
  }
  // Cut as every outside text a log line quotes: the result goes into the
  // log and into the report the app's Info.plist carries to the phone.
  if (!detail) return std::to_string(status) + ": " + std::string(text::first_chars(text, 200));
  return std::to_string(status) + ": " + std::string(log::cut(*detail));
}

void write_capabilities_plist(const fs::path& info_plist,
                              const std::vector<std::pair<std::string, plist::Value>>& pairs,
                              plist::ReadBudget& budget) {
  // The reader and the writer take the folder, so only the parent of info_plist is used. The
  // dictionary is read whole and only the given keys are replaced, which keeps the rest of the
  // app's entries.
  auto dict = read_info_plist(info_plist.parent_path(), budget);
  if (!dict) return;
  for (const auto& [key, value] : pairs) dict->set(key, value);
  if (auto saved = write_info_plist(info_plist.parent_path(), std::move(*dict), budget); !saved)
    capabilities_log()->warn("capabilities: Info.plist not written: {}", saved.error().one_line());
}

void write_capabilities_plist(const fs::path& info_plist,
                              const std::vector<std::pair<std::string, plist::Value>>& pairs) {
  plist::ReadBudget budget;
  write_capabilities_plist(info_plist, pairs, budget);
}

// A coroutine's frame keeps its by-value parameters across suspensions, but the session is a
// reference and the pool a bare pointer: both must outlive the run.
asio::awaitable<void> sync_capabilities(fs::path app_dir, std::string bundle_id,
                                        std::string app_name, signin::DeveloperSession& session,
                                        developer::DeveloperTeam team, EnvReader env,
                                        asio::thread_pool* pool,
                                        std::shared_ptr<plist::ReadBudget> budget) {
  // A build's lists share the build's budget: a list linked from every
  // plug-in costs a reading at each. (When the budget runs out the lists
  // are left unwritten here, and the signing's reading refuses the build.)
  if (!budget) budget = std::make_shared<plist::ReadBudget>();
  // For "com.example.app" and team "ABCDE12345" this gives "com.example.app.ABCDE12345", and the
  // group is the same with "group." in front.
  const std::string signed_id = bundle_id + "." + team.team_id;
  const std::string group = "group." + signed_id;

  // The build's lists are read and written off the job's strand, where the
  // Sign step's clock can still end a reading that never ends.
  auto read_requested = [app_dir, mode = capabilities_mode(env), budget] {
    std::vector<std::string> listed;
    // A spent budget gives an empty list, so nothing is asked of Apple.
    if (budget->ran_out()) return listed;
    if (auto info = read_info_plist(app_dir, *budget)) listed = requested_capabilities(*info, mode);
    return listed;
  };
  const std::vector<std::string> requested = co_await blocking(pool, std::move(read_requested));

  plist::Dict report;
  if (!requested.empty()) {
    std::optional<developer::AppId> app_id;
    // The team's suffix can take an identifier past what one may be: the
    // signing refuses such a build, and Apple is never asked to register it.
    std::optional<Result<developer::ListAppIdsResponse>> listed;
    if (signing::is_bundle_identifier(signed_id))
      listed = co_await developer::list_app_ids(session, team);
    // Three cases: no value means the identifier was refused here, an error means the listing
    // failed, and only a real list leads to the search and, if the identifier is not in it, to
    // registering. Without an App ID each requested name is still reported, as "no App ID".
    if (!listed) {
      capabilities_log()->warn(
          "capabilities: no App ID: the identifier with the team's is {} bytes", signed_id.size());
    } else if (!*listed) {
      capabilities_log()->warn("capabilities: no App ID: {}", log::cut(listed->error().one_line()));
    } else {
      for (const auto& existing : (*listed)->app_ids)
        if (existing.identifier == signed_id) app_id = existing;
      if (!app_id) {
        auto added = co_await developer::add_app_id(session, team, app_name, signed_id);
        if (added)
          app_id = std::move(*added);
        else
          capabilities_log()->warn("capabilities: no App ID: {}",
                                   log::cut(added.error().one_line()));
      }
    }
    // Requests go out one after another, and a refused one does not keep the next from being
    // tried.
    for (const auto& name : requested) {
      std::string result;
      if (!app_id) {
        result = "no App ID";
      } else {
        auto request =
            co_await developer::bundle_id_capability_request(session, team, *app_id, name);
        if (!request) {
          // The cause is recognised by its exact text, so this string must stay equal to the one
          // the request's builder gives.
          result = request.error().text() == "Failed to get anisette headers" ? "no Apple session"
                                                                              : "request not built";
        } else {
          request->body = capability_document(*app_id, team.team_id, app_name, name);
          auto answer = co_await session.grandslam->client.send(std::move(*request));
          if (!answer)
            result = "not sent: " + std::string(log::cut(answer.error().one_line()));
          else if (answer->status >= 200 && answer->status <= 299)
            result = "on";
          else
            result = refused_capability_result(answer->status, answer->body);
        }
      }
      capabilities_log()->info("capability {}: {}", name, result);
      report.set(name, plist::Value(result));
    }
  }

  // The group is written even when no capability was requested; the report is added only when
  // there is something to tell.
  std::vector<std::pair<std::string, plist::Value>> main_keys{
      {"TolvoAppGroup", plist::Value(group)}};
  if (!requested.empty()) main_keys.emplace_back("TolvoCapabilityReport", plist::Value(report));
  auto write = [app_dir, main_keys = std::move(main_keys), group, budget] {
    if (budget->ran_out()) return;
    write_capabilities_plist(app_dir / "Info.plist", main_keys, *budget);
    // A linked PlugIns folder, or a linked entry in it, holds no bundle of
    // this app (it may be the app itself, or its frameworks).
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(app_dir / "PlugIns", ec))) return;
    // The error-code forms do not throw: a folder that cannot be opened or read further just ends
    // the walk.
    fs::directory_iterator it(app_dir / "PlugIns", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      // Loose files and links are passed over, since the entry's own status is read without
      // following a link.
      if (!fs::is_directory(it->symlink_status(entry_ec))) continue;
      if (budget->ran_out()) return;
      // Plug-ins get the group alone; the report goes only into the main app's list.
      write_capabilities_plist(it->path() / "Info.plist", {{"TolvoAppGroup", plist::Value(group)}},
                               *budget);
    }
  };
  co_await blocking(pool, std::move(write));
}

}  // namespace zovazizor::install
