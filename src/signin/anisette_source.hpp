// Where a user of anisette data gets it: a shared provider and the last data
// it gave, reused for 61 seconds and otherwise regenerated (provisioning the
// provider's identity when the server does not know it).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "signin/anisette.hpp"

namespace zovazizor::signin {

class GrandSlam;

// A provider behind its reader-writer lock: header and client-info requests
// under the read lock (any number at once), provisioning under the write lock.
struct LockedAnisetteProvider {
  explicit LockedAnisetteProvider(std::shared_ptr<AnisetteProvider> p) : provider(std::move(p)) {}
  AsyncSharedMutex lock;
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
  // Measures the data's age; the process clock when null. Use the same clock
  // as the provider, which stamps `generated_at` with it.
  Clock* clock = nullptr;
};

// Cached data younger than this is handed out again.
inline constexpr std::int64_t kAnisetteMaxAgeTicks = 610'000'000;  // 100 ns ticks: 61 s

// The cached data while it is younger than 61 s, else fresh data from
// regenerate_anisette_data (3 rounds), which then becomes the cached data.
// A failure leaves the cached data as it was.
boost::asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam& grandslam);

// Asks the provider for headers and, while it says it is not provisioned,
// provisions it (with a reset when the server forgot the identity) and asks
// again, for at most `attempts` rounds. Never holds both locks: the read lock
// is given up before the write lock is asked for.
boost::asio::awaitable<Result<AnisetteData>> regenerate_anisette_data(
    const AnisetteProviderHandle& provider, const GrandSlam& grandslam, unsigned attempts);

}  // namespace zovazizor::signin
