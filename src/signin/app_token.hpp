// An app token: what Apple's authentication service hands out for one of
// Apple's services in exchange for a logged-in session.
#pragma once

#include <cstdint>
#include <string>

namespace zovazizor::signin {

struct AppToken {
  std::string token;          // a secret: never logged or shown
  std::int64_t duration = 0;  // Apple's "duration", as given
  std::int64_t expiry = 0;    // Apple's "expiry", as given
};

}  // namespace zovazizor::signin
