// Tolvo Zovazedez: starts the shared state and the log, then runs until
// interrupted.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>

#include "base/async.hpp"
#include "base/log.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/paths.hpp"
#include "state/app_state.hpp"

int main() {
  using namespace zovazizor;
  const auto dir = platform::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir / "logs", ec);
  if (ec) {
    std::fprintf(stderr, "Tolvo Zovazedez could not create its data folder %s: %s\n",
                 dir.c_str(), ec.message().c_str());
    return 101;
  }
  log::init(dir / "logs");
  auto logger = log::module("app");

  Runtime runtime;
  auto state =
      state::load_state(dir, runtime.executor(), std::make_shared<platform::LibsecretStore>());
  logger->info("started version {} with data folder {}", ZV_VERSION, dir.string());

  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { runtime.stop(); });
  runtime.join();
  logger->info("stopped");
  return 0;
}
