// A developer session aimed at FakeDeveloperServices: an HTTP client that
// trusts the test authority, the account's client texts, token and
// directory id, and anisette data from a provider that hands out fixed
// values. Header-only, so that only the tests that use it link the sign-in
// library.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/http.hpp"
#include "fakes/fake_devservices.hpp"
#include "fakes/test_ca.hpp"
#include "signin/anisette.hpp"
#include "signin/developer_session.hpp"

namespace zovazizor::fakes {

// Always provisioned; every call gives the same values with a fresh time.
class StaticAnisetteProvider final : public signin::AnisetteProvider {
 public:
  explicit StaticAnisetteProvider(signin::AnisetteClientInfo info) : info_(std::move(info)) {}

  signin::AnisetteData data() const {
    signin::AnisetteData d;
    d.machine_id = "TUFDSElORS1JRA==";
    d.one_time_password = "T1RQLTE=";
    d.routing_info = "17106176";
    d.client_info = info_.client_info;
    d.device_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    d.local_user_id = std::string(64, 'a');
    d.generated_at = std::chrono::system_clock::now();
    return d;
  }
  int calls() const { return calls_; }

  boost::asio::awaitable<Result<signin::GetHeadersResult>> get_headers() override {
    ++calls_;
    co_return signin::GetHeadersResult{data()};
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
  signin::AnisetteClientInfo info_;
  std::atomic<int> calls_ = 0;
};

inline signin::AnisetteSource anisette_source_of(std::shared_ptr<signin::AnisetteProvider> p) {
  signin::AnisetteSource source;
  source.provider = signin::share_anisette_provider(std::move(p));
  return source;
}

// The account every test of the developer services uses.
inline FakeDeveloperServices::Account test_developer_account() {
  return {.client_info =
              "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 "
              "(com.apple.dt.Xcode/3594.4.19)>",
          .user_agent = "akd/1.0 CFNetwork/808.1.4",
          .adsid = "000123-05-4a5b6c7d-aaaa-bbbb-cccc-0123456789ab",
          .token = "AAAABLwIAAAAAGWdevtokenSECRET"};
}

// A session for `fake`. Keep the io_context alive longer than the session.
inline signin::DeveloperSession make_developer_session(boost::asio::io_context& io,
                                                       const FakeDeveloperServices& fake,
                                                       const TestCa& ca) {
  const auto& account = fake.account();
  http::ClientOptions options;
  options.extra_ca_pem = ca.root_pem;
  options.request_timeout = std::chrono::seconds(20);
  auto client = http::Client::create(io.get_executor(), options);
  if (!client) std::abort();
  signin::AnisetteClientInfo info{account.client_info, account.user_agent};
  signin::DeveloperSession session;
  session.xcode_token.token = account.token;
  session.adsid = account.adsid;
  session.grandslam = std::make_shared<const signin::GrandSlam>(std::move(*client), info);
  session.anisette = anisette_source_of(std::make_shared<StaticAnisetteProvider>(info));
  session.endpoints.developer_services_base = fake.base_url();
  return session;
}

}  // namespace zovazizor::fakes
