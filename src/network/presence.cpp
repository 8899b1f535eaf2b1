/*
 * Builds a record of this computer and its phones, turns it into JSON and sends it to the web
 * service as a heartbeat. presence_snapshot gathers the record from the shared app state and a
 * phone list; the JSON functions give it a full or a short form, and the full one also serves to
 * compare two records. report_presence is the endless loop that decides in each cycle whether to
 * send, and lets the service's answer set the next interval. tell_closing sends one last record
 * under a short deadline, with an HTTP client of its own.
 */
#include "network/presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "devices/nudge.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sign_in_status.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

namespace {

using json::Json;

auto presence_log() {
  return log::module("presence");
}

std::string cut(std::string_view text, std::size_t chars) {
  return std::string(text::first_chars(text, chars));
}

std::optional<std::string> cut_or_none(std::string_view text, std::size_t chars) {
  if (text.empty()) return std::nullopt;
  return cut(text, chars);
}

Json device_json(const PresenceDevice& d) {
  Json j = Json::object();
  j["udid"] = d.udid;
  j["name"] = d.name;
  j["wifi"] = d.wifi;
  j["nearby"] = d.nearby;
  j["productType"] = json::or_null(d.productType);
  j["iosVersion"] = json::or_null(d.iosVersion);
  j["connection"] = json::or_null(d.connection);
  j["wifiUpdates"] = d.wifiUpdates;
  j["trust"] = d.trust;
  j["developerMode"] = d.developerMode;
  j["restarting"] = d.restarting;
  state::serialize_phone_storage(d.storage, j);
  j["tolvoApp"] = d.tolvoApp;
  return j;
}

}  // namespace

// Phones come from three sources in falling order of detail: the phone list, phones that are
// restarting, and the known Wi-Fi phones. known() skips an id that an earlier source already gave,
// so the order of the three loops decides which description wins.
Presence presence_snapshot(state::AppState& state, const std::optional<state::PhoneList>& phones) {
  const auto records = state.installs.get();
  const UtcTime now = state.clock.system_now();
  Presence p;
  p.version = cut(state::kVersion, 20);
  p.appleSignedIn = state::sign_in_status(state).state == state::sign_in_word::kSignedIn;

  const auto restarting = state::collect_restarting_devices(state);
  const auto wifi = state::wifi_devices(state);
  auto known = [&p](std::string_view udid) {
    for (const auto& d : p.devices)
      if (state::same_id(d.udid, udid)) return true;
    return false;
  };
  auto wifi_enabled = [&wifi](std::string_view udid) {
    for (const auto& [u, name] : wifi)
      if (u == udid) return true;
    return false;
  };
  if (phones) {
    for (const auto& phone : phones->devices) {
      if (known(phone.udid)) continue;
      PresenceDevice d;
      d.udid = cut(phone.udid, 64);
      d.name = cut(phone.name, 80);
      d.wifi = phone.wifiUpdates;
      d.nearby = true;
      d.productType = cut_or_none(phone.productType, 40);
      d.iosVersion = cut_or_none(phone.iosVersion, 20);
      d.connection = phone.connection == "usb" ? "usb" : "wifi";
      d.wifiUpdates = phone.wifiUpdates;
      d.trust = phone.trust;
      d.developerMode = phone.developerModeState;
      d.storage = state::device_app_statuses(state, phone.udid, records, now);
      p.devices.push_back(std::move(d));
    }
  }
  for (const auto& r : restarting) {
    if (known(r.udid)) continue;
    // This phone was not in the list, so nearby stays false and the trust and developer mode words
    // are set by rule, not read from the phone.
    PresenceDevice d;
    d.udid = cut(r.udid, 64);
    d.name = cut(r.name, 80);
    d.wifi = d.wifiUpdates = wifi_enabled(r.udid);
    d.trust = "yes";
    d.developerMode = "off";
    d.restarting = true;
    p.devices.push_back(std::move(d));
  }
  for (const auto& [udid, name] : wifi) {
    if (known(udid)) continue;
    PresenceDevice d;
    d.udid = cut(udid, 64);
    d.name = cut(name, 80);
    d.wifi = d.wifiUpdates = true;
    d.trust = "yes";
    d.developerMode = "unknown";
    p.devices.push_back(std::move(d));
  }
  // Cut after merging, so the least detailed entries go first: with 7 listed, 2 restarting and 4
  // Wi-Fi phones, the last 3 of the Wi-Fi ones are dropped.
  if (p.devices.size() > kPresenceDevices) p.devices.resize(kPresenceDevices);
  for (auto& d : p.devices) {
    const auto note = state::tolvo_app_status(state, d.udid);
    d.tolvoApp = note && note->installed;
  }

  if (auto problem = state::current_problem(state)) {
    problem->sentence = cut(problem->sentence, 200);
    p.problem = std::move(problem);
  }
  if (auto name = state::cached_wifi_name(state)) p.wifiName = cut(*name, 64);
  p.computer = state::computer_status(state);
  p.apple = state::apple_status(state);
  p.job = state::current_job(state);
  return p;
}

json::Json presence_full_json(const Presence& p) {
  Json j = Json::object();
  j["version"] = p.version;
  j["os"] = p.os;
  j["appleSignedIn"] = p.appleSignedIn;
  Json devices = Json::array();
  for (const auto& d : p.devices) devices.push_back(device_json(d));
  j["devices"] = std::move(devices);
  j["problem"] = p.problem ? state::serialize_problem(*p.problem) : Json(nullptr);
  j["wifiName"] = json::or_null(p.wifiName);
  // Written only when set, unlike the optional fields around it, which become null; an ordinary
  // heartbeat has no such key.
  if (p.closing) j["closing"] = *p.closing;
  j["computer"] = state::serialize_computer_status(p.computer);
  j["apple"] = state::serialize_apple_status(p.apple);
  j["job"] = p.job ? state::serialize_job_summary(*p.job) : Json(nullptr);
  return j;
}

json::Json presence_short_json(const Presence& p) {
  // nlohmann's map-keyed json orders the keys of every object.
  nlohmann::json sorted = state::sorted_json(presence_full_json(p));
  sorted["problem"] = p.problem ? nlohmann::json(p.problem->sentence) : nlohmann::json(nullptr);
  // Copied, not written and read back: the keys stay in the sorted order,
  // and a name that is not UTF-8 stays as it is until the body is written.
  return Json(sorted);
}

std::string presence_body(const Presence& p, bool short_form) {
  return json::dump_text(short_form ? presence_short_json(p) : presence_full_json(p));
}

// Compared as full JSON, so a field counts only once it is serialized there; a change in one left
// out would not cause an early send.
bool same_presence(const Presence& a, const Presence& b) {
  return presence_full_json(a) == presence_full_json(b);
}

Result<HeartbeatAnswer> read_heartbeat_answer(std::string_view body) {
  auto parsed = json::parse_strict(body, service::kReplyReadBudget);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return fail_msg("the heartbeat answer is not an object");
  HeartbeatAnswer answer;
  auto it = parsed->find("everyMs");
  if (it == parsed->end() || it->is_null()) return answer;
  // Strict on the type: -5, 1.5 or "60000" is an error here, which send_presence then turns into
  // an answer without everyMs.
  if (!it->is_number_unsigned()) return fail_msg("everyMs is not an unsigned integer");
  answer.everyMs = it->get<std::uint64_t>();
  return answer;
}

asio::awaitable<HeartbeatOutcome> send_presence(const service::Api& api, std::string token,
                                                const Presence& record, bool short_form) {
  auto reply = co_await service::post_heartbeat(api, token, presence_body(record, short_form));
  if (!reply) co_return std::unexpected(reply.error());
  // An unreadable success (also one left unread for its length) is an answer
  // without everyMs.
  auto answer = read_heartbeat_answer(*reply);
  co_return answer ? *answer : HeartbeatAnswer{};
}

asio::awaitable<HeartbeatOutcome> post_heartbeat(const service::Api& api, std::string token,
                                                 const Presence& record) {
  co_return co_await send_presence(api, std::move(token), record, false);
}

// Examples: 5000 gives 15 s with a nudge, 15000 the same, 15001 gives 15.001 s without one, and
// 900000 gives 600 s without one. The upper limit is applied while the value is still unsigned
// 64-bit, so a huge number cannot overflow the milliseconds.
IntervalChoice interval_for(const HeartbeatAnswer& answer) {
  using std::chrono::milliseconds;
  if (!answer.everyMs) return {milliseconds(60'000), false};
  if (*answer.everyMs < 15'000) return {milliseconds(15'000), true};
  const std::uint64_t ms = std::min<std::uint64_t>(*answer.everyMs, 600'000);
  return {milliseconds(ms), ms == 15'000};
}

namespace {

// The heartbeat's 20 seconds on the state's clock (the client's own limit
// stays as a backstop): running out is no answer at all.
asio::awaitable<HeartbeatOutcome> send_within(Clock& clock, const service::Api& api,
                                              const std::string& token, const Presence& record,
                                              bool short_form) {
  using namespace asio::experimental::awaitable_operators;
  auto sending = send_presence(api, token, record, short_form);
  // The loser of the race is cancelled, so a send that overruns is dropped and reported as
  // unavailable.
  auto raced = co_await (std::move(sending) || clock.sleep_for(api.limits.heartbeat));
  if (raced.index() != 0) co_return std::unexpected(service::ServiceError::unavailable());
  co_return std::get<0>(std::move(raced));
}

}  // namespace

asio::awaitable<void> report_presence(std::shared_ptr<state::AppState> state,
                                      PresenceOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto api = service::make_api(*state);
  if (!api) co_return;
  auto load_token = options.load_token;
  if (!load_token) {
    // The closure is a coroutine that uses its captured keyring, so the closure itself must
    // outlive the call; load_token in this frame sees to that.
    load_token = [keyring = state->keyring]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await service::load_device_token(*keyring);
    };
  }
  Clock& clock = state->clock;
  // interval keeps its value until the service answers again. last_sent and last describe the
  // latest attempt, successful or not; hold_until blocks sending altogether, and short_until
  // selects the short form.
  Clock::Duration interval = std::chrono::seconds(60);
  std::optional<MonoTime> last_sent;
  std::optional<MonoTime> hold_until;
  std::optional<MonoTime> short_until;
  std::optional<Presence> last;

  for (;;) {
    // The hook is copied out so that the lock is not held while it runs. Its result is dropped
    // because presence_snapshot takes the name from the state's cache.
    auto read_name = state->hooks.with([](const state::StateHooks& h) { return h.read_wifi_name; });
    if (read_name) {
      auto name = co_await read_name(*state);
      (void)name;
    }
    const MonoTime now = clock.steady_now();
    const auto cached = state::cached_phones(*state, state::kAnyAge);
    Presence record = presence_snapshot(*state, cached);
    const bool changed = !last || !same_presence(record, *last);

    bool send = !(hold_until && now < *hold_until);
    if (send && last_sent) {
      // With an interval of 60 s, a change seen 4 s after a send waits until 10 s have passed, and
      // an unchanged record goes out at 60 s. Without a last_sent there is nothing to wait for.
      const auto elapsed = std::max(Clock::Duration::zero(), now - *last_sent);
      send = elapsed >= interval || (changed && elapsed >= std::chrono::seconds(10));
    }
    if (send) {
      auto token = co_await load_token();
      if (!token) {
        // Forgetting the last send lets the first heartbeat after a token appears go out without
        // waiting for the interval. The 10 s hold keeps the token from being read in every cycle.
        last_sent.reset();
        last.reset();
        hold_until = now + std::chrono::seconds(10);
      } else {
        // The snapshot above used cached phones of any age. When only the interval is due, the
        // phones are read anew so that the record is current; a changed record is sent as it
        // stands.
        if (!changed) {
          const auto fresh = co_await state::read_phones(*state);
          record = presence_snapshot(*state, fresh);
        }
        const MonoTime sent_at = clock.steady_now();
        // Set before the outcome is known: a failed send also waits for the interval, or for a
        // change and 10 s, before the next try.
        last_sent = sent_at;
        hold_until.reset();
        const bool short_form = short_until && sent_at < *short_until;
        auto outcome = co_await send_within(clock, *api, *token, record, short_form);
        // A 400 to the full form is retried at once in the short form, and the full form gets
        // another chance after the hour. A 400 to the short form is treated as an ordinary
        // failure.
        if (!short_form && !outcome && outcome.error() == service::ServiceError::refused(400)) {
          presence_log()->info(
              "Tolvo reads only the first heartbeat; sending the problem line as before for an "
              "hour");
          short_until = now + std::chrono::seconds(3600);
          outcome = co_await send_within(clock, *api, *token, record, true);
        }
        if (!outcome) {
          if (outcome.error() == service::ServiceError::refused(404)) {
            presence_log()->info("Tolvo does not take presence yet; asking again in 15 minutes");
            // Unlike the interval, this hold also keeps back changed records.
            hold_until = now + std::chrono::seconds(900);
          } else {
            presence_log()->info("presence did not reach Tolvo: {}",
                                 service::to_string(outcome.error()));
          }
        } else {
          const IntervalChoice choice = interval_for(*outcome);
          interval = choice.interval;
          if (choice.nudge) devices::nudge_doctor(*state);
        }
        last = std::move(record);
      }
    }

    if (options.waiting) options.waiting();
    // The 2 s cap lets the time-based rules above take effect even when nothing in the state
    // changes.
    auto woke = co_await (clock.sleep_for(std::chrono::seconds(2)) || state->changed.wait());
    // Without a token, a change in the state may be the sign-in, so the hold is lifted and the
    // token is read again. The hold after a 404 is not touched, because last_sent is set then.
    if (woke.index() == 1 && !last_sent) hold_until.reset();
  }
}

asio::awaitable<void> tell_closing(std::shared_ptr<state::AppState> state,
                                   PresenceOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // The runtime of the exit hook: a client of its own on this executor.
  auto [base_hook, client_hook] = state->hooks.with(
      [](const state::StateHooks& h) { return std::pair(h.api_base, h.http_client); });
  auto client = client_hook ? client_hook() : service::http_client(executor);
  if (!client) co_return;
  // The token read counts against the 2 seconds: a keyring that waits on a
  // prompt must not keep the program from ending.
  Clock& clock = state->clock;
  // Fixed before the token is read, so both steps share it: a keyring that takes 1.5 s leaves 0.5
  // s for the request.
  const auto deadline = clock.steady_now() + std::chrono::seconds(2);
  auto load_token = options.load_token;
  if (!load_token) {
    load_token = [keyring = state->keyring]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await service::load_device_token(*keyring);
    };
  }
  // Wraps the loader's answer in a Result, so that a time-out can be told from a missing token.
  // The loader is taken by value and lives in the coroutine's frame.
  auto guarded = [](auto load) -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return co_await load();
  };
  auto read =
      co_await with_timeout(clock, std::chrono::seconds(2), guarded(load_token), "the keyring");
  if (!read) {
    presence_log()->info("could not tell Tolvo Zovazedez is closing");
    co_return;
  }
  const std::optional<std::string> token = std::move(*read);
  if (!token) co_return;
  service::Api api{.client = std::move(*client)};
  if (base_hook) api.base = base_hook;
  // Cached phones only: a fresh read of them could use up the deadline.
  Presence record = presence_snapshot(*state, state::cached_phones(*state, state::kAnyAge));
  record.closing = true;
  auto call = post_heartbeat(api, *token, record);
  auto outcome = co_await (std::move(call) || clock.sleep_until(deadline));
  if (outcome.index() == 0 && std::get<0>(outcome)) {
    presence_log()->info("told Tolvo Zovazedez is closing");
  } else {
    presence_log()->info("could not tell Tolvo Zovazedez is closing");
  }
}

}  // namespace zovazizor::network
