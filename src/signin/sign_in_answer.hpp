#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zovazizor::signin {

// The person's reply to a sign-in waiting for a two-factor code.
struct CodeAnswer {
  std::string code;
};
struct SendBySms {
  std::uint32_t phone_id = 0;
};
struct SendToDevices {};
struct CancelSignIn {};
using SignInAnswer = std::variant<CodeAnswer, SendBySms, SendToDevices, CancelSignIn>;

}  // namespace zovazizor::signin
