#include "app/subsystems.hpp"

#include <string>

#include "devices/devices.hpp"
#include "devices/hooks.hpp"
#include "devices/mux.hpp"
#include "devices/phone.hpp"
#include "devices/session.hpp"
#include "devices/trust.hpp"
#include "install/ipa_info.hpp"
#include "install/ipa_url.hpp"
#include "install/pipeline.hpp"
#include "install/target_phone.hpp"
#include "network/computer.hpp"
#include "network/lan.hpp"
#include "network/network.hpp"
#include "network/presence.hpp"
#include "network/reach.hpp"
#include "network/wifi.hpp"
#include "service/calls.hpp"
#include "service/library.hpp"
#include "service/link_store.hpp"
#include "service/local_api.hpp"
#include "service/updater.hpp"
#include "state/sentences.hpp"

namespace zovazizor::app {

namespace {

std::string normalised_email(std::string_view email) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The update loop's Wi-Fi reach: none when the phone answered, else why not.
asio::awaitable<std::optional<std::string>> reach_for_updates(
    std::shared_ptr<install::InstallServices> services, std::shared_ptr<state::AppState> state,
    std::string udid) {
  if (!services->reach_phone_over_wifi) co_return std::string(state::sentence::kNotOnThisWifi);
  auto reached = co_await services->reach_phone_over_wifi(std::move(state), std::move(udid));
  if (reached) co_return std::nullopt;
  co_return reached.error();
}

}  // namespace

Subsystems built_subsystems(platform::SecretStorePtr secrets) {
  Subsystems s;
  s.set_mux_route = [](devices::MuxRoute route) { devices::set_mux_route(route); };
  s.delete_device_token = [secrets] { service::delete_device_token(*secrets); };
  s.load_device_token = [secrets] { return service::load_device_token(*secrets); };
  s.save_tolvo_link = [](state::AppState& state, std::string token, std::string account) {
    return service::save_tolvo_link(state, token, account);
  };
  s.forget_tolvo_link = [secrets](const std::filesystem::path& data_dir) {
    service::forget_tolvo_link(*secrets, data_dir);
  };
  s.request_tolvo_app_build =
      [](const service::Api& api,
         std::string token) -> asio::awaitable<service::ServiceResult<service::DeviceBuild>> {
    co_return co_await service::request_tolvo_app_build(api, token);
  };
  s.check_ipa_url = [](std::string_view text) { return install::check_ipa_url(text); };
  s.forget_saved_password = [secrets](const std::string& email) {
    const auto user = normalised_email(email);
    if (user.empty()) return;
    (void)secrets->remove("one.tolvo.zovazizor.apple-id", user);
  };

  // The phone-side app's update server.
  s.start_lan_server = [](std::shared_ptr<state::AppState> state) {
    network::start_lan_server(std::move(state));
  };
  s.install_services->start_lan_server = s.start_lan_server;
  // After an install: 15 seconds.
  s.install_services->enable_wifi_debugging =
      [](install::PhoneConnection phone) -> asio::awaitable<Result<bool>> {
    co_return co_await network::enable_wifi_debugging(*phone, std::chrono::seconds(15));
  };
  s.report_presence = [](std::shared_ptr<state::AppState> state) {
    return network::report_presence(std::move(state));
  };
  s.tell_closing = [](std::shared_ptr<state::AppState> state) {
    return network::tell_closing(std::move(state));
  };
  s.browse_wifi_phones = [](std::shared_ptr<state::AppState> state) {
    network::browse_wifi_phones(*state);
  };

  // The phone connection's calls.
  s.pair_device = [](StatePtr state, std::string udid) -> CommandTask {
    auto outcome = co_await devices::pair_device(std::move(udid), state->clock);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    co_return json::Json(nullptr);
  };
  s.install_services->refresh_devices = [](state::AppState& state) {
    return devices::refresh_devices(state);
  };
  s.install_services->reach_phone_over_wifi =
      [](install::StatePtr state,
         std::string udid) -> asio::awaitable<state::SentenceResult<devices::ConnectedDevice>> {
    co_return co_await devices::reach_phone_over_wifi(*state, std::move(udid));
  };

  s.install_services->pair_for_install =
      [](install::StatePtr state, std::string job_id,
         devices::ConnectedDevice device) -> asio::awaitable<state::SentenceResult<void>> {
    co_return co_await devices::pair_for_install(*state, std::move(job_id), std::move(device));
  };
  s.install_services->open_phone_by_udid = [](install::StatePtr state,
                                              devices::ConnectedDevice device)
      -> asio::awaitable<state::SentenceResult<install::PhoneConnection>> {
    auto provider = co_await devices::open_phone_by_udid(std::move(device), state->clock);
    if (!provider) co_return std::unexpected(std::move(provider).error());
    co_return std::make_shared<devices::PhoneProvider>(std::move(*provider));
  };
  s.install_services->start_wifi_heartbeat =
      [](install::PhoneConnection phone) -> asio::awaitable<void> {
    // Only the phones opened above come here; another provider needs no heartbeat.
    if (auto provider = std::dynamic_pointer_cast<devices::PhoneProvider>(phone)) {
      co_await devices::start_wifi_heartbeat(*provider);
    }
  };

  s.install_services->read_free_storage =
      [](install::PhoneConnection phone,
         Clock::Duration limit) -> asio::awaitable<Result<std::optional<std::uint64_t>>> {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    co_return co_await devices::read_free_storage(*phone, seconds);
  };
  s.install_services->list_phone_profiles =
      [](install::PhoneConnection phone,
         Clock::Duration limit) -> asio::awaitable<Result<std::vector<devices::PhoneProfile>>> {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    co_return co_await devices::list_phone_profiles(*phone, seconds);
  };

  // The install pipeline's own stages.
  s.install_services->find_target_iphone = install::find_target_iphone;
  s.install_services->read_ipa_info = install::read_ipa_info;

  // Every slot of the shared state is filled here; each subsystem adds its
  // own lines.
  s.fill_state_hooks = [services = s.install_services](
                           const std::shared_ptr<state::AppState>& state, Runtime& runtime) {
    devices::install_state_hooks(*state);
    install::install_pipeline_hook(*state, services, runtime.blocking_pool());
    state->hooks.with([executor = state->executor, raw = state.get()](state::StateHooks& h) {
      // The state owns its hooks: a raw pointer keeps them from owning it.
      h.browse_wifi_phones = [raw] { network::browse_wifi_phones(*raw); };
      h.computer_status = [raw] { return network::computer_status(*raw); };
      h.cached_wifi_name = [] { return network::cached_wifi_name(); };
      h.read_wifi_name = [](state::AppState& st) { return network::read_wifi_name(st.clock); };
      h.reach_phone_on_wifi = [](std::string udid, state::AppState& st, bool use_arp) {
        return network::reach_phone_on_wifi(st, std::move(udid), use_arp);
      };
      // The phone list's switch over the cable: 8 seconds.
      h.enable_wifi_debugging = [](const device::DeviceProvider& provider) {
        return network::enable_wifi_debugging(provider, std::chrono::seconds(8));
      };
      h.api_base = [] { return service::api_base(); };
      h.http_client = [executor] { return service::http_client(executor); };
    });
  };
  s.serve_local_api = [](std::shared_ptr<state::AppState> state) {
    return service::api::serve_local_api(std::move(state));
  };
  s.run_updater = [services = s.install_services](std::shared_ptr<state::AppState> state,
                                                  Notifier notify) {
    service::UpdaterSeams seams;
    seams.reach_phone_over_wifi = [services](std::shared_ptr<state::AppState> st,
                                             std::string udid) {
      return reach_for_updates(services, std::move(st), std::move(udid));
    };
    return service::run_updater(std::move(state), std::move(notify), std::move(seams));
  };
  s.install_from_library = [](StatePtr state, std::string token, std::string app_id,
                              std::string app_name, std::string udid, std::string bundle_id) {
    return service::install_from_library(std::move(state), std::move(token), std::move(app_id),
                                         std::move(app_name), std::move(udid),
                                         std::move(bundle_id));
  };
  return s;
}

}  // namespace zovazizor::app
