// The end of a task that nobody waits for.
#pragma once

#include <exception>
#include <string>

namespace zovazizor {

// The completion of a task started detached (co_spawn's handler). Nobody
// waits for such a task, so an exception escaping it would end it without a
// word: it becomes one error line in `module`'s log, "the <name> task ended
// with an exception: ...", and goes no further (a failed log line neither).
struct LogTaskEnd {
  std::string module;
  std::string name;
  void operator()(std::exception_ptr e) const noexcept;
};

}  // namespace zovazizor
