// The check-up's last connectivity probe, one record for the process.
#pragma once

#include <optional>

#include "base/locked.hpp"
#include "base/time_types.hpp"

namespace zovazizor::devices {

struct ProbeResults {
  MonoTime at{};
  bool internet = false;
  bool apple = false;  // Apple's developer-services host answered
  bool tolvo = false;  // the web service's health address answered
};

// Empty until the check-up stores its first probe.
inline Locked<std::optional<ProbeResults>>& probe_results() {
  static Locked<std::optional<ProbeResults>> results;
  return results;
}

}  // namespace zovazizor::devices
