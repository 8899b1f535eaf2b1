// JSON text for the data folder's files and the program's replies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zovazizor::plist {
class ReadBudget;
}

namespace zovazizor::json {

using Json = nlohmann::ordered_json;

// Two-space indent, keys in insertion order, "{}"/"[]" when empty, UTF-8 as
// it is, control characters as short escapes or \u00xx, no final line break.
// Fails (JsonError) on text that is not valid UTF-8.
Result<std::string> dump_pretty(const Json& value);
// One line, no spaces.
Result<std::string> dump_compact(const Json& value);

// One line, no spaces, for values that carry text from outside (names of
// phones, apps, networks and files, a service's words): each byte sequence
// that is not UTF-8 is written as U+FFFD, so one bad name never costs the
// whole answer. Raw numbers are written as dump_compact writes them.
std::string dump_text(const Json& value);
std::string dump_text(const nlohmann::json& value);

// A number written exactly as `digits` (which must be a JSON number) by the
// two writers above, where nlohmann's own would print the nearest double in
// its own, not always shortest, form. Any other writer sees a string.
Json raw_number(std::string_view digits);

// Exactly one JSON value with only JSON white space around it; a key given
// twice in any object is an error. The error says what was wrong and at which
// byte offset, and never quotes the text: it may be an answer from outside
// that carries secrets. Time linear in the text, whatever its shape.
//
// The text, then the tree as it is built (each value by what it holds in
// memory, see json.cpp), is charged to `budget`, and stays charged: a
// reading past what is left is refused with the JsonError "JSON too large to
// read" before more of its tree is built. A few bytes of text can stand for
// a hundred of tree, so each reading from outside gets a budget sized to
// what its text legitimately carries, beside the cap on the text itself.
Result<Json> parse_strict(std::string_view text, plist::ReadBudget& budget);
// The same with a budget of `budget_bytes` of its own.
Result<Json> parse_strict(std::string_view text, std::uint64_t budget_bytes);
// The same with ReadBudget::kDefault (128 MiB) of its own: for the data
// folder's files, at most kWholeFileLimit (64 MiB) of text whose real
// records (a few MiB) take some ten times their size, and for text the
// program made.
Result<Json> parse_strict(std::string_view text);

// Strict field readers for records: a missing key reads as absent, null reads
// as absent for optionals, a value of the wrong type is an error.
struct FieldError {
  std::string message;
};
std::string to_string(const FieldError& e);

Result<std::string> required_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key);
// A missing or null key is an empty text.
Result<std::string> string_or_empty(const Json& obj, std::string_view key);

// Null for an absent optional.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace zovazizor::json
