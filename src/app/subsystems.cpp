#include "app/subsystems.hpp"

#include <string>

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
  return s;
}

}  // namespace zovazizor::app
