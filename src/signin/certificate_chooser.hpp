// The program's answer to Apple's certificate limit: revoke the program's
// own development certificates (those whose machine name is exactly the
// program's), never another computer's. The certificate of the key this
// computer holds is never offered here: the caller leaves it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "developer/records.hpp"

namespace zovazizor::signin {

// The machine name the program's certificate requests carry.
inline constexpr std::string_view kMachineName = "Tolvo Zovazedez";

// The serial numbers of the program's certificates in list order; absent
// when there is none. Never fails and never waits.
inline boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>>
zovazizor_certificate_serials(std::vector<developer::DevelopmentCertificate> certificates) {
  std::vector<std::string> serials;
  for (const auto& c : certificates)
    if (c.machine_name && *c.machine_name == kMachineName && c.serial_number)
      serials.push_back(*c.serial_number);
  if (serials.empty()) co_return std::optional<std::vector<std::string>>{};
  co_return std::optional<std::vector<std::string>>{std::move(serials)};
}

}  // namespace zovazizor::signin
