#include "signin/remote_v3.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/libsecret_store.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

ErrorChain body_error(const std::string& url, std::string message) {
  return ErrorChain::of(HttpError{HttpError::Kind::Body, std::nullopt, url,
                                  "error decoding response body: " + std::move(message)});
}

// The answer of "/v3/get_headers": {"result": "Headers", ...} or
// {"result": "GetHeadersError", "message": ...}; other keys are ignored.
struct HeadersAnswer {
  bool ok = false;
  std::string machine_id, one_time_password, routing_info;
  std::string message;
};

Result<HeadersAnswer> parse_headers_answer(std::string_view text) {
  auto parsed = json::parse_strict(text);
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

}  // namespace

Result<std::shared_ptr<RemoteV3AnisetteProvider>> RemoteV3AnisetteProvider::create(
    asio::any_io_executor executor, CredentialStoragePtr storage, std::string url,
    RemoteV3Options options) {
  auto client = http::Client::create(
      std::move(executor),
      {.connect_timeout = options.connect_timeout, .request_timeout = options.request_timeout});
  if (!client) return fail(std::move(client).error());
  std::shared_ptr<RemoteV3AnisetteProvider> p(new RemoteV3AnisetteProvider(std::move(*client)));
  p->url = std::move(url);
  p->storage = storage
                   ? std::move(storage)
                   : std::make_shared<KeyringStorage>(std::string(kDefaultAnisetteService),
                                                      std::make_shared<platform::LibsecretStore>());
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

asio::awaitable<Status> RemoteV3AnisetteProvider::provision(const GrandSlam&, bool) {
  // The provisioning session over the server's websocket is not part of this
  // build yet; callers see an anisette failure and move to the next server.
  co_return fail_msg("anisette provisioning is not available");
}

asio::awaitable<Result<AnisetteClientInfo>> fetch_client_info(
    const RemoteV3AnisetteProvider& provider) {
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
  body["adi_pb"] = base64(state.adi_pb ? std::span<const std::uint8_t>(*state.adi_pb)
                                       : std::span<const std::uint8_t>());
  body["identifier"] = base64(state.keychain_identifier);
  if (sim) {
    body["device_id"] = state.device_id();
    body["md_lu"] = state.local_user_id();
    body["sim"] = *sim;
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<GetHeadersResult>> fetch_anisette_headers(
    const RemoteV3AnisetteProvider& provider, std::optional<std::string> sim) {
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
      .generated_at = std::chrono::system_clock::now(),
  }};
}

}  // namespace zovazizor::signin
