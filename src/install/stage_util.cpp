/*
 * Holds two failure helpers for the install's stages: one logs a missing service and returns a
 * general sentence, the other searches an error chain for a refusal of the build itself.
 */
#include "install/stage_util.hpp"

#include "base/log.hpp"
#include "signin/sideload_error.hpp"
#include "signing/codesign/code_sign_error.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

std::unexpected<std::string> missing(std::string_view call) {
  log::module("install")->error("the install cannot go on: {} is not available in this build",
                                call);
  return std::unexpected(std::string(state::sentence::kSomethingWentWrong));
}

bool refused_for_its_shape(const ErrorChain& error) {
  if (signing::refuses_the_build(error)) return true;
  // Of the Apple-layer errors, InvalidBundle alone counts as such a refusal.
  const auto* apple = error.find<signin::SideloadError>();
  return apple && apple->get<signin::SideloadError::InvalidBundle>();
}

}  // namespace zovazizor::install
