#include "app/subsystems.hpp"

#include <string>

#include "devices/hooks.hpp"
#include "devices/mux.hpp"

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
  s.fill_state_hooks = [](state::AppState& state) {
    // Each subsystem adds its own hooks here.
    devices::install_state_hooks(state);
  };
  s.set_mux_route = [](devices::MuxRoute route) { devices::set_mux_route(route); };
  s.delete_device_token = [secrets] {
    (void)secrets->remove("one.tolvo.zovazizor.tolvo-account", "device-token");
  };
  s.forget_saved_password = [secrets](const std::string& email) {
    const auto user = normalised_email(email);
    if (user.empty()) return;
    (void)secrets->remove("one.tolvo.zovazizor.apple-id", user);
  };
  return s;
}

}  // namespace zovazizor::app
