// The page's calls into the program. For now the window reads the state and
// nothing else; the window commands join here.
#pragma once

#include <string>

#include "app/program.hpp"
#include "platform/window_shell.hpp"

namespace zovazizor::app {

void invoke_handler(Program& program, const std::string& command, const std::string& args_json,
                    platform::ReplyFn reply);

}  // namespace zovazizor::app
