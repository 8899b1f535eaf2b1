// Where the remembered Apple ID password lives in the credential store. The
// one place that builds this entry's address.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode_text.hpp"

namespace zovazizor::signin {

inline constexpr std::string_view kAppleIdPasswordService = "one.tolvo.zovazizor.apple-id";

struct KeychainEntry {
  std::string service;
  std::string user;
};

// The user name is the e-mail trimmed and lower-cased (full Unicode case
// mapping), so "Anna@Example.com " and "anna@example.com" share one entry.
inline KeychainEntry apple_id_keychain_entry(std::string_view email) {
  return {std::string(kAppleIdPasswordService), text::to_lower(text::trim(email))};
}

}  // namespace zovazizor::signin
