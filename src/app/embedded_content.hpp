// The window's web content, compiled into the program from the "ui" folder.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace zovazizor::app {

// (path below the content root, bytes), sorted by path.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();

// The program's icon drawings, from "assets/icon", the same way.
const std::vector<std::pair<std::string_view, std::string_view>>& icon_files();

}  // namespace zovazizor::app
