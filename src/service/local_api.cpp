#include "service/local_api.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "devices/nudge.hpp"
#include "install/ipa_url.hpp"
#include "platform/socket_owner.hpp"
#include "service/link_store.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/phones.hpp"
#include "state/sentences.hpp"
#include "state/settings.hpp"
#include "state/sign_in_status.hpp"
#include "state/snapshot.hpp"
#include "state/wireless.hpp"

namespace zovazizor::service::api {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotALink = "That isn't a link to a Tolvo account.";
constexpr std::string_view kBadHint =
    "bundleIdHint must be a reverse-DNS id such as one.tolvo.myapp.";
constexpr std::string_view kBadUdid =
    "udid must be an iPhone's UDID such as 00008030-001A2B3C4D5E6F70.";
constexpr std::string_view kSignInFirst = state::sentence::kSignInWithAppleIdFirst;
constexpr std::string_view kNoSuchInstall = "No install with that id.";

// What every connection shares with the server task.
struct Server {
  std::shared_ptr<state::AppState> state;
  std::string site_host;
  std::uint16_t port = 0;
  LocalApiOptions options;
  // Credential-store look-ups and file writes go here, never on an io thread
  // (the credential store is a D-Bus call that can wait on a keyring prompt).
  asio::thread_pool* blocking = nullptr;
  // Connections refused for their owner, for the log's sake.
  mutable std::atomic<std::uint64_t> refused_owners{0};
};

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

using text::ascii_lower;

Response make(unsigned status, std::string content_type = {}, std::string body = {}) {
  Response res;
  res.version(11);
  res.result(status);
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response json_answer(unsigned status, const nlohmann::json& object) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order at
  // every depth. A phone's or an app's name may hold bytes that are not
  // UTF-8: they are written as U+FFFD, since the strict writer would throw
  // and the connection would end without an answer.
  return make(status, "application/json", json::dump_text(object));
}

Response api_error(unsigned status, std::string_view sentence) {
  return make(status, "application/json", error_body(sentence));
}

Response text_answer(unsigned status, std::string text) {
  return make(status, "text/plain; charset=utf-8", std::move(text));
}

// application/json or any application/*+json, by the media type's essence.
bool is_json_type(std::string_view content_type) {
  std::string essence = ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  if (essence == "application/json") return true;
  if (!essence.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(essence).substr(12);
  return subtype.size() > 5 && subtype.ends_with("+json") &&
         subtype.find('/') == std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded ("+" for a space only in form data); a broken
// escape stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// ---- Body records -------------------------------------------------------

// The router's answer for a body that is not its record; none when it is.
std::optional<Response> record_error(std::string detail) {
  return text_answer(422, "Failed to deserialize the JSON body into the target type: " + detail);
}

struct InstallBody {
  std::string ipaUrl;
  std::optional<std::string> bundleIdHint, appName, udid, appId;
};
struct LinkBody {
  std::string token, account;
};

// The body as one JSON object: 400 when it is not JSON, 422 when a key
// stands twice or it is not an object.
std::expected<json::Json, Response> read_json_body(const std::string& body) {
  auto parsed = json::parse_strict(body, kBodyReadBudget);
  if (!parsed) {
    const std::string detail = parsed.error().one_line();
    // A repeated key is valid JSON that does not fit the record.
    const auto* json_error = parsed.error().find<JsonError>();
    if (json_error && json_error->message.starts_with("duplicate key"))
      return std::unexpected(*record_error(json_error->message));
    return std::unexpected(text_answer(400, "Failed to parse the request body as JSON: " + detail));
  }
  if (!parsed->is_object()) return std::unexpected(*record_error("expected an object"));
  return std::move(*parsed);
}

std::expected<std::string, std::string> required(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional(const json::Json& o,
                                                                const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

std::expected<InstallBody, Response> read_install_body(const std::string& text) {
  auto o = read_json_body(text);
  if (!o) return std::unexpected(std::move(o.error()));
  InstallBody b;
  auto url = required(*o, "ipaUrl");
  if (!url) return std::unexpected(*record_error(url.error()));
  b.ipaUrl = *url;
  for (auto [key, field] :
       {std::pair{"bundleIdHint", &b.bundleIdHint}, std::pair{"appName", &b.appName},
        std::pair{"udid", &b.udid}, std::pair{"appId", &b.appId}}) {
    auto v = optional(*o, key);
    if (!v) return std::unexpected(*record_error(v.error()));
    *field = *v;
  }
  return b;
}

std::expected<LinkBody, Response> read_link_body(const std::string& text) {
  auto o = read_json_body(text);
  if (!o) return std::unexpected(std::move(o.error()));
  auto token = required(*o, "token");
  if (!token) return std::unexpected(*record_error(token.error()));
  auto account = required(*o, "account");
  if (!account) return std::unexpected(*record_error(account.error()));
  return LinkBody{*token, *account};
}

// ---- Routes -------------------------------------------------------------

template <class F>
auto blocking(const Server& server, F f) {
  return run_blocking_or_inline(server.blocking, std::move(f));
}

asio::awaitable<Response> post_install(const Server& server, const InstallBody& body) {
  auto url = install::check_ipa_url(body.ipaUrl);
  if (!url) co_return api_error(400, url.error());
  std::optional<std::string> bundle_id;
  if (body.bundleIdHint) {
    std::string_view hint = text::trim(*body.bundleIdHint);
    if (!hint.empty()) {
      bundle_id = install::validate_bundle_id(hint);
      if (!bundle_id) co_return api_error(400, kBadHint);
    }
  }
  // Kept with the job and compared with every phone's: only a phone id's
  // shape, not the page's text at any length.
  std::optional<std::string> udid;
  if (body.udid) {
    std::string_view given = text::trim(*body.udid);
    if (!given.empty()) {
      if (!state::looks_like_udid(given)) co_return api_error(400, kBadUdid);
      udid = std::string(given);
    }
  }
  auto state = server.state;
  auto look_up = [state] { return state::active_apple_id(*state); };
  auto apple_id = co_await blocking(server, std::move(look_up));
  if (!apple_id)
    co_return json_answer(409, {{"code", "needsSignIn"}, {"error", std::string(kSignInFirst)}});

  install::InstallRequest request;
  request.ipa_url = std::string(url->buffer());
  request.app_name = body.appName ? std::string(text::first_chars(*body.appName, 80)) : "";
  request.source = install::DownloadSource{*url};
  request.bundle_id = bundle_id;
  request.udid = std::move(udid);
  if (body.appId) {
    std::string_view id = text::trim(*body.appId);
    if (!id.empty()) request.app_id = std::string(text::first_chars(id, 64));
  }
  const auto id = state::start_job_within(state, std::move(request), state::kUnfinishedJobsMost);
  if (!id) co_return api_error(429, state::sentence::kTooManyInstallsWaiting);
  co_return json_answer(202, {{"id", *id}, {"installId", *id}, {"state", "downloading"}});
}

Response get_install_status(const Server& server, const std::string& id) {
  auto job = state::job_by_id(*server.state, id);
  if (!job) return api_error(404, kNoSuchInstall);
  // The job record keeps its writer's key order; the house writer also turns
  // its exact progress number into digits (nlohmann's own would send it as
  // a marked string), and the app's name may not be UTF-8.
  return make(200, "application/json",
              json::dump_text(state::serialize_job(state::job_view(*job))));
}

asio::awaitable<Response> post_link(const Server& server, const LinkBody& body) {
  // The token first: both failures give the same answer.
  if (!is_hex64(body.token) || !looks_like_email(body.account)) co_return api_error(400, kNotALink);
  auto state = server.state;
  // Waits on the keyring in its lane, at most kKeyringAnswerWait; nothing of
  // the loopback API's own is held meanwhile.
  auto failed = co_await save_tolvo_link(*state, body.token, body.account);
  if (failed) co_return api_error(500, *failed);
  co_return make(204);
}

std::string_view wifi_scan_word(const state::AppState& state) {
  switch (state.mdns_creation.load(std::memory_order_acquire)) {
    case state::MdnsCreation::Running:
      return "on";
    case state::MdnsCreation::Failed:
      return "unavailable";
    case state::MdnsCreation::NotYet:
      break;
  }
  return "idle";
}

asio::awaitable<Response> get_status(const Server& server, bool crashes) {
  auto& state = *server.state;
  devices::nudge_doctor(state);
  if (crashes) {
    state.checkup.crash_reports_requested.store(true);
    state.checkup.nudge.raise();
  }
  const state::PhoneList phones = co_await state::read_phones(state);

  nlohmann::json out = nlohmann::json::object();
  out["app"] = "tolvo-companion";
  out["version"] = std::string(state::kVersion);
  auto shared = server.state;
  auto apple_id_of = [shared] { return state::active_apple_id(*shared); };
  auto apple_id = co_await blocking(server, std::move(apple_id_of));
  out["appleId"] = apple_id ? nlohmann::json(*apple_id) : nlohmann::json(nullptr);
  out["signInState"] = state::sign_in_status(state).state;
  out["usbDriver"] = phones.usbDriverOk ? "ok" : "missing";
  auto to_array = [](const std::vector<json::Json>& items) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& i : items) a.push_back(state::sorted_json(i));
    return a;
  };
  out["devices"] = to_array(state::device_statuses(state, phones));
  out["installs"] = to_array(state::install_statuses(state));
  out["pairedDevices"] = to_array(state::paired_devices(state));
  out["setUpDevices"] = to_array(state::set_up_devices(state));
  auto read_settings = [shared] { return state::load_settings(shared->data_dir); };
  auto settings = co_await blocking(server, std::move(read_settings));
  out["tolvoAccount"] =
      settings.tolvoAccount ? nlohmann::json(*settings.tolvoAccount) : nlohmann::json(nullptr);
  auto read_again = [shared] { return state::load_settings(shared->data_dir); };
  auto settings_again = co_await blocking(server, std::move(read_again));
  out["autoUpdate"] = settings_again.auto_update();
  out["wifiScan"] = std::string(wifi_scan_word(state));
  auto id_of = [shared] { return state::zovazizor_id(*shared); };
  out["zovazizorId"] = co_await blocking(server, std::move(id_of));
  auto wifi_hook = state.hooks.with([](const state::StateHooks& h) { return h.read_wifi_name; });
  std::optional<std::string> wifi;
  if (wifi_hook) {
    wifi = co_await wifi_hook(state);
  } else {
    wifi = state::cached_wifi_name(state);
  }
  out["wifiName"] = wifi ? nlohmann::json(*wifi) : nlohmann::json(nullptr);
  out["restartingDevices"] = to_array(state::restarting_devices(state, phones));
  out["computer"] =
      state::sorted_json(state::serialize_computer_status(state::computer_status(state)));
  out["apple"] = state::sorted_json(state::serialize_apple_status(state::apple_status(state)));
  auto job = state::current_job(state);
  out["job"] = job ? state::sorted_json(state::serialize_job_summary(*job)) : nullptr;
  auto problem = state::current_problem(state);
  out["problem"] = problem ? state::sorted_json(state::serialize_problem(*problem)) : nullptr;
  co_return json_answer(200, out);
}

// The "crashes" value of a form-encoded query; an error text when the query
// cannot be read (a key given twice).
std::expected<bool, std::string> crashes_of(std::string_view query) {
  std::optional<std::string> value;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    if (key != "crashes") continue;
    if (value) return std::unexpected("duplicate field `crashes`");
    value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
  }
  return value && asks_for_crashes(*value);
}

// ---- The connection -----------------------------------------------------

std::optional<std::string> first_field(const bhttp::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

void add_common(Response& res, const std::string& origin) {
  res.set("access-control-allow-origin", origin);
  res.set(bhttp::field::vary, "Origin");
  res.set(bhttp::field::cache_control, "no-store");
}

enum class Route { None, Status, Install, InstallStatus, Link };

struct Routed {
  Route route = Route::None;
  bool method_ok = false;
  std::string id;  // InstallStatus
  std::string query;
};

Routed route_of(std::string_view method, std::string_view target) {
  Routed r;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  if (path == "/status") {
    r.route = Route::Status;
    r.method_ok = method == "GET";
  } else if (path == "/install") {
    r.route = Route::Install;
    r.method_ok = method == "POST";
  } else if (path == "/link") {
    r.route = Route::Link;
    r.method_ok = method == "POST";
  } else if (path.starts_with("/install/") && path.size() > 9 &&
             path.find('/', 9) == std::string_view::npos) {
    r.route = Route::InstallStatus;
    r.method_ok = method == "GET";
    r.id = percent_decode(path.substr(9), false);
  }
  return r;
}

template <class Stream>
asio::awaitable<bool> send(Stream& stream, Response& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  co_return !ec && keep_alive;
}

// A refused read's answer (400, 413, 431), then the close; none when the
// read ended without anything to answer.
std::optional<Response> read_refusal(const http::ReadResult& read) {
  switch (read.end) {
    case http::ReadEnd::HeadTooLarge:
    case http::ReadEnd::TrailerTooLarge:
      return text_answer(431, "Request header fields too large");
    case http::ReadEnd::BodyTooLarge:
      return text_answer(413, "Failed to buffer the request body: length limit exceeded");
    case http::ReadEnd::Malformed:
      return text_answer(400, "Failed to buffer the request body: " + read.error.message());
    case http::ReadEnd::Done:
    case http::ReadEnd::Closed:
      break;
  }
  return std::nullopt;
}

// 127.0.0.1 is shared by every account on the computer, and the guard's
// "origin" and "host" show only that a browser sent a request, not whose: a
// connection is served only when the kernel's socket table names this
// program's user as the owner of its other end. The person's own browser,
// sandboxed or not, runs as the person.
bool made_by_own_user(const tcp::socket& socket, const Server& server) {
  boost::system::error_code local_ec, peer_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto peer = socket.remote_endpoint(peer_ec);
  if (local_ec || peer_ec) return false;  // already gone
  auto owner = platform::tcp_peer_owner(local, peer);
  if (owner && *owner == ::geteuid()) return true;
  // Each refusal counts, but another user's flood of connections must not
  // fill the log: the first, second, fourth, eighth... are written.
  const std::uint64_t count = server.refused_owners.fetch_add(1) + 1;
  if (std::has_single_bit(count)) {
    log::module("service")->warn(
        "refused a loopback API connection ({} so far): {}", count,
        owner ? fmt::format("it belongs to user {}, not to this program's user", *owner)
              : owner.error().one_line());
  }
  return false;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Server> server) {
  if (!made_by_own_user(socket, *server)) {
    // Closed with nothing read or answered: no route, no CORS word, no
    // sentence reaches another user's program.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer = http::server_buffer();
  for (;;) {
    Parser parser;
    // The body's limit is applied once the head has been judged.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(server->options.head_timeout);
    const auto read = co_await http::read_request_head(stream, buffer, parser);
    if (read.end != http::ReadEnd::Done) {
      if (auto res = read_refusal(read)) {
        if (read.end == http::ReadEnd::Malformed)
          *res = text_answer(400, "Bad request: " + read.error.message());
        co_await send(stream, *res, false);
        co_await http::linger_close(stream, 4 * kBodyLimit);
      }
      break;
    }
    const auto& head = parser.get();

    // The guard: both tests run before the answer is chosen.
    const auto origin = first_field(head, "origin");
    const bool origin_ok = origin_allowed(origin, server->site_host);
    const bool host_ok = host_allowed(first_field(head, "host"), server->port);
    if (!origin_ok || !host_ok) {
      Response res =
          api_error(403, fmt::format("Only {} may talk to Tolvo Zovazedez.", server->site_host));
      co_await send(stream, res, false);
      co_await http::linger_close(stream, 4 * kBodyLimit);
      break;
    }

    const std::string method(head.method_string());
    Response res;
    if (method == "OPTIONS") {
      res = make(204);
      res.set("access-control-allow-methods", "GET, POST, OPTIONS");
      res.set("access-control-allow-headers", "content-type");
      res.set("access-control-max-age", "600");
      res.set("access-control-allow-private-network", "true");
    } else {
      Routed r = route_of(method, head.target());
      if (r.route == Route::None) {
        res = make(404);
      } else if (!r.method_ok) {
        res = make(405);
      } else if (method == "POST") {
        const auto type = first_field(head, "content-type");
        const auto announced = parser.content_length();
        if (!type || !is_json_type(*type)) {
          res = text_answer(415, "Expected request with `Content-Type: application/json`");
        } else if (announced && *announced > kBodyLimit) {
          res = text_answer(413, "Failed to buffer the request body: length limit exceeded");
          add_common(res, *origin);
          co_await send(stream, res, false);
          co_await http::linger_close(stream, 4 * kBodyLimit);
          break;
        } else {
          parser.body_limit(kBodyLimit);
          stream.expires_after(server->options.body_timeout);
          const auto body_read = co_await http::read_request_body(stream, buffer, parser);
          if (body_read.end != http::ReadEnd::Done) {
            if (auto refused = read_refusal(body_read)) {
              add_common(*refused, *origin);
              co_await send(stream, *refused, false);
              co_await http::linger_close(stream, 4 * kBodyLimit);
            }
            break;
          }
          const std::string& body = parser.get().body();
          if (r.route == Route::Install) {
            auto b = read_install_body(body);
            if (b) {
              res = co_await post_install(*server, *b);
            } else {
              res = std::move(b.error());
            }
          } else {
            auto b = read_link_body(body);
            if (b) {
              res = co_await post_link(*server, *b);
            } else {
              res = std::move(b.error());
            }
          }
        }
      } else if (r.route == Route::Status) {
        auto crashes = crashes_of(r.query);
        if (crashes) {
          res = co_await get_status(*server, *crashes);
        } else {
          res = text_answer(400, "Failed to deserialize query string: " + crashes.error());
        }
      } else {
        res = get_install_status(*server, r.id);
      }
    }
    add_common(res, *origin);
    // A body left unread would be taken for the next request: close instead.
    const bool keep = parser.get().keep_alive() && parser.is_done();
    const bool go_on = co_await send(stream, res, keep);
    if (!go_on) {
      // A close with the body still arriving would reset the connection,
      // and a reset can take the answer with it before the caller reads it.
      if (!parser.is_done()) co_await http::linger_close(stream, 4 * kBodyLimit);
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::connection_aborted || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space;
}

}  // namespace

bool origin_allowed(const std::optional<std::string>& origin, std::string_view site_host) {
  if (!origin || !visible_ascii(*origin)) return false;
  return *origin == fmt::format("https://{}", site_host) ||
         *origin == fmt::format("https://www.{}", site_host);
}

bool host_allowed(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host || !visible_ascii(*host)) return false;
  return *host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port);
}

std::string error_body(std::string_view sentence) {
  return nlohmann::json{{"error", std::string(sentence)}}.dump();
}

bool asks_for_crashes(std::string_view value) {
  return value == "1" || ascii_lower(value) == "true";
}

asio::awaitable<void> serve_local_api(std::shared_ptr<state::AppState> state,
                                      LocalApiOptions options) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  // No SO_REUSEPORT: a second copy of the program must fail to bind.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    state::set_api_error(*state,
                         fmt::format("Another program is using port {}, so quit any other copy of "
                                     "Tolvo Zovazedez and open it again.",
                                     options.port));
    co_return;
  }
  state::set_api_error(*state, std::nullopt);

  auto server = std::make_shared<Server>();
  server->state = state;
  server->site_host =
      options.site_host.empty() ? std::string(state::kTolvoSiteHost) : options.site_host;
  server->port = acceptor.local_endpoint().port();
  // The runtime's own pool, which quit stops and joins before the runtime
  // goes, so a call still held in it never completes into a runtime that is
  // gone. No pool of the API's own: one that outlived the run would.
  server->blocking = state->hooks.with([](state::StateHooks& h) { return h.blocking_pool; });
  server->options = options;
  if (options.on_listening) options.on_listening(server->port);

  asio::steady_timer pause(executor);
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
    if (!aec) {
      asio::co_spawn(own_strand(executor),
                     http::contained(serve_connection(std::move(socket), server), "service"),
                     asio::detached);
      continue;
    }
    if (transient_accept_error(aec)) {
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (aec == asio::error::operation_aborted) break;
    state::set_api_error(*state, server->site_host + " cannot reach Zovazedez: " + aec.message());
    break;
  }
}

}  // namespace zovazizor::service::api
