// Removing a folder with everything in it, however deep.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace zovazizor {

// Removes `path` and, when it is a real folder, everything below it. A link
// is removed itself and never followed, inside the tree or at `path`. A
// missing `path` is success. Unlike std::filesystem::remove_all, which keeps
// one descriptor open per level, at most three descriptors are open at any
// time, each folder is listed once and no full path is ever built, so a tree thousands of folders
// deep is removed under any descriptor limit. Stops at the first failure, which names the path of
// the entry it could not remove.
Status remove_tree(const std::filesystem::path& path);

}  // namespace zovazizor
