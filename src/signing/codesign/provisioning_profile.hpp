// Reads the team, the granted entitlements and the carried certificates out
// of a provisioning profile (a CMS SignedData around a property list). Only
// reads: the signature, dates and devices are not checked here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/plist.hpp"

namespace zovazizor::signing {

struct DecodedProfile {
  plist::Dict plist;
  std::string team_id;
  plist::Dict entitlements;
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, in the set's order
};

Result<DecodedProfile> decode_provisioning_profile(std::span<const std::uint8_t> bytes);

}  // namespace zovazizor::signing
