// The check-up's last connectivity probe: one record for the whole process.
#pragma once

#include <optional>

#include "base/locked.hpp"
#include "base/time_types.hpp"

namespace zovazizor::devices {

struct ProbeResults {
  // When the probes last ran to the end; none until then, and the three
  // answers then count as unknown.
  std::optional<MonoTime> checked_at;
  bool internet = false;
  bool apple = false;  // Apple's developer-services host answered
  bool tolvo = false;  // the web service's health address answered
  friend bool operator==(const ProbeResults&, const ProbeResults&) = default;
};

inline Locked<ProbeResults>& probe_results_record() {
  static Locked<ProbeResults> record;
  return record;
}

// A copy, under the record's lock.
inline ProbeResults probe_results() {
  return probe_results_record().get();
}

}  // namespace zovazizor::devices
