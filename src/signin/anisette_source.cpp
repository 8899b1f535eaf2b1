#include "signin/anisette_source.hpp"

#include "base/log.hpp"

namespace zovazizor::signin {

boost::asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam&) {
  const Clock& clock = source.clock ? *source.clock : default_clock();
  if (source.cached) {
    const auto now = clock.system_now();
    if (now < source.cached->generated_at) {
      log::module("anisette")->warn("Unable to determine anisette data age, treating as expired");
    } else {
      const auto ticks =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - source.cached->generated_at)
              .count() /
          100;
      if (ticks < kAnisetteMaxAgeTicks) co_return source.cached;
    }
  }
  auto headers = co_await source.provider->provider->get_headers();
  if (!headers) co_return fail(std::move(headers).error());
  if (!headers->data()) co_return fail_msg("Anisette provisioning is not available");
  source.cached = std::make_shared<const AnisetteData>(*headers->data());
  co_return source.cached;
}

}  // namespace zovazizor::signin
