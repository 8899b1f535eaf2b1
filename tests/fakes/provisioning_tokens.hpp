// The values that the simulated authentication service and the simulated
// anisette server pass to each other through the program during a
// provisioning session. Each side checks that what arrives was made from
// what the other side issued for the same device.
#pragma once

#include <string>
#include <string_view>

namespace zovazizor::fakes {

inline std::string fake_spim(std::string_view device_id) {
  return "spim-" + std::string(device_id);
}
inline std::string fake_cpim(std::string_view spim) {
  return "cpim-" + std::string(spim);
}
inline std::string fake_ptm(std::string_view device_id) {
  return "ptm-" + std::string(device_id);
}
inline std::string fake_tk(std::string_view device_id) {
  return "tk-" + std::string(device_id);
}

}  // namespace zovazizor::fakes
