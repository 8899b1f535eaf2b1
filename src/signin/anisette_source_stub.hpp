// TEMPORARY stand-in until the anisette data source lands on main; removed at
// that merge. Not for landing.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "signin/anisette.hpp"
#include "signin/grandslam.hpp"

namespace zovazizor::signin {

struct AnisetteSource {
  std::shared_ptr<AnisetteProvider> provider;
  std::shared_ptr<const AnisetteData> cached;
};

inline boost::asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam&) {
  auto r = co_await source.provider->get_headers();
  if (!r) co_return fail(std::move(r).error());
  if (!r->data()) co_return fail_msg("anisette not provisioned");
  source.cached = std::make_shared<const AnisetteData>(*r->data());
  co_return source.cached;
}

struct AppleEndpoints {
  std::string developer_services_base = "https://developerservices2.apple.com";
  std::string extra_roots_pem;
};

}  // namespace zovazizor::signin
