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

// The build was refused for what it is: by the signer (a fat table past its
// limits, load commands that do not fit, more than signing may add to it),
// or as bundles that are no app's, or by the upload for what it came to.
// Signing or sending it again fails the same way, so the person is told it
// is no iPhone app, never to try again.
bool refused_for_its_shape(const ErrorChain& error);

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
