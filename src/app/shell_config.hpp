// The window shell's configuration, fixed at build time.
#pragma once

#include "platform/window_shell.hpp"

namespace zovazizor::app {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none';";

platform::ShellConfig build_shell_config();

}  // namespace zovazizor::app
