#include "base/json.hpp"

#include <fmt/format.h>

#include <random>
#include <regex>
#include <set>
#include <vector>

#include "base/errors.hpp"

namespace zovazizor::json {

namespace {

struct DuplicateKey {};

// A raw number travels as a string that starts with NUL and a per-process
// random mark, so no text from outside can pass for one. These statics are
// never destroyed: a thread that writes a file (the keyring's) may still run
// while the process ends.
const std::string& raw_mark() {
  static const auto* mark = new std::string([] {
    std::random_device rd;
    return std::string(1, '\0') + fmt::format("zv-raw-{:08x}{:08x}{:08x}:", rd(), rd(), rd());
  }());
  return *mark;
}

// The mark as the writer escapes it inside a string.
const std::string& written_raw_mark() {
  static const auto* written = new std::string("\"\\u0000" + raw_mark().substr(1));
  return *written;
}

bool is_number_text(std::string_view s) {
  static const auto* number = new std::regex(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  return std::regex_match(s.begin(), s.end(), *number);
}

// Replaces each written raw-number string by its digits.
std::string unwrap_raw_numbers(std::string text) {
  const std::string& mark = written_raw_mark();
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
    const size_t digits = at + mark.size();
    const size_t end = text.find('"', digits);
    if (end == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(text, digits, end - digits);
    from = end + 1;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

Result<std::string> dump(const Json& value, int indent) {
  try {
    return unwrap_raw_numbers(value.dump(indent, ' ', false, Json::error_handler_t::strict));
  } catch (const nlohmann::json::exception& e) {
    if (e.id == 316) return fail(JsonError{"path contains invalid UTF-8 characters"});
    return fail(JsonError{e.what()});
  }
}

template <class J>
std::string dump_replacing(const J& value) {
  return unwrap_raw_numbers(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string dump_text(const Json& value) {
  return dump_replacing(value);
}
std::string dump_text(const nlohmann::json& value) {
  return dump_replacing(value);
}

Result<std::string> dump_pretty(const Json& value) {
  return dump(value, 2);
}
Result<std::string> dump_compact(const Json& value) {
  return dump(value, -1);
}

namespace {

// nlohmann's token names, the only words that may follow "; expected ".
constexpr std::string_view kTokenNames[] = {
    "<uninitialized>",
    "true literal",
    "false literal",
    "null literal",
    "string literal",
    "number literal",
    "'['",
    "'{'",
    "']'",
    "'}'",
    "':'",
    "','",
    "<parse error>",
    "end of input",
    "'[', '{', or a literal",
    "unknown token",
};

// What was wrong and where, in the reader's own words but never with the
// text it quotes: its syntax errors name the input read so far after
// "; last read: '", and an answer from outside may carry a secret there.
std::string parse_error_text(const nlohmann::json::exception& e) {
  const std::string what = e.what();
  std::string_view m = what;
  std::string text;
  if (e.id == 101) {
    const auto start = m.find("syntax error");
    if (start == std::string_view::npos) {
      text = "not JSON";
    } else {
      m.remove_prefix(start);
      const auto quoted = m.find("; last read: '");
      // Before the quote the words are the reader's own; after it only a
      // known token name is kept.
      text = std::string(m.substr(0, quoted));
      if (quoted != std::string_view::npos) {
        for (std::string_view name : kTokenNames) {
          const std::string tail = fmt::format("'; expected {}", name);
          if (m.ends_with(tail)) {
            text += fmt::format("; expected {}", name);
            break;
          }
        }
      }
    }
  } else if (e.id == 406) {
    // "number overflow parsing '…'"
    text = "a number too large to read";
  } else {
    text = fmt::format("unreadable JSON (reader error {})", e.id);
  }
  if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e); p && p->byte > 0)
    text += fmt::format(" at offset {}", p->byte - 1);
  return text;
}

}  // namespace

Json raw_number(std::string_view digits) {
  if (!is_number_text(digits)) return nullptr;
  return raw_mark() + std::string(digits);
}

Result<Json> parse_strict(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark; only white space may come first.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(JsonError{"a byte-order mark before the value"});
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
        if (!seen.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), on_event, true, false);
  } catch (const DuplicateKey&) {
    // Not the key itself: it is text from outside too.
    return fail(JsonError{"duplicate key in an object"});
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonError{parse_error_text(e)});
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
