#include "network/lan_nonces.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "network/lan.hpp"
#include "state/app_state.hpp"
#include "state/json_files.hpp"

namespace zovazizor::network {

namespace {

using RememberedNonces = std::vector<std::pair<std::string, std::int64_t>>;

bool nonce_text(const json::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= 16 && text.size() <= 64 &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Entries that are not a nonce and its time are passed over; a file of
// another shape is refused (and kept aside by the next save).
Result<RememberedNonces> read_nonce_record(const json::Json& record) {
  const auto list = record.is_object() ? record.find("nonces") : record.end();
  if (!record.is_object() || list == record.end() || !list->is_array())
    return fail(JsonError{"expected an object with a list of nonces"});
  RememberedNonces out;
  for (const auto& entry : *list) {
    if (out.size() >= kNonceCacheLimit) break;
    if (!entry.is_array() || entry.size() != 2 || !nonce_text(entry[0]) ||
        !entry[1].is_number_integer())
      continue;
    out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::int64_t>());
  }
  return out;
}

}  // namespace

json::Json nonce_record(const NonceCache& cache, MonoTime now, std::int64_t unix_now) {
  json::Json list = json::Json::array();
  for (const auto& [nonce, at] : cache) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(kNonceMemory - (now - at));
    if (left.count() <= 0) continue;
    list.push_back(json::Json::array({nonce, unix_now + left.count()}));
  }
  return json::Json{{"nonces", std::move(list)}};
}

void load_lan_nonces(state::AppState& state) {
  const auto loaded =
      state::load_record<RememberedNonces>(state.data_dir, kLanNoncesFile, read_nonce_record);
  if (!loaded) return;
  const MonoTime now = state.clock.steady_now();
  const std::int64_t wall = unix_now(state.clock);
  state.lan.nonces.with([&](NonceCache& cache) {
    for (const auto& [nonce, until] : *loaded) {
      if (until <= wall) continue;  // its request has left the window
      if (cache.size() >= kNonceCacheLimit) break;
      // A wall clock set back meanwhile gives no nonce more than a full memory.
      // Compared before any subtraction of `wall`: a stored `until` near the
      // largest value and a clock before 1970 would overflow it.
      constexpr std::int64_t kMemory = kNonceMemory.count();
      const bool whole =
          until > std::numeric_limits<std::int64_t>::min() + kMemory && until - kMemory > wall;
      const auto left = std::chrono::seconds(whole ? kMemory : until - wall);
      const MonoTime at = now - (kNonceMemory - left);
      auto [it, inserted] = cache.try_emplace(nonce, at);
      if (!inserted) it->second = std::max(it->second, at);
    }
  });
}

asio::awaitable<void> keep_lan_nonces(state::AppState& state, asio::thread_pool* pool) {
  NonceSaves& saves = state.lan.nonce_saves;
  const std::uint64_t wanted = saves.accepted.load();
  if (saves.saved.load() >= wanted) co_return;
  auto guard = co_await saves.one_at_a_time.lock();
  // A save that began after this request's nonce was accepted took it in.
  if (saves.saved.load() >= wanted) co_return;
  const std::uint64_t taking = saves.accepted.load();
  const MonoTime now = state.clock.steady_now();
  const std::int64_t wall = unix_now(state.clock);
  json::Json record =
      state.lan.nonces.with([&](NonceCache& cache) { return nonce_record(cache, now, wall); });
  auto write = [&state, record = std::move(record)] {
    return state::save_record(state.data_dir, kLanNoncesFile, record);
  };
  const Status written = co_await run_blocking_or_inline(pool, std::move(write));
  // Also after a failure the waiters go on (the nonces are still refused in
  // memory), and the next accepted nonce brings a save of every one.
  saves.saved.store(taking);
  if (!written) {
    log::module("network")->warn(
        "the accepted nonces of the Wi-Fi link were not saved, so a request captured on the "
        "network could be sent again after a restart: {}",
        written.error().one_line());
  }
}

}  // namespace zovazizor::network
