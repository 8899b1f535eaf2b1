#include "signin/remote_v3.hpp"

#include <cctype>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"
#include "base/websocket.hpp"
#include "platform/libsecret_store.hpp"
#include "signin/grandslam.hpp"
#include "signin/plist_getters.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

ErrorChain body_error(const std::string& url, std::string message) {
  return ErrorChain::of(HttpError{HttpError::Kind::Body, std::nullopt, url,
                                  "error decoding response body: " + std::move(message)});
}

}  // namespace

Result<HeadersAnswer> parse_headers_answer(std::string_view text) {
  auto parsed = json::parse_strict(text, kAnisetteReadBudget);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail(JsonError{"expected an object"});
  auto tag = json::required_string(j, "result");
  if (!tag) return fail(std::move(tag).error());
  HeadersAnswer a;
  if (*tag == "Headers") {
    a.ok = true;
    a.machine_id = ZV_TRY(json::required_string(j, "X-Apple-I-MD-M"));
    a.one_time_password = ZV_TRY(json::required_string(j, "X-Apple-I-MD"));
    a.routing_info = ZV_TRY(json::required_string(j, "X-Apple-I-MD-RINFO"));
  } else if (*tag == "GetHeadersError") {
    a.message = ZV_TRY(json::required_string(j, "message"));
  } else {
    return fail(JsonError{"unknown variant \"" + *tag + "\""});
  }
  return a;
}

Result<std::shared_ptr<RemoteV3AnisetteProvider>> RemoteV3AnisetteProvider::create(
    asio::any_io_executor executor, CredentialStoragePtr storage, std::string url,
    RemoteV3Options options) {
  auto client =
      http::Client::create(std::move(executor), {.extra_ca_pem = options.extra_ca_pem,
                                                 .connect_timeout = options.connect_timeout,
                                                 .request_timeout = options.request_timeout,
                                                 .max_body_bytes = kAnisetteReplyLimit});
  if (!client) return fail(std::move(client).error());
  std::shared_ptr<RemoteV3AnisetteProvider> p(new RemoteV3AnisetteProvider(std::move(*client)));
  p->url = std::move(url);
  p->storage = storage
                   ? std::move(storage)
                   : std::make_shared<KeyringStorage>(std::string(kDefaultAnisetteService),
                                                      std::make_shared<platform::LibsecretStore>());
  p->options = std::move(options);
  return p;
}

asio::awaitable<Result<GetHeadersResult>> RemoteV3AnisetteProvider::get_headers() {
  co_return co_await fetch_anisette_headers(*this, std::nullopt);
}

asio::awaitable<Result<GetHeadersResult>> RemoteV3AnisetteProvider::get_headers_with(
    std::string sim) {
  co_return co_await fetch_anisette_headers(*this, std::move(sim));
}

asio::awaitable<Result<AnisetteClientInfo>> RemoteV3AnisetteProvider::client_info() {
  co_return co_await fetch_client_info(*this);
}

asio::awaitable<Status> RemoteV3AnisetteProvider::provision(const GrandSlam& grandslam,
                                                            bool reset) {
  co_return co_await load_or_provision_state(*this, grandslam, reset);
}

Status require_protected_anisette_url(const std::string& url) {
  const std::string_view scheme = std::string_view(url).substr(0, url.find("://"));
  const bool plain = text::ascii_iequal(scheme, "http");
  if (!plain || is_loopback_url(url)) return {};
  static std::mutex mutex;
  static std::set<std::string> warned;
  bool first = false;
  {
    std::lock_guard lock(mutex);
    first = warned.insert(url).second;
  }
  if (first)
    log::module("anisette")
        ->warn("not using the anisette server {}: it is not reached over https", url);
  return fail_msg("Refusing to use the anisette server over an unencrypted connection to " + url);
}

asio::awaitable<Result<AnisetteClientInfo>> fetch_client_info(
    const RemoteV3AnisetteProvider& provider) {
  if (auto safe = require_protected_anisette_url(provider.url); !safe)
    co_return fail(std::move(safe).error());
  const std::string url = provider.url + "/v3/client_info";
  auto response = co_await provider.client.send(http::get(url));
  // The status is decided before the body, also when the body broke off.
  const HttpError* e = response ? nullptr : response.error().find<HttpError>();
  const bool body_broke = e && e->kind == HttpError::Kind::Body;
  if (!response && !body_broke) {
    co_return fail(std::move(response).error().context(
        "Failed to request /v3/client_info from anisette server"));
  }
  const int status = response ? response->status : e->status.value_or(0);
  if (status >= 400) {
    co_return fail(ErrorChain::of(HttpError{HttpError::Kind::Status, status, url, ""})
                       .context("anisette server returned an error for /v3/client_info"));
  }
  if (!response) {
    co_return fail(std::move(response).error().context("Failed to parse /v3/client_info response"));
  }
  auto info = parse_anisette_client_info(response->body);
  if (!info)
    co_return fail(std::move(info).error().context("Failed to parse /v3/client_info response"));
  co_return std::move(*info);
}

std::string anisette_headers_request_body(const AnisetteState& state,
                                          const std::optional<std::string>& sim) {
  // nlohmann::json keeps object keys in a std::map: byte order, as the server expects.
  nlohmann::json body = nlohmann::json::object();
  body["adi_pb"] = base64_encode(state.adi_pb ? std::span<const std::uint8_t>(*state.adi_pb)
                                              : std::span<const std::uint8_t>());
  body["identifier"] = base64_encode(state.keychain_identifier);
  if (sim) {
    body["device_id"] = state.device_id();
    body["md_lu"] = state.local_user_id();
    body["sim"] = *sim;
  }
  return json::dump_text(body);
}

asio::awaitable<Result<GetHeadersResult>> fetch_anisette_headers(
    const RemoteV3AnisetteProvider& provider, std::optional<std::string> sim) {
  if (auto safe = require_protected_anisette_url(provider.url); !safe)
    co_return fail(std::move(safe).error());
  if (!provider.state || !provider.state->adi_pb)
    co_return GetHeadersResult{GetHeadersResult::NeedsProvisioning{}};
  // Copied before the first wait: the identity may not change under a reader,
  // but this keeps the request consistent with itself regardless.
  const AnisetteState state = *provider.state;

  auto info = co_await fetch_client_info(provider);
  if (!info) co_return fail(std::move(info).error());

  const std::string url = provider.url + "/v3/get_headers";
  http::Request request = http::post(url, anisette_headers_request_body(state, sim));
  if (auto ok = request.headers.set("Content-Type", "application/json"); !ok)
    co_return fail(std::move(ok).error());
  request.check_status = true;
  auto response = co_await provider.client.send(std::move(request));
  if (!response) co_return fail(std::move(response).error());

  auto answer = parse_headers_answer(response->body);
  if (!answer) co_return fail(body_error(url, answer.error().one_line()));

  if (!answer->ok) {
    if (answer->message.find("-45061") != std::string::npos) {
      log::module("anisette")->warn("Server says anisette not provisioned");
      co_return GetHeadersResult{GetHeadersResult::NeedsReprovisioning{}};
    }
    ErrorChain e = ErrorChain::message("Failed to get anisette headers");
    e.attach(answer->message);
    co_return fail(std::move(e));
  }

  co_return GetHeadersResult{AnisetteData{
      .machine_id = std::move(answer->machine_id),
      .one_time_password = std::move(answer->one_time_password),
      .routing_info = std::move(answer->routing_info),
      .client_info = std::move(info->client_info),
      .device_id = state.device_id(),
      .local_user_id = state.local_user_id(),
      .generated_at = provider.clock().system_now(),
  }};
}

// ---- Provisioning

Result<ProvisioningMessage> parse_provisioning_message(std::string_view text) {
  using K = ProvisioningMessage::Kind;
  auto parsed = json::parse_strict(text, kAnisetteReadBudget);
  if (!parsed) return fail(std::move(parsed).error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail(JsonError{"expected an object"});
  const std::string tag = ZV_TRY(json::required_string(j, "result"));
  struct Variant {
    const char* tag;
    K kind;
    const char* field;
  };
  static constexpr Variant kVariants[] = {
      {"GiveIdentifier", K::GiveIdentifier, nullptr},
      {"GiveStartProvisioningData", K::GiveStartProvisioningData, nullptr},
      {"GiveEndProvisioningData", K::GiveEndProvisioningData, "cpim"},
      {"ProvisioningSuccess", K::ProvisioningSuccess, "adi_pb"},
      {"Timeout", K::Timeout, nullptr},
      {"InvalidIdentifier", K::InvalidIdentifier, nullptr},
      {"StartProvisioningError", K::StartProvisioningError, "message"},
      {"EndProvisioningError", K::EndProvisioningError, "message"},
  };
  for (const auto& v : kVariants) {
    if (tag != v.tag) continue;
    ProvisioningMessage m{v.kind, {}};
    if (v.field) m.field = ZV_TRY(json::required_string(j, v.field));
    return m;
  }
  return fail(JsonError{"unknown variant \"" + tag + "\""});
}

namespace {

std::string compact(const nlohmann::json& object) {
  return json::dump_text(object);
}

ErrorChain closed_unexpectedly(std::optional<ErrorChain> cause = std::nullopt) {
  if (!cause) return ErrorChain::message("Provisioning socket closed unexpectedly");
  return std::move(*cause).context("Provisioning socket closed unexpectedly");
}

asio::awaitable<Status> send_socket_message(ws::Client& socket, std::string text) {
  co_return co_await socket.send_text(std::move(text));
}

}  // namespace

std::string provisioning_socket_url(std::string_view url) {
  std::string out(url);
  out += "/v3/provisioning_session";
  auto replace_all = [&out](std::string_view from, std::string_view to) {
    for (std::size_t at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  replace_all("https://", "wss://");
  replace_all("http://", "ws://");
  return out;
}

bool is_loopback_url(std::string_view url) {
  std::string_view host = url;
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos)
    host.remove_prefix(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(lower, ec);
  return !ec && address.is_loopback();
}

namespace {

// The conversation of one provisioning session, up to its first terminal
// message; at most `message_limit` messages are taken.
asio::awaitable<Status> converse(ws::Client& socket_ref, AnisetteState& state,
                                 const GrandSlam& grandslam, const std::string& start_url,
                                 const std::string& finish_url, unsigned message_limit) {
  auto log = log::module("anisette");
  ws::Client* socket = &socket_ref;
  unsigned messages = 0;
  for (;;) {
    auto message = co_await socket->read();
    if (!message) {
      const ErrorChain& e = message.error();
      const ws::WebSocketError* wse = e.find<ws::WebSocketError>();
      if (e.find<TimeoutError>() || (wse && wse->kind == ws::WebSocketError::Kind::Closed))
        co_return fail(closed_unexpectedly(std::move(message).error()));
      co_return fail(std::move(message).error());
    }
    if (message->kind != ws::Message::Kind::Text) co_return fail(closed_unexpectedly());
    if (++messages > message_limit)
      co_return fail_msg(fmt::format("The anisette server sent more than {} provisioning messages",
                                     message_limit));
    // The final message carries the identity's secret: only its size is logged.
    log->debug("Received provisioning message: {} bytes", message->data.size());
    auto parsed = parse_provisioning_message(message->data);
    if (!parsed) co_return fail(std::move(parsed).error());

    using K = ProvisioningMessage::Kind;
    switch (parsed->kind) {
      case K::GiveIdentifier: {
        nlohmann::json answer{{"identifier", base64_encode(state.keychain_identifier)}};
        if (auto sent = co_await send_socket_message(*socket, compact(answer)); !sent)
          co_return fail(std::move(sent).error().context("Failed to send identifier"));
        break;
      }
      case K::GiveStartProvisioningData: {
        auto headers = anisette_request_headers(state);
        if (!headers) co_return fail(std::move(headers).error());
        plist::Dict body{{"Header", plist::Value(plist::Dict{})},
                         {"Request", plist::Value(plist::Dict{})}};
        auto answer = co_await send_grandslam_request(grandslam, start_url, std::move(body),
                                                      std::move(*headers));
        if (!answer)
          co_return fail(
              std::move(answer).error().context("Failed to send start provisioning request"));
        auto spim = plist_get_string(*answer, "spim");
        if (!spim)
          co_return fail(
              std::move(spim).error().context("Start provisioning response missing spim"));
        nlohmann::json reply{{"spim", std::move(*spim)}};
        if (auto sent = co_await send_socket_message(*socket, compact(reply)); !sent)
          co_return fail(std::move(sent).error().context("Failed to send start provisioning data"));
        break;
      }
      case K::GiveEndProvisioningData: {
        auto headers = anisette_request_headers(state);
        if (!headers) co_return fail(std::move(headers).error());
        plist::Dict body{
            {"Header", plist::Value(plist::Dict{})},
            {"Request", plist::Value(plist::Dict{{"cpim", plist::Value(parsed->field)}})}};
        auto answer = co_await send_grandslam_request(grandslam, finish_url, std::move(body),
                                                      std::move(*headers));
        if (!answer)
          co_return fail(
              std::move(answer).error().context("Failed to send end provisioning request"));
        auto ptm = plist_get_string(*answer, "ptm");
        if (!ptm)
          co_return fail(std::move(ptm).error().context("End provisioning response missing ptm"));
        auto tk = plist_get_string(*answer, "tk");
        if (!tk)
          co_return fail(std::move(tk).error().context("End provisioning response missing tk"));
        nlohmann::json reply{{"ptm", std::move(*ptm)}, {"tk", std::move(*tk)}};
        if (auto sent = co_await send_socket_message(*socket, compact(reply)); !sent)
          co_return fail(std::move(sent).error());
        break;
      }
      case K::ProvisioningSuccess: {
        auto blob = base64_decode(parsed->field);
        if (!blob) co_return fail(std::move(blob).error());
        state.adi_pb = std::move(*blob);
        // The identity is provisioned once the blob is in: a server that
        // drops the connection instead of taking the close frame does not
        // undo that.
        if (auto closed = co_await socket->close(); !closed)
          log->debug("the provisioning socket did not take the close frame: {}",
                     closed.error().one_line());
        log->info("Provisioning successful");
        co_return Status{};
      }
      case K::Timeout:
        co_return fail_msg("Anisette provisioning timed out");
      case K::InvalidIdentifier:
        co_return fail_msg("Anisette provisioning failed: invalid identifier");
      case K::StartProvisioningError: {
        ErrorChain e =
            ErrorChain::message("Anisette provisioning failed: start provisioning error");
        e.attach(parsed->field);
        co_return fail(std::move(e));
      }
      case K::EndProvisioningError: {
        ErrorChain e = ErrorChain::message("Anisette provisioning failed: end provisioning error");
        e.attach(parsed->field);
        co_return fail(std::move(e));
      }
    }
  }
}

}  // namespace

asio::awaitable<Status> provision_over_websocket(const std::string& url, AnisetteState& state,
                                                 const GrandSlam& grandslam,
                                                 const RemoteV3Options& options) {
  auto log = log::module("anisette");
  // The session sends the identity and receives its provisioning blob: over
  // a plain connection that would be readable on the way.
  if (url.starts_with("http://") && !is_loopback_url(url))
    co_return fail_msg(
        "Refusing to provision the anisette identity over an unencrypted connection to " + url);

  auto start_url = url_bag_endpoint(grandslam.url_bag, "midStartProvisioning");
  if (!start_url) co_return fail(std::move(start_url).error());
  auto finish_url = url_bag_endpoint(grandslam.url_bag, "midFinishProvisioning");
  if (!finish_url) co_return fail(std::move(finish_url).error());

  const std::string socket_url = provisioning_socket_url(url);
  log->debug("Starting provisioning at {}", socket_url);
  Clock& clock = options.clock ? *options.clock : default_clock();
  // Named, not a temporary inside the co_await (see base/async.hpp).
  ws::Options socket_options{.extra_ca_pem = options.extra_ca_pem,
                             .max_message_bytes = kAnisetteReplyLimit,
                             .connect_timeout = options.socket_connect_timeout,
                             .io_timeout = options.socket_wait_timeout,
                             .clock = &clock};
  auto connected = co_await ws::Client::connect(socket_url, std::move(socket_options));
  if (!connected) {
    ErrorChain cause = connected.error().find<TimeoutError>()
                           ? ErrorChain::message(
                                 "Timed out connecting to provisioning socket. Try a different "
                                 "anisette server.")
                           : std::move(connected).error();
    co_return fail(std::move(cause).context("Failed to connect to provisioning socket"));
  }
  std::unique_ptr<ws::Client> socket = std::move(*connected);
  log->debug("Connected to provisioning socket");

  // Dropped without a close frame on every failure; the overall limit closes
  // it under whatever the session waits for.
  const std::string start = *start_url;
  const std::string finish = *finish_url;
  auto talk = converse(*socket, state, grandslam, start, finish, options.session_message_limit);
  bool timed_out = false;
  auto watchdog = [&]() -> asio::awaitable<void> {
    co_await clock.sleep_for(options.session_limit);
    timed_out = true;
    socket->abort();
  };
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (std::move(talk) || watchdog());
  if (ended.index() == 0 && !timed_out) co_return std::move(std::get<0>(ended));
  co_return fail(TimeoutError{fmt::format("Anisette provisioning took longer than {} s",
                                          options.session_limit.count() / 1000)});
}

asio::awaitable<Status> load_or_provision_state(RemoteV3AnisetteProvider& provider,
                                                const GrandSlam& grandslam, bool reset) {
  auto log = log::module("anisette");
  auto info = co_await fetch_client_info(provider);
  if (!info) co_return fail(std::move(info).error());

  if (reset) {
    log->warn("Resetting anisette state");
    provider.state = AnisetteState::create();
  } else if (!provider.state) {
    auto stored = co_await provider.storage->retrieve_data(std::string(kAnisetteStateKey));
    if (!stored) {
      // A store that cannot be read now may hold a provisioned identity: making
      // a new one would overwrite it once provisioned.
      co_return fail(std::move(stored).error().context("Failed to read stored anisette state"));
    }
    if (!*stored) {
      log->info("No existing anisette state found");
      provider.state = AnisetteState::create();
    } else if (auto decoded = decode_anisette_state(**stored); decoded) {
      log->info("Loaded existing anisette state");
      provider.state = std::move(*decoded);
    } else {
      log->warn("Failed to parse existing anisette state, starting fresh");
      provider.state = AnisetteState::create();
    }
  }

  if (!provider.state->adi_pb) {
    log->info("Provisioning required...");
    auto session = co_await provision_over_websocket(provider.url, *provider.state, grandslam,
                                                     provider.options);
    if (!session) co_return fail(std::move(session).error().context("Failed to provision"));
  }

  auto stored_form = encode_anisette_state(*provider.state);
  if (!stored_form) co_return fail(std::move(stored_form).error());
  std::vector<std::uint8_t> bytes(stored_form->begin(), stored_form->end());
  if (auto ok =
          co_await provider.storage->store_data(std::string(kAnisetteStateKey), std::move(bytes));
      !ok)
    co_return fail(std::move(ok).error());
  co_return Status{};
}

}  // namespace zovazizor::signin
