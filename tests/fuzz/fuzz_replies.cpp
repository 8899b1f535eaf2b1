// Any bytes as a reply body of the web service, through each of its readers,
// and as a build address as the program checks it before any download.
#include <cstdint>
#include <string_view>

#include "install/ipa_url.hpp"
#include "service/replies.hpp"

using namespace zovazizor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return -1;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)service::read_connect_start(body);
  (void)service::read_got(body);
  if (auto build = service::read_device_build(body)) (void)install::check_ipa_url(build->ipaUrl);
  (void)service::read_updates(body);
  (void)service::read_account_apps(body);
  (void)install::check_ipa_url(body);
  (void)install::validate_bundle_id(body);
  return 0;
}
