/*
 * Writes record times as JSON text or null and reads them back; optional_time does the parsing for
 * both readers, and required_time adds only the rule that a time must be there.
 */
#include "state/record_fields.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

namespace zovazizor::state {

json::Json time_json(const std::optional<UtcTime>& t) {
  return t ? json::Json(format_time(*t)) : json::Json(nullptr);
}

Result<std::optional<UtcTime>> optional_time(const json::Json& obj, std::string_view key) {
  auto text = ZV_TRY(json::optional_string(obj, key));
  // No text is a success holding nothing, which keeps it distinct from a date that fails to parse.
  if (!text) return std::optional<UtcTime>{};
  // One odd date (an older program's, a hand's) must not cost the file.
  auto t = parse_time_into_window(*text);
  if (!t) return fail(json::FieldError{fmt::format("`{}` is not an RFC 3339 time", key)});
  return std::optional<UtcTime>{*t};
}

Result<UtcTime> required_time(const json::Json& obj, std::string_view key) {
  auto t = ZV_TRY(optional_time(obj, key));
  if (!t) return fail(json::FieldError{fmt::format("missing field `{}`", key)});
  return *t;
}

}  // namespace zovazizor::state
