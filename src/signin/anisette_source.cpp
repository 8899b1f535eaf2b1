#include "signin/anisette_source.hpp"

#include <chrono>

#include "base/log.hpp"

namespace zovazizor::signin {

namespace asio = boost::asio;

asio::awaitable<Result<std::shared_ptr<const AnisetteData>>> get_anisette_data(
    AnisetteSource& source, const GrandSlam& grandslam) {
  Clock& clock = source.clock ? *source.clock : default_clock();
  if (source.cached) {
    const auto now = clock.system_now();
    if (now < source.cached->generated_at) {
      log::module("anisette")->warn("Unable to determine anisette data age, treating as expired");
    } else {
      using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
      const auto age = std::chrono::duration_cast<Ticks>(now - source.cached->generated_at);
      if (age.count() < kAnisetteMaxAgeTicks) co_return source.cached;
    }
  }
  auto fresh = co_await regenerate_anisette_data(source.provider, grandslam, 3);
  if (!fresh) co_return fail(std::move(fresh).error());
  source.cached = std::make_shared<const AnisetteData>(std::move(*fresh));
  co_return source.cached;
}

asio::awaitable<Result<AnisetteData>> regenerate_anisette_data(
    const AnisetteProviderHandle& provider, const GrandSlam& grandslam, unsigned attempts) {
  for (;; --attempts) {
    if (attempts == 0) co_return fail_msg("Max anisette provisioning attempts reached");
    Result<GetHeadersResult> headers = fail_msg("");
    {
      auto reading = co_await provider->lock.lock_shared();
      headers = co_await provider->provider->get_headers();
    }
    if (!headers) co_return fail(std::move(headers).error());
    if (const AnisetteData* data = headers->data()) co_return *data;
    const bool reset = headers->needs_reprovisioning();
    Status provisioned;
    {
      auto writing = co_await provider->lock.lock();
      provisioned = co_await provider->provider->provision(grandslam, reset);
    }
    if (!provisioned) co_return fail(std::move(provisioned).error());
  }
}

}  // namespace zovazizor::signin
