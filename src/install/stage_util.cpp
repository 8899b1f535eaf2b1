#include "install/stage_util.hpp"

#include "base/log.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

std::unexpected<std::string> missing(std::string_view call) {
  log::module("install")->error("the install cannot go on: {} is not available in this build",
                                call);
  return std::unexpected(std::string(state::sentence::kSomethingWentWrong));
}

}  // namespace zovazizor::install
