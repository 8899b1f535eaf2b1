// The update loop: passes that ask the web service what belongs on the
// person's iPhones, plan the work, reach the phones and carry the actions
// out one at a time; between passes the poll interval with back-off, cut
// short by the state's updater wake.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/library.hpp"

namespace boost::asio {
class thread_pool;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::service {

using Notify = std::function<void(const std::string& text)>;

// A phone's place in the turns of the Wi-Fi search: the pass that last
// looked for it or, never looked for yet, the pass that first needed it,
// which comes before the phones that pass looked for.
struct SearchTurn {
  std::uint64_t pass = 0;
  bool looked = false;
  friend auto operator<=>(const SearchTurn&, const SearchTurn&) = default;
};
// A phone with an app due for its refresh takes its turn in the search as
// if it came this many passes earlier: ahead of the phones that came in the
// last few passes, so that new phones a reply names keep no refresh from
// being planned; yet no phone looked for more than this many passes after
// another's turn goes ahead of it, so phones that are gone for good, each
// with an app due, cannot hold every search: every phone needed is looked
// for within a bounded number of passes.
inline constexpr std::uint64_t kRenewalHeadStart = 3;

// What the loop keeps between passes (never saved).
struct UpdaterMemory {
  FailedAttempts failed_attempts;
  RefreshFailures refresh_failures;
  std::set<std::string> expiry_notices;
  // Refresh key -> the end its app had when its failures began. A record
  // that ends at another time since was renewed some other way (a reinstall,
  // an install from the library): its count and notice start over.
  std::map<std::string, UtcTime> failing_expiry;
  std::map<std::string, UtcTime> waiting_since;
  // Passes begun, and phone (as phone_kind gives it) -> its turn in the
  // Wi-Fi search (only phones the last planning needed). Turns are first
  // come, first served: a phone first needed waits behind those already
  // waiting, so no reply naming new phones keeps one from being looked for.
  std::uint64_t passes = 0;
  std::map<std::string, SearchTurn> search_turns;
  DoneActions done;
  HeldRefreshes held_refreshes;
  std::optional<std::uint64_t> poll_seconds;
  std::uint32_t failed_passes = 0;
  // List name -> the length it had when its cut was last logged (0: not cut).
  std::map<std::string, std::size_t> cut_lists;
};

// The calls a pass makes outside the web service; tests script them.
struct UpdaterSeams {
  // Reaches a paired phone over the Wi-Fi: none when it answered, else the
  // sentence saying why not. Empty: the phone is not found on this Wi-Fi.
  std::function<asio::awaitable<std::optional<std::string>>(std::shared_ptr<state::AppState>,
                                                            std::string udid)>
      reach_phone_over_wifi;
  JobWait job_wait{};
  std::chrono::seconds first_wait{20};
  // Credential-store, settings and file reads go here, never on an io
  // thread; empty: the state's blocking pool (the runtime's), else the
  // caller's thread.
  boost::asio::thread_pool* blocking = nullptr;
};

// The reply's lists as a pass plans from them, and as `service-probe plan`
// shows its planning: the installs and the requests folded per app and
// phone, then the account's apps (when given), the installs and the
// requests each cut to the entries kept. `cut_lists` remembers the cuts
// logged (UpdaterMemory's).
void prepare_reply(Updates& updates, AccountApps* apps,
                   std::map<std::string, std::size_t>& cut_lists);

// The wait after a pass: the poll interval clamped to 30..3600 seconds (60
// without one), backed off to at most 900 seconds after failed passes.
std::chrono::seconds wait_length(std::optional<std::uint64_t> poll_seconds,
                                 std::uint32_t failed_passes);

// "Zovazedez couldn't renew {}. {}" with a blank name as "your app".
std::string renewal_problem_sentence(std::string_view app_name, std::string_view reason);
void mark_unlinked(state::AppState& state);

// One pass; true when the service could be asked or there was nothing to ask.
asio::awaitable<bool> check_for_updates(std::shared_ptr<state::AppState> state, const Api& api,
                                        const Notify& notify, UpdaterMemory& memory,
                                        const UpdaterSeams& seams);

// The loop; ends only when no client can be built.
asio::awaitable<void> run_updater(std::shared_ptr<state::AppState> state, Notify notify,
                                  UpdaterSeams seams = {});

}  // namespace zovazizor::service
