#pragma once

namespace zovazizor::signin {

// The kind of Apple developer account.
enum class AccountTier { Free, Paid };

}  // namespace zovazizor::signin
