#include "network/lan.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_end.hpp"
#include "base/unicode_text.hpp"
#include "install/ipa_url.hpp"
#include "install/records.hpp"
#include "network/lan_nonces.hpp"
#include "network/mdns.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::network {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

auto lan_log() {
  return log::module("network");
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A header value the check may use: present, every byte HT or visible
// ASCII, then trimmed of white space at both ends.
std::optional<std::string_view> acceptable_value(const HeaderList& headers, std::string_view name) {
  const std::string* value = first_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// An optional sign, at least one digit, nothing else, within 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

LanResponse refusal(std::string_view sentence) {
  return json_error(401, sentence);
}

LanResponse json_answer(unsigned status, const nlohmann::json& object) {
  // nlohmann::json keeps its keys in a std::map: ascending byte order.
  // A name from outside may not be UTF-8: written as U+FFFD, not thrown.
  return LanResponse{status, "application/json", json::dump_text(object), std::nullopt};
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The pool given, else the run's, which quit stops and joins before the
// runtime goes: the file saves may wait, and must never park an io thread.
asio::thread_pool* pool_of(const LanContext& ctx) {
  if (ctx.blocking) return ctx.blocking;
  return ctx.state->hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
}

struct UpdateBody {
  std::optional<std::string> appId;
  std::string bundleId;
  std::string ipaUrl;
  std::optional<std::string> appName;
};

std::optional<UpdateBody> read_update_body(std::string_view text) {
  auto parsed = json::parse_strict(text, kLanBodyReadBudget);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto bundle = json::required_string(*parsed, "bundleId");
  auto url = json::required_string(*parsed, "ipaUrl");
  auto app_id = json::optional_string(*parsed, "appId");
  auto name = json::optional_string(*parsed, "appName");
  if (!bundle || !url || !app_id || !name) return std::nullopt;
  return UpdateBody{*app_id, *bundle, *url, *name};
}

}  // namespace

const std::string* first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequal(n, name)) return &v;
  return nullptr;
}

LanResponse json_error(unsigned status, std::string_view sentence) {
  return json_answer(status, nlohmann::json{{"error", std::string(sentence)}});
}

bool is_own_network_ip(const asio::ip::address& address) {
  auto own_v4 = [](const asio::ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
  };
  if (address.is_v4()) return own_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return own_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<LanResponse> require_own_network(const asio::ip::address& peer) {
  if (is_own_network_ip(peer)) return std::nullopt;
  return json_error(403, lan_sentence::kNotOwnNetwork);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) return std::nullopt;
    out.push_back(std::uint8_t(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::int64_t unix_now(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

std::string_view path_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string lan_signing_message(std::string_view method, std::string_view path, std::int64_t time,
                                std::string_view nonce, std::string_view body) {
  const auto digest = crypto::sha256(crypto::bytes_of(body));
  return fmt::format("TOLVO-LAN-1\n{}\n{}\n{}\n{}\n{}", method, path, time, nonce, to_hex(digest));
}

bool verify_lan_signature(std::string_view secret_hex, std::string_view message,
                          std::string_view signature_hex) {
  const auto key = from_hex(secret_hex);
  // Only a full 32-byte key: an empty or short one lets anyone sign.
  if (!key || key->size() != 32) return false;
  const auto signature = from_hex(signature_hex);
  if (!signature) return false;
  const auto mac = crypto::hmac_sha256(*key, crypto::bytes_of(message));
  return crypto::equal_constant_time(*signature, mac);
}

bool remember_nonce(NonceCache& cache, std::string_view nonce, MonoTime now) {
  auto aged = [now](MonoTime at) { return now - at >= kNonceMemory; };
  if (cache.size() >= kNonceCacheLimit) {
    std::erase_if(cache, [&](const auto& entry) { return aged(entry.second); });
    if (cache.size() >= kNonceCacheLimit) return false;
  }
  const std::string key(nonce);
  auto it = cache.find(key);
  if (it != cache.end() && !aged(it->second)) return false;
  cache[key] = now;
  return true;
}

std::expected<std::string, LanResponse> check_signed_request(state::AppState& state,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             const HeaderList& headers,
                                                             std::string_view body) {
  const std::int64_t now = unix_now(state.clock);
  const auto device = acceptable_value(headers, "x-tolvo-device");
  const auto time_text = acceptable_value(headers, "x-tolvo-time");
  const auto nonce = acceptable_value(headers, "x-tolvo-nonce");
  const auto signature = acceptable_value(headers, "x-tolvo-signature");
  if (!device || !time_text || !nonce || !signature)
    return std::unexpected(refusal(lan_sentence::kNotOurApp));
  const auto time = parse_signed_decimal(*time_text);
  if (!time) return std::unexpected(refusal(lan_sentence::kNotOurApp));
  if (nonce->size() < 16 || nonce->size() > 64 || !std::ranges::all_of(*nonce, is_hex_digit))
    return std::unexpected(refusal(lan_sentence::kNotOurApp));
  if (device->empty() || device->size() > 64)
    return std::unexpected(refusal(lan_sentence::kNotOurApp));
  // In 128 bits, so that extreme times cannot overflow into the window.
  const __int128 difference = static_cast<__int128>(now) - static_cast<__int128>(*time);
  if (difference > kClockWindowSeconds || difference < -kClockWindowSeconds)
    return std::unexpected(refusal(lan_sentence::kClockSkew));
  const auto secret = state::launcher_secret(state, *device);
  if (!secret) return std::unexpected(refusal(lan_sentence::kUnknownPhone));
  const std::string message = lan_signing_message(method, path, *time, *nonce, body);
  if (!verify_lan_signature(*secret, message, *signature))
    return std::unexpected(refusal(lan_sentence::kNotOurApp));
  // Only a genuine request may use up a nonce.
  const MonoTime at = state.clock.steady_now();
  const bool fresh =
      state.lan.nonces.with([&](NonceCache& cache) { return remember_nonce(cache, *nonce, at); });
  if (!fresh) return std::unexpected(refusal(lan_sentence::kNotOurApp));
  state.lan.nonce_saves.accepted.fetch_add(1);
  return std::string(*device);
}

HeaderList sign_lan_request(std::string_view secret_hex, std::string_view udid,
                            std::string_view method, std::string_view path, std::int64_t time,
                            std::string_view nonce, std::string_view body) {
  const std::string message = lan_signing_message(method, path, time, nonce, body);
  const auto key = from_hex(secret_hex).value_or(std::vector<std::uint8_t>{});
  const auto mac = crypto::hmac_sha256(key, crypto::bytes_of(message));
  return {{"x-tolvo-device", std::string(udid)},
          {"x-tolvo-time", std::to_string(time)},
          {"x-tolvo-nonce", std::string(nonce)},
          {"x-tolvo-signature", to_hex(mac)}};
}

// ---- Routes ---------------------------------------------------------------

asio::awaitable<LanResponse> get_hello(const LanContext& ctx, const LanRequest& request) {
  auto udid = check_signed_request(*ctx.state, "GET", path_of(request.target), request.headers, "");
  if (!udid) co_return std::move(udid.error());
  co_await keep_lan_nonces(*ctx.state, pool_of(ctx));
  struct Hello {
    std::string id;
    bool signed_in = false;
    bool wifi = false;
  };
  auto work = [state = ctx.state, caller = *udid, peer = request.peer] {
    state::note_device_ip(*state, caller, peer);
    Hello h;
    h.id = state::zovazizor_id(*state);
    h.signed_in = state::active_apple_id(*state).has_value();
    const auto enabled = state::wifi_enabled_udids(*state);
    h.wifi = std::ranges::find(enabled, caller) != enabled.end();
    return h;
  };
  const Hello hello = co_await run_blocking_or_inline(pool_of(ctx), std::move(work));
  co_return json_answer(200, nlohmann::json{{"app", "tolvo-companion"},
                                            {"zovazizorId", hello.id},
                                            {"signedIn", hello.signed_in},
                                            {"version", std::string(state::kVersion)},
                                            {"wifiUpdates", hello.wifi}});
}

asio::awaitable<LanResponse> post_update(const LanContext& ctx, const LanRequest& request) {
  auto udid = check_signed_request(*ctx.state, "POST", path_of(request.target), request.headers,
                                   request.body);
  if (!udid) co_return std::move(udid.error());
  // Nothing is done for a request before its nonce would outlive a restart.
  co_await keep_lan_nonces(*ctx.state, pool_of(ctx));
  const std::string caller = *udid;
  // Noted before the body is read: a genuine phone's address counts even
  // when its body is then refused.
  auto note = [state = ctx.state, caller, peer = request.peer] {
    state::note_device_ip(*state, caller, peer);
  };
  co_await run_blocking_or_inline(pool_of(ctx), std::move(note));

  const auto body = read_update_body(request.body);
  if (!body) co_return json_error(400, lan_sentence::kNotUnderstood);
  auto url = install::check_ipa_url(body->ipaUrl);
  if (!url) co_return json_error(400, url.error());
  const auto bundle_id = install::validate_bundle_id(body->bundleId);
  if (!bundle_id || !bundle_id->starts_with("one.tolvo."))
    co_return json_error(400, lan_sentence::kOnlyTolvoApps);
  const std::string app_name(text::first_chars(body->appName.value_or(""), 80));

  auto apple = [state = ctx.state] { return state::active_apple_id(*state); };
  const auto apple_id = co_await run_blocking_or_inline(pool_of(ctx), std::move(apple));
  if (!apple_id) {
    co_return json_answer(409, nlohmann::json{{"error", std::string(lan_sentence::kSignedOut)},
                                              {"needsSignIn", true}});
  }

  install::InstallRequest job;
  job.ipa_url = std::string(url->buffer());
  job.app_name = app_name;
  job.source = install::DownloadSource{*url};
  job.bundle_id = *bundle_id;
  job.udid = caller;
  job.app_id = body->appId;
  // The same bound as every route that starts installs: each would queue a
  // whole install behind the others. Logged only when taken, as no route
  // logs a refusal.
  const auto id = state::start_job_within(ctx.state, std::move(job), state::kUnfinishedJobsMost);
  if (!id) co_return json_error(429, state::sentence::kTooManyInstallsWaiting);
  lan_log()->info("update over Wi-Fi requested for {}", *bundle_id);
  co_return json_answer(
      202,
      nlohmann::json{{"appId", json::or_null(body->appId)}, {"id", *id}, {"state", "downloading"}});
}

asio::awaitable<LanResponse> get_update_status(const LanContext& ctx, std::string id,
                                               const LanRequest& request) {
  auto udid = check_signed_request(*ctx.state, "GET", path_of(request.target), request.headers, "");
  if (!udid) co_return std::move(udid.error());
  co_await keep_lan_nonces(*ctx.state, pool_of(ctx));
  const auto job = state::job_by_id(*ctx.state, id);
  // Another phone's job is answered exactly like a missing one.
  if (!job || !job->deviceUdid || *job->deviceUdid != *udid)
    co_return json_error(404, lan_sentence::kNoSuchUpdate);
  co_return LanResponse{200, "application/json",
                        json::dump_text(state::serialize_job(state::job_view(*job))), std::nullopt};
}

asio::awaitable<LanResponse> answer_lan_request(const LanContext& ctx, const LanRequest& request) {
  const std::string_view path = path_of(request.target);
  LanResponse response;
  if (path == "/hello") {
    if (request.method == "GET") {
      response = co_await get_hello(ctx, request);
      response.signed_caller = response.status != 401;
    } else {
      response.status = 405;
    }
  } else if (path == "/update") {
    if (request.method == "POST") {
      response = co_await post_update(ctx, request);
      response.signed_caller = response.status != 401;
    } else {
      response.status = 405;
    }
  } else if (path.starts_with("/update/") && path.size() > 8 &&
             path.substr(8).find('/') == std::string_view::npos) {
    if (request.method == "GET") {
      std::string id = percent_decoded(path.substr(8));
      response = co_await get_update_status(ctx, std::move(id), request);
      response.signed_caller = response.status != 401;
    } else {
      response.status = 405;
    }
  } else {
    response.status = 404;
  }
  response.cache_control = "no-store";
  co_return response;
}

// ---- The server -----------------------------------------------------------

MdnsService lan_announcement(std::string_view companion_id, std::uint16_t port) {
  const std::string short_id(companion_id.substr(0, 8));
  MdnsService s;
  s.type = "_tolvo-zovazizor._tcp";
  s.instance = "Tolvo Zovazedez " + short_id;
  s.host = companion_host_label(companion_id) + ".local.";
  s.port = port;
  s.txt = {{"id", std::string(companion_id)}, {"v", "1"}};
  return s;
}

namespace {

using BeastResponse = bhttp::response<bhttp::string_body>;

BeastResponse beast_response(const LanResponse& answer, bool keep_alive) {
  BeastResponse res;
  res.version(11);
  res.result(answer.status);
  if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
  if (answer.cache_control) res.set(bhttp::field::cache_control, *answer.cache_control);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

asio::awaitable<bool> send(beast::tcp_stream& stream, const LanResponse& answer, bool keep_alive,
                           std::chrono::milliseconds limit) {
  const BeastResponse res = beast_response(answer, keep_alive);
  stream.expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  co_return !ec && keep_alive;
}

asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  return http::linger_close(stream, 4 * kLanBodyLimit);
}

// The connections being served; shared by the accept loop (which admits)
// and the connection tasks (which leave), each on a strand of its own.
// When the server, or one address's share of it, is full, the oldest
// connection that has carried no signed request and is not being answered
// is closed to make room, taken first from addresses where no phone was
// seen. Only connections that proved to be a phone's keep a newcomer out.
class ConnectionTable {
 public:
  // The new connection's id; none when no place can be made for it.
  std::optional<std::uint64_t> admit(const asio::ip::address& peer, bool phone_address,
                                     std::function<void()> close) {
    std::function<void()> evicted;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      const auto same_peer = [&](const Entry& e) { return e.peer == peer; };
      std::optional<std::uint64_t> victim;
      if (std::size_t(std::ranges::count_if(entries_, [&](const auto& kv) {
            return same_peer(kv.second);
          })) >= kLanConnectionsPerPeer) {
        victim = oldest_unproven(same_peer);
        if (!victim) return std::nullopt;
      } else if (entries_.size() >= kLanConnectionLimit) {
        victim = oldest_unproven([](const Entry& e) { return !e.phone_address; });
        if (!victim) victim = oldest_unproven([](const Entry&) { return true; });
        if (!victim) return std::nullopt;
      }
      if (victim) evicted = std::move(entries_.extract(*victim).mapped().close);
      id = next_id_++;
      entries_.emplace(id, Entry{peer, phone_address, false, false, std::move(close)});
    }
    if (evicted) evicted();
    return id;
  }
  // Marks the connection as being answered, so that no newcomer closes it;
  // false when it was closed for one already (its request read meanwhile is
  // then not answered: its peer is gone from the table and its close on the
  // way).
  bool start_answer(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.busy = true;
    return true;
  }
  void end_answer(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.busy = false;
  }
  void prove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.proven = true;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    asio::ip::address peer;
    bool phone_address = false;
    bool proven = false;
    bool busy = false;
    std::function<void()> close;  // posts the close to the connection's strand
  };
  // Ids grow with time: the map's order is the order of arrival.
  template <class Pick>
  std::optional<std::uint64_t> oldest_unproven(const Pick& pick) const {
    for (const auto& [id, e] : entries_)
      if (!e.proven && !e.busy && pick(e)) return id;
    return std::nullopt;
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

// A connection's place in the table, given back when its task ends.
class Admitted {
 public:
  Admitted(std::shared_ptr<ConnectionTable> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}
  Admitted(Admitted&& other) noexcept : table_(std::move(other.table_)), id_(other.id_) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted() {
    if (table_) table_->leave(id_);
  }
  bool start_answer() { return table_->start_answer(id_); }
  void end_answer() { table_->end_answer(id_); }
  void prove() { table_->prove(id_); }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
};

// True when a phone was last seen at this address (a signed request came
// from it, or the phone was found there on the network).
bool is_phone_address(state::AppState& state, const asio::ip::address& peer) {
  auto plain = peer;
  if (plain.is_v6()) {
    auto v6 = plain.to_v6();
    v6.scope_id(0);
    plain = v6.is_v4_mapped()
                ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                : asio::ip::address(v6);
  }
  const std::string text = plain.to_string();
  return state.wireless.with([&](const state::Wireless& w) {
    return std::ranges::any_of(w.devices, [&](const auto& d) { return d.lastIp == text; });
  });
}

// A foreign peer gets its 403, and a newcomer to a server full of phones its
// 503, in the accept loop itself, without a task or a wait: one non-blocking
// write of the small answer, then the connection is
// closed. What the peer already sent is read off first, so that the close
// is an orderly one rather than a reset under the answer.
void refuse_at_once(tcp::socket& socket, const LanResponse& answer) {
  std::ostringstream wire;
  wire << beast_response(answer, false);
  const std::string bytes = std::move(wire).str();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  socket.read_some(asio::buffer(sink), ec);
  socket.close(ec);
}

// The plain-text answer to a request the HTTP layer refused.
LanResponse http_refusal(unsigned status) {
  std::string text = status == 413   ? "length limit exceeded"
                     : status == 431 ? "request header fields too large"
                                     : "bad request";
  return LanResponse{status, "text/plain; charset=utf-8", std::move(text), "no-store"};
}

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> shared_stream,
                                       LanContext ctx, LanOptions options, Admitted admitted) {
  beast::tcp_stream& stream = *shared_stream;
  boost::system::error_code peer_ec;
  const auto remote = stream.socket().remote_endpoint(peer_ec);
  if (peer_ec) co_return;
  beast::flat_buffer buffer = http::server_buffer();
  using Clock = std::chrono::steady_clock;
  const auto end_of_life = Clock::now() + options.connection_lifetime;
  for (std::size_t served = 0;; ++served) {
    http::RequestParser parser;
    // The announced length is judged after the guard; the body's own limit
    // is set once the head is in.
    parser.body_limit(boost::none);
    stream.expires_after(options.head_timeout);
    const auto head = co_await http::read_request_head(stream, buffer, parser);
    if (head.end != http::ReadEnd::Done) {
      if (const auto status = http::refusal_status(head.end)) {
        co_await send(stream, http_refusal(*status), false, options.head_timeout);
        co_await linger_close(stream);
      }
      break;
    }

    // Decided on the peer before any body byte is read.
    if (auto refused = require_own_network(remote.address())) {
      co_await send(stream, *refused, false, options.head_timeout);
      co_await linger_close(stream);
      break;
    }
    const auto announced = parser.content_length();
    if (announced && *announced > kLanBodyLimit) {
      co_await send(stream, http_refusal(413), false, options.head_timeout);
      co_await linger_close(stream);
      break;
    }
    parser.body_limit(kLanBodyLimit);
    stream.expires_after(options.body_timeout);
    const auto body = co_await http::read_request_body(stream, buffer, parser);
    if (body.end != http::ReadEnd::Done) {
      if (const auto status = http::refusal_status(body.end)) {
        co_await send(stream, http_refusal(*status), false, options.head_timeout);
        co_await linger_close(stream);
      }
      break;
    }

    auto message = parser.release();
    LanRequest request;
    request.peer = remote.address();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    const bool asked_to_keep = message.keep_alive();

    // Not closed for a newcomer while its answer is made and sent. One that
    // was closed for a newcomer before this point is not answered: its
    // answer would go to a closed socket, and the phone, seeing none, would
    // send the request again.
    if (!admitted.start_answer()) break;
    const LanResponse answer = co_await answer_lan_request(ctx, request);
    if (answer.signed_caller) admitted.prove();
    // The connection's life ends at an answer, never under a request on its
    // way: a kept connection waits for its next request as long as any
    // (the head's time limit), so the answer after which less life than
    // that is left ends it, like the last request a connection may carry.
    // A refused signature ends it too: whoever sent it gets no further
    // tries on a place a phone may need.
    const bool keep = asked_to_keep && served + 1 < kLanRequestsPerConnection &&
                      end_of_life - Clock::now() >= options.head_timeout && answer.status != 401;
    const bool go_on = co_await send(stream, answer, keep, options.head_timeout);
    admitted.end_answer();
    if (!go_on) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::connection_aborted || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory;
}

bool bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                   boost::system::error_code& ec) {
  ec.clear();
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// Clears `started` however the task ends (also when its frame is dropped).
struct StartedReset {
  state::AppState* state;
  ~StartedReset() {
    state->lan.port.set(std::nullopt);
    state->lan.started.store(false);
  }
};

}  // namespace

void start_lan_server(std::shared_ptr<state::AppState> state, LanOptions options) {
  bool expected = false;
  if (!state->lan.started.compare_exchange_strong(expected, true)) return;
  auto executor = state->executor;
  asio::co_spawn(own_strand(executor), serve_lan(std::move(state), std::move(options)),
                 LogTaskEnd{"network", "Wi-Fi update server"});
}

asio::awaitable<void> serve_lan(std::shared_ptr<state::AppState> state, LanOptions options) {
  StartedReset reset{state.get()};
  auto executor = co_await asio::this_coro::executor;
  LanContext ctx{state, options.blocking};

  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  boost::system::error_code address_ec;
  const auto address = asio::ip::make_address(options.listen_address, address_ec);
  bool bound = false;
  // Why the preferred port was not had, when another was taken instead.
  std::optional<boost::system::error_code> preferred_failure;
  if (!address_ec) {
    // The preferred port may be held by another copy, another program, or
    // any outgoing connection the kernel lent it to (it lies in the
    // temporary range); any free port serves as well.
    bound = bind_listener(acceptor, tcp::endpoint(address, options.port), ec);
    if (!bound && options.port != 0) {
      preferred_failure = ec;
      bound = bind_listener(acceptor, tcp::endpoint(address, 0), ec);
    }
  } else {
    ec = address_ec;
  }
  if (!bound) {
    lan_log()->warn("the Wi-Fi update server could not start: {}", ec.message());
    state->lan.problem.set(std::string(lan_sentence::kCannotStart));
    co_return;
  }
  boost::system::error_code local_ec;
  const auto local = acceptor.local_endpoint(local_ec);
  // Bound to the preferred port itself, the server listens there whatever
  // the socket tells; bound to one the kernel chose, a port it cannot tell
  // is none a phone could be told.
  if (local_ec && (preferred_failure || options.port == 0)) {
    lan_log()->warn("the Wi-Fi update server could not start: its port is unknown: {}",
                    local_ec.message());
    state->lan.problem.set(std::string(lan_sentence::kCannotStart));
    co_return;
  }
  const std::uint16_t port = local_ec ? options.port : local.port();
  // The person is asked to open the preferred port in their firewall: the
  // one taken instead must be findable, and why.
  if (preferred_failure) {
    const bool taken = *preferred_failure == asio::error::address_in_use;
    lan_log()->warn("port {} {} ({}); the Wi-Fi update server listens on port {}", options.port,
                    taken ? "is taken" : "could not be used", preferred_failure->message(), port);
  } else {
    lan_log()->info("the Wi-Fi update server listens on port {}", port);
  }
  state->lan.port.set(port);
  // A sentence of an earlier failed attempt no longer holds.
  state->lan.problem.set(std::nullopt);

  if (options.announce) {
    auto make = [state] {
      auto daemon = mdns_daemon(*state);
      std::string id = daemon ? state::zovazizor_id(*state) : std::string();
      return std::pair{std::move(daemon), std::move(id)};
    };
    auto [daemon, id] = co_await run_blocking_or_inline(pool_of(ctx), std::move(make));
    if (!daemon) {
      state->lan.problem.set(std::string(lan_sentence::kNoAnnouncement));
    } else {
      // The daemon may wait seconds for its server: off the io thread.
      auto announce = [daemon = daemon, service = lan_announcement(id, port)] {
        return daemon->register_service(service);
      };
      auto registered = co_await run_blocking_or_inline(pool_of(ctx), std::move(announce));
      if (!registered) {
        const MdnsError* e = registered.error().find<MdnsError>();
        if (e && e->kind == MdnsError::Kind::Describe) {
          lan_log()->warn("could not describe Zovazedez for the Wi-Fi: {}", e->message);
        } else {
          lan_log()->warn("could not announce Zovazedez on the Wi-Fi: {}",
                          e ? e->message : registered.error().one_line());
        }
      }
    }
  }

  // Before the first request: a nonce accepted before a restart is refused
  // until its request has left the clock window.
  auto load_nonces = [state] { load_lan_nonces(*state); };
  co_await run_blocking_or_inline(pool_of(ctx), std::move(load_nonces));

  asio::steady_timer pause(executor);
  boost::system::error_code failure;
  auto table = std::make_shared<ConnectionTable>();
  const LanResponse foreign = json_error(403, lan_sentence::kNotOwnNetwork);
  const LanResponse busy = json_error(503, lan_sentence::kBusy);
  for (;;) {
    // Each connection runs on a strand of its own; its socket and its
    // timers belong to it, and so does a close asked for by the table.
    const auto strand = own_strand(state->executor);
    auto [aec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (!aec) {
      boost::system::error_code peer_ec;
      const auto remote = socket.remote_endpoint(peer_ec);
      if (peer_ec) continue;  // already gone
      if (!is_own_network_ip(remote.address())) {
        refuse_at_once(socket, foreign);
        continue;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      auto close = [strand, weak = std::weak_ptr<beast::tcp_stream>(stream)] {
        asio::post(strand, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      };
      const auto id =
          table->admit(remote.address(), is_phone_address(*state, remote.address()), close);
      if (!id) {
        refuse_at_once(stream->socket(), busy);
        continue;
      }
      asio::co_spawn(
          strand,
          http::contained(serve_connection(std::move(stream), ctx, options, Admitted(table, *id)),
                          "network"),
          asio::detached);
      continue;
    }
    if (transient_accept_error(aec)) {
      pause.expires_after(std::chrono::milliseconds(200));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    failure = aec;
    break;
  }
  if (failure && failure != asio::error::operation_aborted) {
    lan_log()->warn("the Wi-Fi update server stopped: {}", failure.message());
    state->lan.problem.set(std::string(lan_sentence::kStopped));
  }
}

}  // namespace zovazizor::network
