#include "app/subsystems.hpp"

#include <string>

#include "devices/devices.hpp"
#include "devices/hooks.hpp"
#include "devices/mux.hpp"
#include "install/ipa_info.hpp"
#include "install/pipeline.hpp"
#include "install/target_phone.hpp"
#include "service/calls.hpp"
#include "service/link_store.hpp"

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
  s.forget_saved_password = [secrets](const std::string& email) {
    const auto user = normalised_email(email);
    if (user.empty()) return;
    (void)secrets->remove("one.tolvo.zovazizor.apple-id", user);
  };

  // The phone connection's calls.
  s.install_services->refresh_devices = [](state::AppState& state) {
    return devices::refresh_devices(state);
  };
  s.install_services->reach_phone_over_wifi =
      [](install::StatePtr state,
         std::string udid) -> asio::awaitable<state::SentenceResult<devices::ConnectedDevice>> {
    co_return co_await devices::reach_phone_over_wifi(*state, std::move(udid));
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
    state->hooks.with([executor = state->executor](state::StateHooks& h) {
      h.api_base = [] { return service::api_base(); };
      h.http_client = [executor] { return service::http_client(executor); };
    });
  };
  return s;
}

}  // namespace zovazizor::app
