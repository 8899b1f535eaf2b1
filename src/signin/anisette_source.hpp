// Where a user of anisette data gets it: a shared provider and the last data
// it gave, reused for 61 seconds and otherwise asked for afresh.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "signin/anisette.hpp"

namespace zovazizor::signin {

class GrandSlam;

// A provider shared by every source made from one sign-in.
struct LockedAnisetteProvider {
  explicit LockedAnisetteProvider(std::shared_ptr<AnisetteProvider> p) : provider(std::move(p)) {}
  std::shared_ptr<AnisetteProvider> provider;
};
using AnisetteProviderHandle = std::shared_ptr<LockedAnisetteProvider>;

inline AnisetteProviderHandle share_anisette_provider(std::shared_ptr<AnisetteProvider> p) {
  return std::make_shared<LockedAnisetteProvider>(std::move(p));
}

// Held by the login's account and by each developer session; copies share
// the provider and start from the same cached data.
struct AnisetteSource {
  AnisetteProviderHandle provider;
  // Replaced only by a successful regeneration.
  std::shared_ptr<const AnisetteData> cached;
  // Measures the data's age; the process clock when null.
  Clock* clock = nullptr;
};

// Cached data younger than this is handed out again.
inline constexpr std::int64_t kAnisetteMaxAgeTicks = 610'000'000;  // 100 ns ticks: 61 s

// The cached data while it is younger than 61 s, else fresh data from the
// provider, which then becomes the cached data. A failure leaves the cached
// data as it was.
boost::asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam& grandslam);

}  // namespace zovazizor::signin
