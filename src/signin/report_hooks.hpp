// The Apple layer's error-report formatting, registered once per process.
#pragma once

#include "base/error.hpp"

namespace zovazizor::signin {

// Registers the formatting; a second call fails with "Failed to install
// error reporting hooks" (cause "hooks are already installed globally").
Status install_report_hooks();

}  // namespace zovazizor::signin
