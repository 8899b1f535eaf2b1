#include "signin/report_hooks.hpp"

#include <atomic>

namespace zovazizor::signin {

namespace {
std::atomic<bool> installed{false};
}

Status install_report_hooks() {
  if (installed.exchange(true))
    return fail(ErrorChain::message("hooks are already installed globally")
                    .context("Failed to install error reporting hooks"));
  return {};
}

}  // namespace zovazizor::signin
