// The presence heartbeat: the record this computer reports to the web
// service (its phones, the problem the window shows, the Wi-Fi name, the
// connectivity, the Apple account, the running job), the heartbeat call, and
// the loop that sends it when it changed or when the service's interval
// passed.
//
// The device token, the authorization header and the heartbeat bodies never
// reach a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http.hpp"
#include "base/json.hpp"
#include "network/records.hpp"
#include "service/api_client.hpp"
#include "state/records.hpp"
#include "state/snapshot.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zovazizor::network {

// The web service keys its branches on this word, so it stays "windows" on
// Linux too.
inline constexpr std::string_view kPresenceOs = "windows";
inline constexpr std::size_t kPresenceDevices = 10;

struct PresenceDevice {
  std::string udid;
  std::string name;
  bool wifi = false;
  bool nearby = false;
  std::optional<std::string> productType;
  std::optional<std::string> iosVersion;
  std::optional<std::string> connection;
  bool wifiUpdates = false;
  std::string trust;
  std::string developerMode;
  bool restarting = false;
  state::PhoneStorage storage;
  bool tolvoApp = false;
};

struct Presence {
  std::string version;
  std::string os{kPresenceOs};
  bool appleSignedIn = false;
  std::vector<PresenceDevice> devices;
  std::optional<state::Problem> problem;
  std::optional<std::string> wifiName;
  std::optional<bool> closing;
  ComputerStatus computer;
  state::AppleStatus apple;
  std::optional<state::JobSummary> job;
};

// The record from the state and a phone list (none: no phones of the list).
Presence presence_snapshot(state::AppState& state, const std::optional<state::PhoneList>& phones);

// The two bodies: the full form (keys in record order) and the short form
// (problem as its sentence, keys sorted at every level); compact.
json::Json presence_full_json(const Presence& p);
json::Json presence_short_json(const Presence& p);
std::string presence_body(const Presence& p, bool short_form);
// Field by field, every device entry and the job's progress included.
bool same_presence(const Presence& a, const Presence& b);

struct HeartbeatAnswer {
  std::optional<std::uint64_t> everyMs;
};

// everyMs (an unsigned integer, or null/absent for none) of a JSON object;
// an error for anything else.
Result<HeartbeatAnswer> read_heartbeat_answer(std::string_view body);

using HeartbeatOutcome = service::ServiceResult<HeartbeatAnswer>;
boost::asio::awaitable<HeartbeatOutcome> post_heartbeat(const service::Api& api, std::string token,
                                                        const Presence& record);
boost::asio::awaitable<HeartbeatOutcome> send_presence(const service::Api& api, std::string token,
                                                       const Presence& record, bool short_form);

// What the loop learns from an answer: its next interval and whether the
// check-up is to be nudged.
struct IntervalChoice {
  std::chrono::milliseconds interval;
  bool nudge = false;
};
IntervalChoice interval_for(const HeartbeatAnswer& answer);

struct PresenceOptions {
  // Reads the device token; empty: the credential store's, in the keyring's
  // lane.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> load_token;
  // Told each time a cycle is over and the loop begins its wait (for
  // watchers that step a manual clock).
  std::function<void()> waiting;
};

// The loop; ends at once when no HTTP client can be built.
boost::asio::awaitable<void> report_presence(std::shared_ptr<state::AppState> state,
                                             PresenceOptions options = {});
// One closing heartbeat, silent without a link; done within about 2 seconds.
boost::asio::awaitable<void> tell_closing(std::shared_ptr<state::AppState> state,
                                          PresenceOptions options = {});

}  // namespace zovazizor::network
