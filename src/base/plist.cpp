#include "base/plist.hpp"

#include <expat.h>
#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::plist {

// ---------------------------------------------------------------------------
// Dict and Value

Dict::Dict(std::initializer_list<Item> items) {
  for (const auto& item : items) set(item.first, item.second);
}

namespace {

// Below this many keys a scan is cheaper than keeping the index.
constexpr std::size_t kIndexedFrom = 16;

std::size_t key_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

void Dict::index(std::size_t position) {
  index_.emplace(key_hash(items_[position].first), position);
}

void Dict::reindex() {
  index_.clear();
  if (items_.size() < kIndexedFrom) return;
  index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) index(i);
}

std::optional<std::size_t> Dict::position(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == key) return i;
    return std::nullopt;
  }
  auto [first, last] = index_.equal_range(key_hash(key));
  for (auto it = first; it != last; ++it)
    if (items_[it->second].first == key) return it->second;
  return std::nullopt;
}

const Value* Dict::find(std::string_view key) const {
  auto at = position(key);
  return at ? &items_[*at].second : nullptr;
}

Value* Dict::find(std::string_view key) {
  auto at = position(key);
  return at ? &items_[*at].second : nullptr;
}

void Dict::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty())
    index(items_.size() - 1);
  else if (items_.size() == kIndexedFrom)
    reindex();
}

bool Dict::was_repeated(std::string_view key) const {
  return repeated_.find(key) != repeated_.end();
}

void Dict::note_repeated(std::string key) {
  repeated_.insert(std::move(key));
}

bool Dict::erase(std::string_view key) {
  auto at = position(key);
  if (!at) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*at));
  reindex();
  return true;
}

const std::string* Dict::get_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->string() : nullptr;
}

std::optional<std::int64_t> Dict::get_int(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->int64() : std::nullopt;
}

std::optional<std::uint64_t> Dict::get_uint(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->uint64() : std::nullopt;
}

std::optional<bool> Dict::get_bool(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->boolean() : std::nullopt;
}

std::optional<double> Dict::get_real(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->real() : std::nullopt;
}

const Data* Dict::get_data(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->data() : nullptr;
}

const Dict* Dict::get_dict(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->dict() : nullptr;
}

const Array* Dict::get_array(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->array() : nullptr;
}

// A dictionary is a mapping: two with the same entries in another order are
// equal. Order only matters for how they are written.
bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

std::optional<std::int64_t> Value::int64() const {
  const Integer* i = integer();
  if (!i) return std::nullopt;
  if (i->is_unsigned && i->bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return i->as_signed();
}

std::optional<std::uint64_t> Value::uint64() const {
  const Integer* i = integer();
  if (!i) return std::nullopt;
  if (!i->is_unsigned && i->as_signed() < 0) return std::nullopt;
  return i->bits;
}

std::optional<double> Value::real() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<bool> Value::boolean() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------
// libplist glue

struct NodeFree {
  void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct BufferFree {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, BufferFree>;

constexpr std::string_view kBinaryMagic = "bplist00";
// 2001-01-01T00:00:00Z, the epoch of property-list dates.
constexpr auto kPlistEpoch = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};

auto plist_error(std::string message) {
  return fail(PlistError{std::move(message)});
}

// A binary list holding one object and nothing else: its object sits right
// after the magic, at offset 8.
Buffer node_to_binary(plist_t node, std::uint32_t& length) {
  char* out = nullptr;
  length = 0;
  plist_to_bin(node, &out, &length);
  return Buffer(out);
}

std::uint64_t get_be64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
  return v;
}

Result<Date> read_date(plist_t node) {
  std::uint32_t length = 0;
  Buffer bin = node_to_binary(node, length);
  if (!bin || length < 17 || static_cast<std::uint8_t>(bin.get()[8]) != 0x33)
    return plist_error("cannot read date value");
  const double seconds = std::bit_cast<double>(get_be64(bin.get() + 9));
  using Nanos = std::chrono::system_clock::duration;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a date
  // beyond that cannot be held without changing it.
  const double since_unix =
      seconds +
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::seconds>(kPlistEpoch.time_since_epoch()).count());
  constexpr double kLimit = static_cast<double>(std::numeric_limits<Nanos::rep>::max()) /
                            static_cast<double>(Nanos::period::den);
  if (!std::isfinite(since_unix) || std::fabs(since_unix) >= kLimit)
    return plist_error("date out of the supported range");
  const auto offset = std::chrono::round<Nanos>(std::chrono::duration<double>(seconds));
  return Date{std::chrono::system_clock::time_point(kPlistEpoch) + offset};
}

Result<Integer> read_integer(plist_t node) {
  std::uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  if (bits <= static_cast<std::uint64_t>(INT64_MAX)) return Integer{bits, false};
  // With the top bit set the value is either negative or an unsigned value
  // above INT64_MAX; only the object's width (8 or 16 bytes) tells which.
  std::uint32_t length = 0;
  Buffer bin = node_to_binary(node, length);
  if (!bin || length < 9) return plist_error("cannot read integer value");
  const auto marker = static_cast<std::uint8_t>(bin.get()[8]);
  return Integer{bits, marker == 0x14};
}

void warn_repeated(const std::string& key) {
  log::module("plist")->warn("Repeated dictionary key \"{}\": the last value is kept", key);
}

// Where a value sits in the document: one step per level from the root, a
// dictionary value as its key's place among the dictionary's keys (a repeated
// key keeps its first place), an array item as its index. Nesting is limited,
// so a path is a few hundred numbers at most, whatever the keys' lengths.
using Path = std::vector<std::uint32_t>;

// The keys that occur more than once in the dictionary at each path of an
// XML document (libplist keeps only the last of them).
using RepeatNotes = std::map<Path, std::set<std::string, std::less<>>>;

struct ReadMode {
  bool xml_source = false;
  RepeatedKeys repeated = RepeatedKeys::Refuse;
  // Given only when notes were taken: the reader then keeps the path of the
  // value it reads, to find the notes of each dictionary.
  const RepeatNotes* xml_repeats = nullptr;
  Path* path = nullptr;
};

Result<Value> from_node(plist_t node, ReadMode mode, int depth);

// Reads a child one step further down the path.
Result<Value> from_child(plist_t node, ReadMode mode, int depth, std::size_t step) {
  if (!mode.path) return from_node(node, mode, depth + 1);
  mode.path->push_back(static_cast<std::uint32_t>(step));
  auto value = from_node(node, mode, depth + 1);
  mode.path->pop_back();
  return value;
}

Result<Value> from_dict(plist_t node, ReadMode mode, int depth) {
  Dict dict;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  if (!iter) return plist_error("cannot iterate dictionary");
  std::unique_ptr<void, decltype(&std::free)> iter_guard(iter, &std::free);
  for (;;) {
    char* raw_key = nullptr;
    plist_t child = nullptr;
    plist_dict_next_item(node, iter, &raw_key, &child);
    Buffer key_guard(raw_key);
    if (!child) break;
    if (!raw_key) return plist_error("dictionary entry without a key");
    std::string key(raw_key);
    const auto place = dict.position(key);
    if (place && mode.repeated == RepeatedKeys::Refuse)
      return plist_error("duplicate dictionary key \"" + key + "\"");
    if (place) {
      // The XML check has warned about it already.
      if (!mode.xml_source) warn_repeated(key);
      dict.note_repeated(key);
    }
    Value value = ZV_TRY(from_child(child, mode, depth, place.value_or(dict.size())));
    dict.set(std::move(key), std::move(value));
  }
  if (mode.xml_repeats) {
    if (auto it = mode.xml_repeats->find(*mode.path); it != mode.xml_repeats->end())
      for (const auto& key : it->second) dict.note_repeated(key);
  }
  // XML has no UID element; the XML form of a UID is a dictionary whose only
  // key is CF$UID.
  if (mode.xml_source && dict.size() == 1) {
    if (auto uid = dict.get_uint("CF$UID")) return Value(Uid{*uid});
  }
  return Value(std::move(dict));
}

constexpr int kMaxDepth = 512;

// What one value costs while both trees hold it, besides its text: measured
// at 180 to 290 bytes (libplist's node, ours, and their allocations) for
// every kind of value, in arrays and dictionaries, from either form.
constexpr std::uint64_t kValueCost = 256;
// What the binary check keeps per object of the table.
constexpr std::uint64_t kObjectBookkeeping = 32;

Result<Value> from_node(plist_t node, ReadMode mode, int depth) {
  if (!node) return plist_error("missing value");
  if (depth > kMaxDepth) return plist_error("nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_DICT:
      return from_dict(node, mode, depth);
    case PLIST_ARRAY: {
      // libplist finds an item of an array read from binary by walking from
      // the first one: the iterator keeps the reading linear.
      Array array;
      array.reserve(plist_array_get_size(node));
      plist_array_iter iter = nullptr;
      plist_array_new_iter(node, &iter);
      if (!iter) return plist_error("cannot iterate array");
      std::unique_ptr<void, decltype(&std::free)> iter_guard(iter, &std::free);
      for (std::uint32_t i = 0;; ++i) {
        plist_t item = nullptr;
        plist_array_next_item(node, iter, &item);
        if (!item) break;
        array.push_back(ZV_TRY(from_child(item, mode, depth, i)));
      }
      return Value(std::move(array));
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return Value(std::string(s ? s : "", s ? length : 0));
    }
    case PLIST_UINT:
      return Value(ZV_TRY(read_integer(node)));
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_DATE:
      return Value(ZV_TRY(read_date(node)));
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
      return Value(p ? Data(bytes, bytes + length) : Data());
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(Uid{u});
    }
    default:
      return plist_error("unexpected node type");
  }
}

// ---------------------------------------------------------------------------
// XML checking
//
// libplist 2.2 reads XML leniently: a repeated key silently replaces the
// earlier value, unreadable numbers and dates become 0, bad base64 becomes
// empty data, a key without a value is dropped and text after the root value
// is ignored. A strict pass over the document with expat rejects all of that
// before libplist builds the tree.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_integer(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  return !negative || magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1;
}

bool valid_real(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view l = lower;
  if (l.front() == '-') l.remove_prefix(1);
  if (l == "nan" || l == "inf" || l == "infinity") return true;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && end == s.data() + s.size();
}

bool valid_date(std::string_view text) {
  std::string_view s = trim(text);
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
  auto digits = [&](std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return false;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  return ymd.ok() && h < 24 && mi < 60 && se < 60;
}

bool valid_base64(std::string_view text) {
  std::size_t count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;  // a character outside the alphabet, or data after padding
    }
    ++count;
  }
  return count % 4 == 0 && padding <= 2;
}

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data };

std::optional<Element> element_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Element> kNames[] = {
      {"plist", Element::Plist}, {"dict", Element::Dict},     {"array", Element::Array},
      {"key", Element::Key},     {"string", Element::String}, {"integer", Element::Integer},
      {"real", Element::Real},   {"true", Element::True},     {"false", Element::False},
      {"date", Element::Date},   {"data", Element::Data}};
  for (const auto& [n, e] : kNames)
    if (n == name) return e;
  return std::nullopt;
}

bool is_container(Element e) {
  return e == Element::Plist || e == Element::Dict || e == Element::Array;
}

struct Frame {
  Element element;
  std::size_t children = 0;
  std::string text;
  bool has_step = false;  // a value inside a dictionary or array: its step is on the path
  // Dictionary only: each key's place among the distinct keys, and the place
  // of the key of the value that follows, with whether that key is a repeat.
  std::unordered_map<std::string, std::uint32_t> keys;
  std::uint32_t last_key = 0;
  bool last_key_repeated = false;
};

class XmlChecker {
 public:
  XmlChecker(RepeatedKeys repeated, std::uint64_t cap)
      : parser_(XML_ParserCreate("UTF-8")), repeated_(repeated), cap_(cap) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlChecker::on_start, &XmlChecker::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlChecker::on_text);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlChecker() {
    if (parser_) XML_ParserFree(parser_);
  }
  XmlChecker(const XmlChecker&) = delete;
  XmlChecker& operator=(const XmlChecker&) = delete;

  const RepeatNotes& repeats() const { return repeats_; }
  // What the list will cost once read, and whether that was more than allowed.
  std::uint64_t cost() const { return cost_; }
  bool over_cap() const { return over_cap_; }

  Status check(std::string_view xml) {
    if (!parser_) return plist_error("cannot create XML parser");
    if (XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
      if (!error_.empty()) return plist_error(error_);
      return plist_error(std::string("malformed XML at line ") +
                         std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                         XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    if (!root_done_) return plist_error("no property-list value in the document");
    return {};
  }

 private:
  void stop(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Both trees hold every value, and the text of keys, strings and data.
  bool charge(std::uint64_t cost) {
    cost_ += cost;
    if (cost_ <= cap_) return true;
    over_cap_ = true;
    stop("property list too large to read");
    return false;
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlChecker*>(self)->start(name);
  }
  static void on_end(void* self, const XML_Char*) { static_cast<XmlChecker*>(self)->end(); }
  static void on_text(void* self, const XML_Char* s, int len) {
    static_cast<XmlChecker*>(self)->text(std::string_view(s, static_cast<std::size_t>(len)));
  }

  void start(std::string_view name) {
    if (!error_.empty()) return;
    auto element = element_of(name);
    if (!element) return stop("unknown element <" + std::string(name) + ">");
    // Counted as the binary reader and the writers count: dictionaries and
    // arrays inside one another, so that what this program writes it reads.
    const bool container = *element == Element::Dict || *element == Element::Array;
    if (container && containers_ >= static_cast<std::size_t>(kMaxDepth))
      return stop("nesting too deep");
    if (*element != Element::Plist && !charge(kValueCost)) return;
    if (stack_.empty()) {
      if (root_done_) return stop("more than one root element");
      if (*element == Element::Key) return stop("<key> outside a dictionary");
    } else {
      Frame& parent = stack_.back();
      switch (parent.element) {
        case Element::Plist:
          if (*element == Element::Plist || *element == Element::Key || parent.children > 0)
            return stop("<plist> must hold exactly one value");
          break;
        case Element::Dict: {
          const bool want_key = parent.children % 2 == 0;
          if (want_key && *element != Element::Key) return stop("dictionary value without a key");
          if (!want_key && (*element == Element::Key || *element == Element::Plist))
            return stop("dictionary key without a value");
          break;
        }
        case Element::Array:
          if (*element == Element::Key || *element == Element::Plist)
            return stop("<" + std::string(name) + "> inside an array");
          break;
        default:
          return stop("element inside a scalar value");
      }
      ++parent.children;
    }
    Frame frame{*element};
    if (!stack_.empty() && *element != Element::Key) {
      const Frame& parent = stack_.back();
      if (parent.element == Element::Dict) {
        path_.push_back(parent.last_key);
        frame.has_step = true;
        // This value replaces the earlier one under the same key, and with
        // it every note taken inside that one.
        if (parent.last_key_repeated) forget_notes_under(path_);
      } else if (parent.element == Element::Array) {
        path_.push_back(static_cast<std::uint32_t>(parent.children - 1));
        frame.has_step = true;
      }
    }
    if (container) ++containers_;
    stack_.push_back(std::move(frame));
  }

  void forget_notes_under(const Path& prefix) {
    auto it = repeats_.lower_bound(prefix);
    while (it != repeats_.end() && it->first.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), it->first.begin()))
      it = repeats_.erase(it);
  }

  void end() {
    if (!error_.empty() || stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.has_step) path_.pop_back();
    if (frame.element == Element::Dict || frame.element == Element::Array) --containers_;
    const std::string_view text = frame.text;
    switch (frame.element) {
      case Element::Plist:
        if (frame.children != 1) return stop("<plist> must hold exactly one value");
        break;
      case Element::Dict:
        if (frame.children % 2 != 0) return stop("dictionary key without a value");
        break;
      case Element::Key: {
        Frame& dict = stack_.back();
        const auto [it, added] =
            dict.keys.try_emplace(frame.text, static_cast<std::uint32_t>(dict.keys.size()));
        dict.last_key = it->second;
        dict.last_key_repeated = !added;
        if (!added) {
          if (repeated_ == RepeatedKeys::Refuse)
            return stop("duplicate dictionary key \"" + frame.text + "\"");
          warn_repeated(frame.text);
          // The path is the dictionary's: a key adds no step.
          repeats_[path_].insert(std::move(frame.text));
        }
        break;
      }
      case Element::Integer:
        if (!valid_integer(text)) return stop("invalid integer \"" + frame.text + "\"");
        break;
      case Element::Real:
        if (!valid_real(text)) return stop("invalid real \"" + frame.text + "\"");
        break;
      case Element::Date:
        if (!valid_date(text)) return stop("invalid date \"" + frame.text + "\"");
        break;
      case Element::Data:
        if (!valid_base64(text)) return stop("invalid base64 data");
        break;
      case Element::True:
      case Element::False:
        if (!trim(text).empty()) return stop("text inside a boolean");
        break;
      default:
        break;
    }
    if (stack_.empty()) root_done_ = true;
  }

  void text(std::string_view s) {
    if (!error_.empty()) return;
    if (stack_.empty()) {
      if (!trim(s).empty()) stop("text outside the root element");
      return;
    }
    Frame& frame = stack_.back();
    if (is_container(frame.element)) {
      if (!trim(s).empty()) stop("text between values");
      return;
    }
    if (frame.element == Element::Key || frame.element == Element::String ||
        frame.element == Element::Data) {
      if (!charge(2 * s.size())) return;
    }
    frame.text.append(s);
  }

  XML_Parser parser_;
  RepeatedKeys repeated_;
  std::uint64_t cap_;
  std::uint64_t cost_ = 0;
  bool over_cap_ = false;
  RepeatNotes repeats_;
  std::vector<Frame> stack_;
  Path path_;                   // of the innermost open value
  std::size_t containers_ = 0;  // dictionaries and arrays open
  bool root_done_ = false;
  std::string error_;
};

// A big-endian number of `width` bytes at `pos`, as a binary list stores
// its sizes, offsets and references.
std::uint64_t read_be(std::span<const std::uint8_t> b, std::size_t pos, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[pos + i];
  return v;
}

// The 32 bytes that end a binary list: the widths of its offsets and
// references, the number of objects, the top object and where the offset
// table starts. The values are as written; each reader checks what it uses.
struct BinaryTrailer {
  std::size_t end;  // where the trailer starts
  std::size_t offset_size;
  std::size_t ref_size;
  std::uint64_t count;
  std::uint64_t top;
  std::uint64_t table;
};

std::optional<BinaryTrailer> read_trailer(std::span<const std::uint8_t> b) {
  constexpr std::size_t kTrailer = 32;
  if (b.size() < kBinaryMagic.size() + kTrailer) return std::nullopt;
  const std::size_t end = b.size() - kTrailer;
  return BinaryTrailer{end,
                       b[end + 6],
                       b[end + 7],
                       read_be(b, end + 8, 8),
                       read_be(b, end + 16, 8),
                       read_be(b, end + 24, 8)};
}

// libplist reads a binary list by recursing once per level of nesting, so a
// deep enough list overflows the stack before any depth check can see the
// tree it builds; it copies an object for every reference to it, so a small
// list whose containers share their children can stand for millions of
// values; and it stops the program (a failed assert) when it hands out a
// dictionary key whose UTF-16 text holds U+0000. One walk over the object
// table, with a stack of its own and each object entered once, refuses a list
// nested deeper than the readers allow, a reference out of range or in a
// loop, a text or data running into the offset table (libplist refuses those
// as it reads), a UTF-16 text holding U+0000, and a list that would cost more
// than the budget has left, before libplist reads it. Sizes and references
// are read as libplist reads them (big-endian, of the widths the trailer
// gives). The answer is what the list will cost once read.
Result<std::uint64_t> check_object_graph(std::span<const std::uint8_t> b, ReadBudget& budget) {
  const auto trailer = read_trailer(b);
  if (!trailer) return plist_error("truncated binary property list");
  const auto [end, offset_size, ref_size, count, top, table] = *trailer;
  const auto be = [&](std::size_t pos, std::size_t width) { return read_be(b, pos, width); };
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || count == 0 ||
      top >= count || table < kBinaryMagic.size() || table >= end ||
      count > (end - table) / offset_size)
    return plist_error("malformed binary property list trailer");
  // What this walk keeps per object, held while the lists read before it
  // still are.
  if (!budget.fits(count > budget.left() / kObjectBookkeeping ? UINT64_MAX
                                                              : count * kObjectBookkeeping))
    return plist_error("property list too large to read");
  const std::uint64_t cap = budget.left();

  struct Object {
    bool container = false;
    std::size_t refs = 0;  // where its references start
    std::uint64_t n = 0;   // how many references
    std::uint64_t cost = kValueCost;
  };
  // Where a UTF-16 text lies; looked at for U+0000 once every one is known,
  // so that texts sharing bytes are read once, not once per object.
  struct Text {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Text> texts;
  // An object's marker, and the count in its low half or in the integer
  // that follows it.
  auto object_at = [&](std::uint64_t index) -> Result<Object> {
    const std::uint64_t offset = be(table + index * offset_size, offset_size);
    if (offset < kBinaryMagic.size() || offset >= table)
      return plist_error("object offset out of range");
    auto pos = static_cast<std::size_t>(offset);
    const std::uint8_t marker = b[pos++];
    const std::uint8_t type = marker >> 4;
    const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || (type >= 0xa && type <= 0xd);
    if (!counted) return Object{};
    std::uint64_t n = marker & 0x0f;
    if (n == 0x0f) {
      if (pos >= table || (b[pos] >> 4) != 0x1 || (b[pos] & 0x0f) > 3)
        return plist_error("malformed object size");
      const std::size_t width = std::size_t{1} << (b[pos] & 0x0f);
      if (width > table - pos - 1) return plist_error("malformed object size");
      n = be(pos + 1, width);
      pos += 1 + width;
    }
    if (type < 0xa) {
      const std::uint64_t unit = type == 0x6 ? 2 : 1;
      if (n > (table - pos) / unit) return plist_error("text or data runs into the offset table");
      if (type == 0x6) texts.push_back({pos, pos + static_cast<std::size_t>(2 * n)});
      // Both trees hold the bytes; a UTF-16 unit becomes up to 3 bytes of UTF-8.
      return Object{false, 0, 0, kValueCost + 2 * (type == 0x6 ? 3 * n : n)};
    }
    const std::uint64_t per_item = type == 0xd ? 2 : 1;  // a dictionary: keys, then values
    if (n > (table - pos) / ref_size / per_item)
      return plist_error("object references out of range");
    return Object{true, pos, n * per_item};
  };

  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(static_cast<std::size_t>(count), kNew);
  std::vector<std::uint16_t> height(static_cast<std::size_t>(count), 0);
  std::vector<std::uint64_t> cost(static_cast<std::size_t>(count), 0);
  struct Open {
    std::uint64_t index;
    Object object;
    std::uint64_t next = 0;
    std::uint16_t height = 0;
    std::uint64_t cost = kValueCost;
  };
  std::vector<Open> stack;
  const auto too_costly = [&] {
    budget.fits(cap + 1);
    return plist_error("property list expands too far");
  };
  // Hands a done object's height and cost to the container being read.
  auto add_to_parent = [&](std::uint16_t child_height, std::uint64_t child_cost) -> Status {
    if (stack.empty()) return {};
    Open& parent = stack.back();
    parent.height = std::max<std::uint16_t>(parent.height, child_height + 1);
    parent.cost = std::min(parent.cost + child_cost, cap + 1);
    if (parent.cost > cap) return too_costly();
    return {};
  };
  // Enters an object that is not yet done, or hands a done one on.
  auto enter = [&](std::uint64_t index) -> Status {
    if (state[index] == kOpen) return plist_error("object references form a loop");
    if (state[index] == kNew) {
      if (stack.size() > static_cast<std::size_t>(kMaxDepth))
        return plist_error("nesting too deep");
      const Object object = ZV_TRY(object_at(index));
      if (object.container) {
        state[index] = kOpen;
        stack.push_back(Open{index, object});
        return {};
      }
      state[index] = kDone;
      cost[index] = std::min(object.cost, cap + 1);
    }
    return add_to_parent(height[index], cost[index]);
  };
  ZV_TRY(enter(top));
  if (cost[top] > cap) return too_costly();
  while (!stack.empty()) {
    Open& open = stack.back();
    if (open.next < open.object.n) {
      const std::uint64_t child =
          be(open.object.refs + static_cast<std::size_t>(open.next) * ref_size, ref_size);
      ++open.next;
      if (child >= count) return plist_error("object reference out of range");
      ZV_TRY(enter(child));
      continue;
    }
    const Open done = open;
    stack.pop_back();
    if (done.height > kMaxDepth) return plist_error("nesting too deep");
    state[done.index] = kDone;
    height[done.index] = done.height;
    cost[done.index] = done.cost;
    ZV_TRY(add_to_parent(done.height, done.cost));
  }

  // One pass per parity of position over the texts in order of their start:
  // `clean[p]` is where the bytes already found free of a U+0000 unit end.
  std::sort(texts.begin(), texts.end(),
            [](const Text& x, const Text& y) { return x.begin < y.begin; });
  std::size_t clean[2] = {0, 1};
  for (const Text& text : texts) {
    std::size_t& q = clean[text.begin % 2];
    if (q < text.begin) q = text.begin;
    for (; q + 2 <= text.end; q += 2)
      if (b[q] == 0 && b[q + 1] == 0) return plist_error("string with a NUL character");
  }
  return cost[top];
}

constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// ---------------------------------------------------------------------------
// Reading and writing

bool ReadBudget::take(std::uint64_t cost) {
  std::uint64_t left = left_.load();
  while (left >= cost)
    if (left_.compare_exchange_weak(left, left - cost)) return true;
  ran_out_.store(true);
  return false;
}

bool ReadBudget::fits(std::uint64_t cost) {
  if (cost <= left_.load()) return true;
  ran_out_.store(true);
  return false;
}

namespace {

// XML reads every CR LF, and every CR alone, as one LF before anything else
// (expat does); libplist keeps them. Both readers are given the document so
// read, so that they see the same keys: "a\r\nb" and "a\nb" are one key
// to both. A CR written as a character reference stays a CR in both.
std::string_view xml_line_ends(std::string_view xml, std::string& copy) {
  if (xml.find('\r') == std::string_view::npos) return xml;
  copy.reserve(xml.size());
  for (std::size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] != '\r') {
      copy.push_back(xml[i]);
      continue;
    }
    copy.push_back('\n');
    if (i + 1 < xml.size() && xml[i + 1] == '\n') ++i;
  }
  return copy;
}

Result<Value> read_xml(std::string_view xml, RepeatedKeys repeated, ReadBudget& budget) {
  if (xml.size() > kMaxInput || xml.size() > static_cast<std::size_t>(INT_MAX))
    return plist_error("property list too large");
  std::string copy;
  xml = xml_line_ends(xml, copy);
  XmlChecker checker(repeated, budget.left());
  if (auto checked = checker.check(xml); !checked) {
    if (checker.over_cap()) budget.fits(checker.cost());
    return std::unexpected(std::move(checked).error());
  }
  if (!budget.take(checker.cost())) return plist_error("property list too large to read");
  plist_t raw = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
  Node root(raw);
  if (!root) return plist_error("unreadable XML property list");
  if (checker.repeats().empty()) return from_node(root.get(), ReadMode{true, repeated}, 0);
  Path path;
  return from_node(root.get(), ReadMode{true, repeated, &checker.repeats(), &path}, 0);
}

Result<Value> read_binary(std::span<const std::uint8_t> bytes, RepeatedKeys repeated,
                          ReadBudget& budget) {
  if (bytes.size() < kBinaryMagic.size() ||
      std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) != 0)
    return plist_error("not a binary property list");
  if (bytes.size() > kMaxInput) return plist_error("property list too large");
  const std::uint64_t cost = ZV_TRY(check_object_graph(bytes, budget));
  if (!budget.take(cost)) return plist_error("property list expands too far");
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::uint32_t>(bytes.size()), &raw);
  Node root(raw);
  if (!root) return plist_error("malformed binary property list");
  return from_node(root.get(), ReadMode{false, repeated}, 0);
}

}  // namespace

Result<Value> parse(std::span<const std::uint8_t> bytes, RepeatedKeys repeated,
                    ReadBudget& budget) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kBinaryMagic.size()));
  if (head == kBinaryMagic) return read_binary(bytes, repeated, budget);
  return read_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  repeated, budget);
}

Result<Value> parse(std::string_view bytes, RepeatedKeys repeated, ReadBudget& budget) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               repeated, budget);
}

Result<Value> parse(std::span<const std::uint8_t> bytes, RepeatedKeys repeated) {
  ReadBudget budget;
  return parse(bytes, repeated, budget);
}

Result<Value> parse(std::string_view bytes, RepeatedKeys repeated) {
  ReadBudget budget;
  return parse(bytes, repeated, budget);
}

Result<Value> parse_xml(std::string_view xml, RepeatedKeys repeated) {
  ReadBudget budget;
  return read_xml(xml, repeated, budget);
}

Result<Value> parse_binary(std::span<const std::uint8_t> bytes, RepeatedKeys repeated) {
  ReadBudget budget;
  return read_binary(bytes, repeated, budget);
}

std::string_view kind_name(Value::Kind kind) {
  using K = Value::Kind;
  switch (kind) {
    case K::Dict:
      return "dictionary";
    case K::Array:
      return "array";
    case K::String:
      return "string";
    case K::Integer:
      return "integer";
    case K::Real:
      return "real";
    case K::Bool:
      return "boolean";
    case K::Date:
      return "date";
    case K::Data:
      return "data";
    case K::Uid:
      return "uid";
  }
  return "value";
}

}  // namespace zovazizor::plist
