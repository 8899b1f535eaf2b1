// Time fields of the data folder's records.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time_types.hpp"

namespace zovazizor::state {

json::Json time_json(const std::optional<UtcTime>& t);
Result<UtcTime> required_time(const json::Json& obj, std::string_view key);
Result<std::optional<UtcTime>> optional_time(const json::Json& obj, std::string_view key);

}  // namespace zovazizor::state
