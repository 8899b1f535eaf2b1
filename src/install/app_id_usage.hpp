// The team's app-ID headroom as Apple reports it. Header-only: the check-up
// reads it too, and the devices library cannot link the install stages.
#pragma once

#include "base/time_types.hpp"
#include "developer/records.hpp"
#include "devices/records.hpp"

namespace zovazizor::install {

// The identifiers that exist, the counts unchanged, and the earliest expiry
// still to come.
inline devices::AppIdUsage app_id_usage(const developer::ListAppIdsResponse& response,
                                        UtcTime now) {
  devices::AppIdUsage usage;
  for (const auto& app : response.app_ids) {
    usage.identifiers.push_back(app.identifier);
    if (!app.expiration_date || *app.expiration_date <= now) continue;
    if (!usage.next_expiry || *app.expiration_date < *usage.next_expiry)
      usage.next_expiry = *app.expiration_date;
  }
  usage.left = response.available_quantity;
  usage.max = response.max_quantity;
  return usage;
}

}  // namespace zovazizor::install
