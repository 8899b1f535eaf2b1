// The accepted nonces of signed LAN requests, kept in the data folder until
// the requests they came with have left the clock window, so that a request
// captured on the network (the phone speaks plain HTTP) cannot be sent again
// after the program restarts.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/time_types.hpp"
#include "network/records.hpp"

namespace boost::asio {
class thread_pool;
}
namespace zovazizor::state {
class AppState;
}

namespace zovazizor::network {

// {"nonces": [[nonce, until], ...]}, `until` in whole seconds since 1970:
// the wall time at which the nonce's memory ends. Owner-only, as every file
// of the data folder.
inline constexpr const char* kLanNoncesFile = "lan-nonces.json";

// The file's record of the nonces still remembered at `now` (`unix_now` the
// same moment on the wall clock). A nonce is remembered for its whole memory
// (kNonceMemory from its acceptance), which outlasts its request's clock
// window.
json::Json nonce_record(const NonceCache& cache, MonoTime now, std::int64_t unix_now);

// Adds the nonces of the file whose time has not passed to the state's cache,
// each for the rest of its memory; a missing or unreadable file adds none.
// Blocking (reads the file).
void load_lan_nonces(state::AppState& state);

// Returns once every nonce accepted before the call is on disk, or its save
// failed (logged). Saves run one at a time on `pool` (without one, right
// here), each taking in every
// nonce accepted before it began, so requests that wait together share one.
boost::asio::awaitable<void> keep_lan_nonces(state::AppState& state,
                                             boost::asio::thread_pool* pool);

}  // namespace zovazizor::network
