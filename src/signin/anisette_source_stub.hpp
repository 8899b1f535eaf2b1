// TEMPORARY stand-in until the anisette data source lands on main; removed at
// that merge. Not for landing.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "signin/anisette.hpp"
#include "signin/grandslam.hpp"

namespace zovazizor::signin {

struct LockedAnisetteProvider {
  explicit LockedAnisetteProvider(std::shared_ptr<AnisetteProvider> p) : provider(std::move(p)) {}
  std::shared_ptr<AnisetteProvider> provider;
};
using AnisetteProviderHandle = std::shared_ptr<LockedAnisetteProvider>;
inline AnisetteProviderHandle share_anisette_provider(std::shared_ptr<AnisetteProvider> p) {
  return std::make_shared<LockedAnisetteProvider>(std::move(p));
}

struct AnisetteSource {
  AnisetteProviderHandle provider;
  std::shared_ptr<const AnisetteData> cached;
  Clock* clock = nullptr;
};

inline boost::asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam&) {
  auto r = co_await source.provider->provider->get_headers();
  if (!r) co_return fail(std::move(r).error());
  if (!r->data()) co_return fail_msg("anisette not provisioned");
  source.cached = std::make_shared<const AnisetteData>(*r->data());
  co_return source.cached;
}

struct AppleEndpoints {
  std::string auth_base;
  std::string extra_ca_pem;
  std::string developer_services_base = "https://developerservices2.apple.com";
};

}  // namespace zovazizor::signin
