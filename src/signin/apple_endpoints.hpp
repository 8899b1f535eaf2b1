// Where Apple's services are and which extra roots their certificates may
// chain to. The program uses the built-in defaults; tests and probes point
// them at simulated services.
#pragma once

#include <string>
#include <string_view>

namespace zovazizor::signin {

struct AppleEndpoints {
  // The authentication service's base address (no trailing "/").
  std::string auth_base;
  // Extra trusted roots (PEM) on top of the system's and Apple's.
  std::string extra_ca_pem;
  // The developer services' base address, "https://host[:port]".
  std::string developer_services_base;

  static AppleEndpoints defaults();
  std::string auth_url(std::string_view path) const { return auth_base + std::string(path); }
};

}  // namespace zovazizor::signin
