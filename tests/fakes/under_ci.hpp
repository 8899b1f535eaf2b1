// Tests that need a tool or a facility this machine may lack (a namespace, a
// browser, curl, the IPv6 loopback, a probe of this build) are skipped where
// it is missing; under CI (CI=true, as .ci/run sets it) they fail instead, so
// that a CI run cannot pass without having run them.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace zovazizor::fakes {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string v = ci;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v.empty() || v == "0" || v == "false" || v == "no");
}

}  // namespace zovazizor::fakes

// Ends the current test (or its SetUp) for want of what `reason` names:
// skipped, or failed under CI. Only for a missing tool or facility; a case
// that does not belong in this run (a keyring-only case outside its
// wrapper) is a plain GTEST_SKIP.
#define ZV_SKIP_MISSING(reason)                                                    \
  do {                                                                             \
    const std::string zv_missing_reason = (reason);                                \
    if (::zovazizor::fakes::under_ci())                                            \
      FAIL() << zv_missing_reason << "; under CI every test must run (CI is set)"; \
    GTEST_SKIP() << zv_missing_reason;                                             \
  } while (false)
