// Where the program keeps its files.
#pragma once

#include <filesystem>

namespace zovazizor::platform {

inline constexpr const char* kAppId = "one.tolvo.zovazizor";

// $XDG_DATA_HOME/one.tolvo.zovazizor, by default ~/.local/share/one.tolvo.zovazizor.
std::filesystem::path data_dir();

}  // namespace zovazizor::platform
