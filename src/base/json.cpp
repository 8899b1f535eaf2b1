#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <regex>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/plist.hpp"

namespace zovazizor::json {

namespace {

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

namespace {

constexpr const char* kTooLargeToRead = "JSON too large to read";

// What the tree holds, reckoned as glibc's allocator holds it (each block
// its request and 8 bytes, in steps of 16, at least 32). Reckoned high: a
// reading never holds more than it is charged.
//
// A value's room in its array (16 bytes), up to twice that while the array
// grows and the old room too while it moves: the same for the top value.
constexpr std::uint64_t kSlotCost = 48;
// A member's room in its object (its key and value, 48 bytes), the same
// three times over.
constexpr std::uint64_t kMemberCost = 144;
// An object's or an array's own block.
constexpr std::uint64_t kContainerCost = 48;
// A string's own block (its value's is only a pointer).
constexpr std::uint64_t kStringCost = 48;
// One key of a large open object in the index of its keys (a node and its
// bucket, the old buckets while they grow): held only while the object is
// open.
constexpr std::uint64_t kIndexEntryCost = 64;
// What nlohmann's reader keeps of a text, a key or a number while it reads
// it, for each of its bytes: the token as read and as unescaped, each in a
// buffer that may grow to twice that, kept at its largest for the rest of
// the reading.
constexpr std::uint64_t kTokenCostPerByte = 4;
// An open object's keys are looked up one by one up to this many, and
// through an index of them past it.
constexpr std::size_t kScannedKeys = 8;

// The block a text of `size` bytes takes beyond its string: none while it
// fits the string itself.
std::uint64_t text_block(std::size_t size) {
  return size < 16 ? 0 : std::uint64_t{size} + 24;
}

using Members = Json::object_t::Container;

// An object's members by index, hashed and compared by their keys: the
// index holds no copy of a key, and stays right while the members move.
struct KeyHash {
  const Members* members;
  std::size_t operator()(std::size_t i) const {
    return std::hash<std::string_view>{}((*members)[i].first);
  }
};
struct KeyEqual {
  const Members* members;
  bool operator()(std::size_t a, std::size_t b) const {
    return (*members)[a].first == (*members)[b].first;
  }
};
using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

// Builds the tree as nlohmann's parser reads it, in time linear in the
// text: each value is put where it belongs without a search (nlohmann's
// ordered objects look every key up one by one as they are filled), and a
// repeated key is found by its object's index of keys. Each value is
// charged to the budget before it is added.
class TreeBuilder {
 public:
  explicit TreeBuilder(plist::ReadBudget& budget)
      : budget_(budget), token_(budget.hold(0)), open_cost_(budget.hold(0)) {}

  bool null() { return add(nullptr, 0); }
  bool boolean(bool v) { return add(v, 0); }
  bool number_integer(std::int64_t v) { return add(v, 0); }
  bool number_unsigned(std::uint64_t v) { return add(v, 0); }
  bool number_float(double v, const std::string& digits) {
    return token(digits.size()) && add(v, 0);
  }
  bool string(std::string& v) {
    return token(v.size()) && add(v, kStringCost + text_block(v.size()));
  }
  // Only binary formats have these.
  bool binary(Json::binary_t& /*bytes*/) { return false; }

  bool start_object(std::size_t /*elements*/) {
    Json* object = add(Json::object(), kContainerCost);
    if (!object) return false;
    return open(object);
  }
  bool key(std::string& name) {
    Open& open = open_.back();
    Members& members = open.value->get_ref<Json::object_t&>();
    // The key's block is copied whenever the members move.
    if (!token(name.size()) || !charge(kMemberCost + 2 * text_block(name.size()))) return false;
    if (members.size() < kScannedKeys) {
      for (const auto& member : members)
        if (member.first == name) return repeated();
      members.emplace_back(name, nullptr);
    } else {
      if (!open.index) {
        if (!open.index_cost.resize((members.size() + 1) * kIndexEntryCost)) return too_large();
        open.index = std::make_unique<KeyIndex>(0, KeyHash{&members}, KeyEqual{&members});
        for (std::size_t i = 0; i < members.size(); ++i) open.index->insert(i);
      } else if (!open.index_cost.grow(kIndexEntryCost)) {
        return too_large();
      }
      members.emplace_back(name, nullptr);
      if (!open.index->insert(members.size() - 1).second) return repeated();
    }
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    Json* array = add(Json::array(), kContainerCost);
    return array && open(array);
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    error_ = parse_error_text(e);
    return false;
  }

  Result<Json> result(bool parsed) {
    if (!parsed) return fail(JsonError{error_.empty() ? "not JSON" : error_});
    return std::move(root_);
  }

 private:
  struct Open {
    Json* value;
    std::unique_ptr<KeyIndex> index;
    plist::ReadBudget::Hold index_cost;
  };

  // Adds `container` to the open ones, whose list is charged for as long as
  // the reading lasts at its largest (twice its room while it grows).
  bool open(Json* container) {
    if (open_.size() == open_.capacity()) {
      const std::uint64_t room = 3 * (open_.capacity() + 1) * sizeof(Open);
      if (!open_cost_.resize(std::max(room, open_cost_.amount()))) return too_large();
    }
    open_.push_back(Open{container, nullptr, budget_.hold(0)});
    return true;
  }
  bool charge(std::uint64_t cost) { return budget_.take(cost) || too_large(); }
  // The reader's buffers, as large as the largest token so far. (An integer
  // of more than twenty digits is read as a floating-point number.)
  bool token(std::size_t size) {
    const std::uint64_t need = kTokenCostPerByte * std::uint64_t{size};
    return need <= token_.amount() || token_.resize(need) || too_large();
  }
  bool too_large() {
    error_ = kTooLargeToRead;
    return false;
  }
  bool repeated() {
    // Not the key itself: it is text from outside too.
    error_ = "duplicate key in an object";
    return false;
  }

  // Puts `v` where the reading stands: the top, the next element of the
  // open array, or the member whose key was read last. Its room is charged
  // with `cost`; none when the budget cannot pay.
  Json* add(Json v, std::uint64_t cost) {
    if (open_.empty()) {
      if (!charge(kSlotCost + cost)) return nullptr;
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_object()) {
      // The member's room was charged with its key.
      if (!charge(cost)) return nullptr;
      *slot_ = std::move(v);
      return slot_;
    }
    if (!charge(kSlotCost + cost)) return nullptr;
    auto& elements = container.get_ref<Json::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }

  plist::ReadBudget& budget_;
  plist::ReadBudget::Hold token_;
  plist::ReadBudget::Hold open_cost_;
  Json root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text, plist::ReadBudget& budget) {
  // nlohmann skips a UTF-8 byte-order mark; only white space may come first.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(JsonError{"a byte-order mark before the value"});
  if (!budget.take(text.size())) return fail(JsonError{kTooLargeToRead});
  TreeBuilder builder(budget);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                             nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(JsonError{parse_error_text(e)});
  }
  return builder.result(parsed);
}

Result<Json> parse_strict(std::string_view text, std::uint64_t budget_bytes) {
  plist::ReadBudget budget(budget_bytes);
  return parse_strict(text, budget);
}

Result<Json> parse_strict(std::string_view text) {
  return parse_strict(text, plist::ReadBudget::kDefault);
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
