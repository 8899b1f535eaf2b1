/*
 * Settles which phone an install goes to and returns it as a connected device, or a sentence
 * saying why there is none. The phone list is read first and the phones enabled for Wi-Fi are
 * looked up next; a listed phone wins over a Wi-Fi one. The choice runs as one timed step, so
 * reading the list and reaching out over Wi-Fi share a single limit.
 */
#include "install/target_phone.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "state/app_state.hpp"
#include "state/sentences.hpp"
#include "state/wireless.hpp"

namespace zovazizor::install {

namespace {

using devices::ConnectedDevice;

asio::awaitable<SentenceResult<ConnectedDevice>> reach(const InstallServices& services,
                                                       StatePtr state, std::string udid) {
  if (!services.reach_phone_over_wifi) {
    log::module("install")->error(
        "the install cannot go on: reach_phone_over_wifi is not available in this build");
    co_return std::unexpected(std::string(state::sentence::kSomethingWentWrong));
  }
  co_return co_await services.reach_phone_over_wifi(std::move(state), std::move(udid));
}

asio::awaitable<SentenceResult<ConnectedDevice>> choose(const InstallServices& services,
                                                        StatePtr state,
                                                        std::optional<std::string> udid) {
  // A failed read does not end the choice, and its own error is not passed on: the person sees
  // kMuxUnreachable if Wi-Fi offers no candidate either.
  auto phones = co_await refresh_devices(services, *state);
  const auto wifi = state::wifi_enabled_udids(*state);
  if (!phones) {
    // No list, but a phone set up for the Wi-Fi needs no multiplexer: the
    // named one, or the only one, is still tried there.
    const bool named_on_wifi = udid && std::find(wifi.begin(), wifi.end(), *udid) != wifi.end();
    if (named_on_wifi) co_return co_await reach(services, std::move(state), *udid);
    // Only a request without a name may fall back to the single Wi-Fi phone; a named phone that is
    // not enabled there is never swapped for another.
    if (!udid && wifi.size() == 1)
      co_return co_await reach(services, std::move(state), wifi.front());
    co_return std::unexpected(std::string(state::sentence::kMuxUnreachable));
  }
  // A named phone is looked for in the list, then among the Wi-Fi ones. If neither has it the
  // install fails, even when exactly one other phone is connected.
  if (udid) {
    for (const auto& phone : *phones)
      if (phone.udid == *udid) co_return phone;
    if (std::find(wifi.begin(), wifi.end(), *udid) != wifi.end())
      co_return co_await reach(services, std::move(state), *udid);
    co_return std::unexpected(std::string(state::sentence::kPhoneNotConnected));
  }
  if (phones->size() == 1) co_return phones->front();
  // Two or more listed phones are never guessed between, and Wi-Fi is not consulted.
  if (phones->size() > 1) co_return std::unexpected(std::string(state::sentence::kSeveralPhones));
  // Reached only with an empty list. One Wi-Fi phone is unambiguous; with none, or with two, the
  // answer is kNoPhone.
  if (wifi.size() == 1) co_return co_await reach(services, std::move(state), wifi.front());
  co_return std::unexpected(std::string(state::sentence::kNoPhone));
}

}  // namespace

asio::awaitable<Result<std::vector<ConnectedDevice>>> refresh_devices(
    const InstallServices& services, state::AppState& state) {
  if (services.refresh_devices) co_return co_await services.refresh_devices(state);
  // The hook is copied out, so the read is awaited after `with` has returned and not inside it.
  auto hook = state.hooks.with([](state::StateHooks& h) { return h.refresh_devices; });
  if (!hook) co_return fail_msg("no phone-list reader in this build");
  co_return co_await hook(state);
}

asio::awaitable<SentenceResult<ConnectedDevice>> find_target_iphone(const InstallServices& services,
                                                                    StatePtr state,
                                                                    std::optional<std::string> udid,
                                                                    Clock::Duration limit) {
  Clock& clock = state->clock;
  // The clock and the stuck report are taken from the state before the call below moves the
  // pointer away; argument evaluation order is unspecified, so reading them there could meet an
  // empty pointer.
  auto when_stuck = state->stuck_steps.for_step(state::InstallStep::FindPhone);
  co_return co_await state::run_install_step(clock, state::InstallStep::FindPhone, limit,
                                             choose(services, std::move(state), std::move(udid)),
                                             std::move(when_stuck));
}

}  // namespace zovazizor::install
