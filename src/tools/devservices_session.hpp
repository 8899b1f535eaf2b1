// The developer session of the developer-services tools, from their shared
// options (kSessionOptions):
//   --developer-url https://HOST[:PORT] [--ca PEM] --adsid ID --token-file FILE
//   (--anisette-headers FILE.json | --anisette-url URL --auth-url URL)
//   [--client-info T --user-agent T] [--keyring]
// The token is read from a file, never from the command line (which other
// users can see), and is never printed. With --anisette-url the anisette
// data come from that server and are renewed as the program renews them;
// with --keyring its identity is kept in the Secret Service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/memory_secret_store.hpp"
#include "signin/anisette.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/credential_storage.hpp"
#include "signin/developer_session.hpp"
#include "signin/remote_v3.hpp"
#include "tools/probe.hpp"

namespace zovazizor::tools {

struct SessionOptions {
  std::string developer_url, ca_path, adsid, token_file, anisette_headers, anisette_url, auth_url;
  std::string client_info, user_agent;
  bool keyring = false;  // keep stored identities and keys in the Secret Service
};

inline constexpr probe::Option kAnisetteHeaders{"--anisette-headers", "FILE.json"};
inline constexpr probe::Option kClientInfo{"--client-info", "T"};
inline constexpr probe::Option kUserAgent{"--user-agent", "T"};
inline constexpr probe::Option kSessionOptions[] = {
    probe::kDeveloperUrl, probe::kCa,      probe::kAdsid, probe::kTokenFile, kAnisetteHeaders,
    probe::kAnisetteUrl,  probe::kAuthUrl, kClientInfo,   kUserAgent,        probe::kKeyring,
};

inline SessionOptions session_options(const probe::Args& args) {
  const probe::Common c = probe::common(args);
  return SessionOptions{
      .developer_url = c.developer_url.value_or(""),
      .ca_path = c.ca.value_or(""),
      .adsid = c.adsid.value_or(""),
      .token_file = c.token_file.value_or(""),
      .anisette_headers = args.get(kAnisetteHeaders.name).value_or(""),
      .anisette_url = c.anisette_url.value_or(""),
      .auth_url = c.auth_url.value_or(""),
      .client_info = args.get(kClientInfo.name).value_or(""),
      .user_agent = args.get(kUserAgent.name).value_or(""),
      .keyring = c.keyring,
  };
}

inline bool session_options_complete(const SessionOptions& o) {
  return o.developer_url.starts_with("https://") && !o.adsid.empty() && !o.token_file.empty() &&
         (o.anisette_headers.empty() != o.anisette_url.empty()) &&
         (o.anisette_url.empty() || !o.auth_url.empty());
}

inline platform::SecretStorePtr secret_store(bool keyring) {
  if (keyring) return std::make_shared<platform::LibsecretStore>();
  return std::make_shared<platform::MemorySecretStore>();
}

inline Result<std::string> read_text(const std::string& path) {
  return with_context(read_file(path), "Cannot read " + path);
}

// Anisette values read once from a JSON object of header names and values.
class FileAnisetteProvider final : public signin::AnisetteProvider {
 public:
  FileAnisetteProvider(signin::AnisetteData data, signin::AnisetteClientInfo info)
      : data_(std::move(data)), info_(std::move(info)) {}

  boost::asio::awaitable<Result<signin::GetHeadersResult>> get_headers() override {
    signin::AnisetteData d = data_;
    d.generated_at = std::chrono::system_clock::now();
    co_return signin::GetHeadersResult{std::move(d)};
  }
  boost::asio::awaitable<Result<signin::GetHeadersResult>> get_headers_with(std::string) override {
    co_return co_await get_headers();
  }
  boost::asio::awaitable<Result<signin::AnisetteClientInfo>> client_info() override {
    co_return info_;
  }
  boost::asio::awaitable<Status> provision(const signin::GrandSlam&, bool) override {
    co_return Status{};
  }

 private:
  signin::AnisetteData data_;
  signin::AnisetteClientInfo info_;
};

inline Result<signin::AnisetteData> read_anisette_headers(const std::string& path) {
  std::string text = ZV_TRY(read_text(path));
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return fail_msg("The anisette headers file is not a JSON object");
  auto get = [&](const char* name) -> std::string {
    auto it = json.find(name);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  signin::AnisetteData d;
  d.one_time_password = get("X-Apple-I-MD");
  d.machine_id = get("X-Apple-I-MD-M");
  d.device_id = get("X-Mme-Device-Id");
  d.routing_info = get("X-Apple-I-MD-RINFO");
  if (d.one_time_password.empty() || d.machine_id.empty() || d.device_id.empty())
    return fail_msg(
        "The anisette headers file needs X-Apple-I-MD, X-Apple-I-MD-M and X-Mme-Device-Id");
  return d;
}

// The anisette source of a session over an anisette server, as a sign-in
// builds it: the server's provider (its identity kept in the run's secret
// store), its client texts, and the authentication service's client with
// the URL bag that provisioning needs. The source renews the data as the
// program's does.
inline boost::asio::awaitable<Result<signin::DeveloperSession>> server_anisette_session(
    const SessionOptions& o, std::string ca_pem) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto storage = std::make_shared<signin::KeyringStorage>(
      signin::anisette_service_name(o.anisette_url), secret_store(o.keyring));
  auto provider = signin::RemoteV3AnisetteProvider::create(executor, storage, o.anisette_url,
                                                           {.extra_ca_pem = ca_pem});
  if (!provider) co_return fail(std::move(provider).error());
  auto info = co_await (*provider)->client_info();
  if (!info) co_return fail(std::move(info).error().context("Failed to get anisette client info"));

  signin::AppleEndpoints endpoints;
  endpoints.auth_base = o.auth_url;
  while (endpoints.auth_base.ends_with('/')) endpoints.auth_base.pop_back();
  endpoints.extra_ca_pem = std::move(ca_pem);
  auto client = signin::build_http_client(executor, endpoints);
  if (!client) co_return fail(std::move(client).error());
  auto bag = co_await signin::fetch_url_bag(*client, *info, endpoints);
  if (!bag) co_return fail(std::move(bag).error());

  signin::DeveloperSession session;
  session.grandslam =
      std::make_shared<const signin::GrandSlam>(std::move(*client), *info, std::move(*bag));
  session.anisette =
      signin::AnisetteSource{signin::share_anisette_provider(*provider), nullptr, nullptr};
  co_return session;
}

// The session; its HTTP client runs on the calling coroutine's executor.
inline boost::asio::awaitable<Result<signin::DeveloperSession>> make_developer_session(
    const SessionOptions& o) {
  auto executor = co_await boost::asio::this_coro::executor;
  http::ClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(10);
  client_options.request_timeout = std::chrono::seconds(60);
  if (!o.ca_path.empty()) {
    auto pem = read_text(o.ca_path);
    if (!pem) co_return fail(std::move(pem).error());
    client_options.extra_ca_pem = std::move(*pem);
  }

  auto token = read_text(o.token_file);
  if (!token) co_return fail(std::move(token).error());
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();

  if (!o.anisette_url.empty()) {
    auto session = co_await server_anisette_session(o, client_options.extra_ca_pem);
    if (!session) co_return fail(std::move(session).error());
    session->xcode_token.token = std::move(*token);
    session->adsid = o.adsid;
    session->endpoints.developer_services_base = o.developer_url;
    co_return session;
  }

  auto client = http::Client::create(executor, client_options);
  if (!client) co_return fail(std::move(client).error());
  if (o.client_info.empty() || o.user_agent.empty())
    co_return fail_msg("--anisette-headers needs --client-info and --user-agent");
  signin::AnisetteClientInfo info{o.client_info, o.user_agent};
  auto data = read_anisette_headers(o.anisette_headers);
  if (!data) co_return fail(std::move(data).error());

  signin::DeveloperSession session;
  session.xcode_token.token = std::move(*token);
  session.adsid = o.adsid;
  session.grandslam = std::make_shared<const signin::GrandSlam>(std::move(*client), info);
  session.anisette.provider = signin::share_anisette_provider(
      std::make_shared<FileAnisetteProvider>(std::move(*data), info));
  session.endpoints.developer_services_base = o.developer_url;
  co_return session;
}

}  // namespace zovazizor::tools
