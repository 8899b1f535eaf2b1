#include "base/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/errors.hpp"

namespace zovazizor::json {

namespace {

struct DuplicateKey {
  std::string key;
};

Result<std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    if (e.id == 316) return fail(JsonError{"path contains invalid UTF-8 characters"});
    return fail(JsonError{e.what()});
  }
}

}  // namespace

Result<std::string> dump_pretty(const Json& value) {
  return dump(value, 2);
}
Result<std::string> dump_compact(const Json& value) {
  return dump(value, -1);
}

Result<Json> parse_strict(std::string_view text) {
  // The parser reports every key as it reads it; one set of seen keys per open
  // object finds repeated keys, which nlohmann would otherwise let overwrite.
  std::vector<std::set<std::string>> seen;
  auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second)
          throw DuplicateKey{parsed.get<std::string>()};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), on_event, true, false);
  } catch (const DuplicateKey& d) {
    return fail(JsonError{fmt::format("duplicate key \"{}\"", d.key)});
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonError{e.what()});
  }
}

std::string to_string(const FieldError& e) {
  return e.message;
}

namespace {

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> required_string(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return fail(FieldError{fmt::format("missing field `{}`", key)});
  if (!v->is_string()) return fail(FieldError{fmt::format("`{}` is not a string", key)});
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(FieldError{fmt::format("`{}` is not a string", key)});
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(FieldError{fmt::format("`{}` is not a boolean", key)});
  return std::optional<bool>{v->get<bool>()};
}

Result<std::string> string_or_empty(const Json& obj, std::string_view key) {
  auto v = ZV_TRY(optional_string(obj, key));
  return v.value_or("");
}

}  // namespace zovazizor::json
