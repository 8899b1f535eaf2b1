// The program's entry: prepares logging, configures the window shell and
// hands the main thread to it.
#pragma once

namespace zovazizor::app {

// Returns the process's exit code.
int run(int argc, char** argv);

}  // namespace zovazizor::app
