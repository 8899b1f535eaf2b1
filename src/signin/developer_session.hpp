// What Apple's developer services receive from a signed-in Apple ID: the
// developer-services token and directory id sent with every request, the
// shared authentication-service client (its HTTP client and header texts),
// and a source of anisette data. The developer services only read it, apart
// from the anisette cache that each request may renew.
#pragma once

#include <memory>
#include <string>

#include "signin/anisette_source.hpp"
#include "signin/app_token.hpp"
#include "signin/apple_endpoints.hpp"
#include "signin/grandslam.hpp"

namespace zovazizor::signin {

struct DeveloperSession {
  AppToken xcode_token;                        // its token goes out as "X-Apple-GS-Token"
  std::string adsid;                           // goes out as "X-Apple-I-Identity-Id"
  std::shared_ptr<const GrandSlam> grandslam;  // shared with the account it came from
  AnisetteSource anisette;
  // Where the developer services are reached (tests and probes replace it).
  AppleEndpoints endpoints = AppleEndpoints::defaults();
};

}  // namespace zovazizor::signin
