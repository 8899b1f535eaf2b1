// Small helpers the install's stages share.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "install/services.hpp"

namespace zovazizor::install {

// What the job shows while the app goes to the phone.
inline constexpr std::string_view kCopyingMessage = "Copying the app to your iPhone";
inline constexpr std::string_view kCopyingWifiMessage = "Copying the app to your iPhone over Wi-Fi";

// A service the install needs is not filled in this build: logged with its
// name; the job fails with the general sentence.
std::unexpected<std::string> missing(std::string_view call);

// Runs blocking work on the install's pool when there is one, else here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(boost::asio::thread_pool* pool, F f) {
  co_return co_await run_blocking_or_inline(pool, std::move(f));
}
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(const InstallServices& services, F f) {
  co_return co_await blocking(services.blocking_pool, std::move(f));
}

}  // namespace zovazizor::install
