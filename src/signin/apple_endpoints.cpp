#include "signin/apple_endpoints.hpp"

#include <chrono>

#include "base/log.hpp"
#include "signin/grandslam.hpp"

extern const unsigned char zv_apple_root_ca_pem[];
extern const std::size_t zv_apple_root_ca_pem_size;

namespace zovazizor::signin {

namespace asio = boost::asio;

std::string_view apple_root_ca_pem() {
  return {reinterpret_cast<const char*>(zv_apple_root_ca_pem), zv_apple_root_ca_pem_size};
}

AppleEndpoints AppleEndpoints::defaults() {
  return AppleEndpoints{
      .auth_base = ZV_APPLE_AUTH_URL,
      .extra_ca_pem = {},
      .developer_services_base = "https://" ZV_DEVELOPER_SERVICES_HOST,
      .anisette_servers = {ZV_ANISETTE_SERVER_1, ZV_ANISETTE_SERVER_2, ZV_ANISETTE_SERVER_3}};
}

Result<http::Client> build_http_client(asio::any_io_executor executor,
                                       const AppleEndpoints& endpoints) {
  std::string roots(apple_root_ca_pem());
  if (!endpoints.extra_ca_pem.empty()) {
    // Read on their own first: behind Apple's certificate, text that holds
    // no certificate would pass unnoticed.
    if (auto extra = http::make_trust_store(endpoints.extra_ca_pem); !extra)
      return fail(std::move(extra).error().context("Failed to build HTTP client"));
    if (!roots.ends_with('\n')) roots += '\n';
    roots += endpoints.extra_ca_pem;
  }
  auto client =
      http::Client::create(std::move(executor), {.extra_ca_pem = std::move(roots),
                                                 .connect_timeout = std::chrono::seconds(10),
                                                 .request_timeout = std::chrono::seconds(60),
                                                 .title_case_headers = true});
  if (!client) return fail(std::move(client).error().context("Failed to build HTTP client"));
  return std::move(*client);
}

asio::awaitable<Result<plist::Dict>> fetch_url_bag(const http::Client& client,
                                                   const AnisetteClientInfo& info,
                                                   const AppleEndpoints& endpoints) {
  log::module("grandslam")->debug("Fetching URL bag from GrandSlam");
  auto headers = grandslam_base_headers(info);
  if (!headers) co_return fail(std::move(headers).error());
  if (auto ok = headers->set("X-Mme-Client-Info", std::string(kUrlBagClientInfo)); !ok)
    co_return fail(std::move(ok).error());
  http::Request request = http::get(endpoints.auth_url("/grandslam/GsService2/lookup"));
  request.headers = std::move(*headers);
  request.max_body_bytes = kSignInReplyLimit;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    const HttpError* e = response.error().find<HttpError>();
    const char* what = e && e->kind == HttpError::Kind::Body
                           ? "Failed to read URL Bag response text"
                           : "Failed to fetch URL Bag";
    co_return fail(std::move(response).error().context(what));
  }
  auto parsed = plist::parse(std::string_view(response->body));
  if (!parsed) co_return fail(std::move(parsed).error().context("Failed to parse URL Bag plist"));
  const plist::Dict* root = parsed->dict();
  if (!root)
    co_return fail(ErrorChain::of(PlistError{"the URL bag is not a dictionary"})
                       .context("Failed to parse URL Bag plist"));
  const plist::Dict* urls = root->get_dict("urls");
  if (!urls) co_return fail_msg("URL Bag plist missing 'urls' dictionary");
  co_return *urls;
}

}  // namespace zovazizor::signin
