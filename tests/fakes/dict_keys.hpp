// The simulated peers check a request's exact set and order of keys, and name
// them in the violation when they differ.
#pragma once

#include <string>
#include <vector>

#include "base/plist.hpp"

namespace zovazizor::fakes {

inline std::vector<std::string> keys_of(const plist::Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;
}

inline std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
  return out;
}

}  // namespace zovazizor::fakes
