#include "signin/apple_endpoints.hpp"

namespace zovazizor::signin {

AppleEndpoints AppleEndpoints::defaults() {
  return AppleEndpoints{.auth_base = ZV_APPLE_AUTH_URL,
                        .extra_ca_pem = {},
                        .developer_services_base = "https://" ZV_DEVELOPER_SERVICES_HOST};
}

}  // namespace zovazizor::signin
