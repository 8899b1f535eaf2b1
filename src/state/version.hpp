// The program's version, shown in the window and written into the snapshot.
#pragma once

#include <string_view>

namespace zovazizor::state {

inline constexpr std::string_view kVersion = "0.1.11";

}  // namespace zovazizor::state
