// The property-list writers, XML and binary, of our own: byte for byte the
// documents libplist 2.2 wrote for the same values (which the phone, Apple's
// services and our own tests have seen), in time linear in what is written
// whatever the keys, and within a budget where one is given.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <type_traits>

#include "base/errors.hpp"
#include "base/plist.hpp"
#include "base/plist_text_size.hpp"
#include "base/unicode_text.hpp"

namespace zovazizor::plist {
namespace plist_write {

constexpr auto kPlistEpoch = Date::kEpoch;

auto write_error(std::string message) {
  return fail(PlistError{std::move(message)});
}

// A NUL would cut a text short in the other readers of what we write, and a
// control character or ill-formed UTF-8 would give a document that no XML
// reader accepts.
Status check_text(std::string_view s, bool for_xml) {
  if (!text::is_valid_utf8(s)) {
    return fail(PlistError{
        "text is not valid UTF-8: \"" + std::string(text::first_chars(s, 40)) + "\"", true});
  }
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) return write_error("text holds a NUL character");
    if (for_xml && u < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return write_error("text holds a control character that XML cannot carry");
  }
  // U+FFFE and U+FFFF are valid UTF-8 but no XML character either: a binary
  // list read from an app can hold them, and its XML copy would not parse.
  if (for_xml && (s.find("\xEF\xBF\xBE") != std::string_view::npos ||
                  s.find("\xEF\xBF\xBF") != std::string_view::npos))
    return write_error("text holds U+FFFE or U+FFFF, which XML cannot carry");
  return {};
}

// Checks every text and the nesting, and counts the values (dictionary keys
// included) and the references between them, for the tables of the binary
// form.
struct Census {
  std::uint64_t values = 0;
  std::uint64_t refs = 0;
};

Status check_writable(const Value& v, bool for_xml, int depth, Census& census);

// `depth`: the containers around the value, as the readers count them (a
// UID is one: its XML form is a dictionary).
Status check_dict(const Dict& d, bool for_xml, int depth, Census& census) {
  if (depth >= kMaxNesting) return write_error("nesting too deep");
  for (const auto& [key, value] : d) {
    ZV_TRY(check_text(key, for_xml));
    ++census.values;
    census.refs += 2;
    ZV_TRY(check_writable(value, for_xml, depth + 1, census));
  }
  return {};
}

// The years the readers take back: what four digits of year can say.
bool date_readable(const Date& d) {
  using namespace std::chrono;
  constexpr double kFirst =
      static_cast<double>(duration_cast<seconds>(sys_days{year{0} / 1 / 1} - kPlistEpoch).count());
  constexpr double kEnd = static_cast<double>(
      duration_cast<seconds>(sys_days{year{10000} / 1 / 1} - kPlistEpoch).count());
  const double s = d.seconds_since_2001();
  return s >= kFirst && s < kEnd;
}

Status check_writable(const Value& v, bool for_xml, int depth, Census& census) {
  ++census.values;
  switch (v.kind()) {
    case Value::Kind::Dict:
      return check_dict(*v.dict(), for_xml, depth, census);
    case Value::Kind::Array:
      if (depth >= kMaxNesting) return write_error("nesting too deep");
      for (const auto& value : *v.array()) {
        ++census.refs;
        ZV_TRY(check_writable(value, for_xml, depth + 1, census));
      }
      return {};
    case Value::Kind::Uid:
      if (depth >= kMaxNesting) return write_error("nesting too deep");
      return {};
    case Value::Kind::String:
      return check_text(*v.string(), for_xml);
    case Value::Kind::Date:
      if (!date_readable(*v.date())) return write_error("date out of the supported range");
      return {};
    default:
      return {};
  }
}

constexpr const char* kTooLarge = "property list too large to write";

// The document as it grows. With a budget, room is charged to it before the
// buffer grows into it, and what the buffer then holds (a string's reserve
// at least doubles) is what stays charged.
template <class Buffer>
class Sink {
 public:
  explicit Sink(ReadBudget* budget) : budget_(budget) {}

  bool ok() const { return ok_; }
  Buffer& buffer() { return out_; }
  std::size_t size() const { return out_.size(); }

  void put(std::string_view s) {
    if (!room(s.size())) return;
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void put(char c) {
    if (!room(1)) return;
    out_.push_back(static_cast<typename Buffer::value_type>(c));
  }
  void put_byte(std::uint8_t b) { put(static_cast<char>(b)); }
  void tabs(int n) {
    for (int i = 0; i < n; ++i) put('\t');
  }
  // Big-endian, the low `width` bytes of `v`.
  void put_be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) put_byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }

 private:
  bool room(std::size_t more) {
    if (!ok_) return false;
    const std::uint64_t need = static_cast<std::uint64_t>(out_.size()) + more;
    if (need <= out_.capacity()) return true;
    // Twice as much at a time, as a string grows whatever it is asked for;
    // only asked for: what is needed is what the budget may refuse.
    std::uint64_t want = std::max<std::uint64_t>({need, 2 * held_, 4096});
    if (budget_ && !budget_->try_take(want - held_)) {
      want = need;
      if (!budget_->take(want - held_)) return fail();
    }
    held_ = want;
    out_.reserve(static_cast<std::size_t>(want));
    if (out_.capacity() > held_) {
      if (budget_ && !budget_->take(out_.capacity() - held_)) {
        held_ = out_.capacity();  // charged no further: the writing stops here
        return fail();
      }
      held_ = out_.capacity();
    }
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  ReadBudget* budget_;
  Buffer out_;
  std::uint64_t held_ = 0;
  bool ok_ = true;
};

// ---------------------------------------------------------------------------
// XML

constexpr std::string_view kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// "%.17g", with "0.0" for zero and words for what has no digits.
std::string real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  if (v == 0.0) return "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

// Whole seconds, rounded down (before 2001 too), as UTC, the year in four
// digits (the distant past is 0001). The date was checked to be readable.
std::string date_text(const Date& d) {
  using namespace std::chrono;
  const sys_seconds t =
      kPlistEpoch + seconds{static_cast<std::int64_t>(std::floor(d.seconds_since_2001()))};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string integer_text(const Integer& i) {
  char buf[32];
  const auto r = i.is_unsigned ? std::to_chars(buf, buf + sizeof buf, i.bits)
                               : std::to_chars(buf, buf + sizeof buf, i.as_signed());
  return std::string(buf, r.ptr);
}

// The reference XML writes for `c` in a text or key; empty for a character
// written as itself.
std::string_view xml_entity(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    // Any XML reader reads a CR as a line end (a CR LF as one LF); as a
    // reference it stays a CR.
    case '\r':
      return "&#13;";
    default:
      return {};
  }
}

template <class Buffer>
void put_escaped(Sink<Buffer>& out, std::string_view s) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view entity = xml_entity(s[i]);
    if (entity.empty()) continue;
    out.put(s.substr(from, i - from));
    out.put(entity);
    from = i + 1;
  }
  out.put(s.substr(from));
}

template <class Buffer>
void put_element(Sink<Buffer>& out, std::string_view tag, std::string_view text, int depth) {
  out.tabs(depth);
  out.put('<');
  out.put(tag);
  out.put('>');
  out.put(text);
  out.put("</");
  out.put(tag);
  out.put(">\n");
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 in lines of 76 characters less 8 for each tab of indent (at most
// eight tabs), each line indented as the element.
template <class Buffer>
void put_data(Sink<Buffer>& out, const Data& data, int depth) {
  out.tabs(depth);
  out.put("<data>\n");
  const int indent = std::min(depth, 8);
  const std::size_t per_line = static_cast<std::size_t>((76 - indent * 8) / 4 * 3);
  for (std::size_t at = 0; at < data.size() && out.ok(); at += per_line) {
    out.tabs(indent);
    const std::size_t end = std::min(data.size(), at + per_line);
    for (std::size_t i = at; i < end; i += 3) {
      const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                              (i + 1 < end ? std::uint32_t{data[i + 1]} << 8 : 0) |
                              (i + 2 < end ? std::uint32_t{data[i + 2]} : 0);
      out.put(kBase64[(n >> 18) & 63]);
      out.put(kBase64[(n >> 12) & 63]);
      out.put(i + 1 < end ? kBase64[(n >> 6) & 63] : '=');
      out.put(i + 2 < end ? kBase64[n & 63] : '=');
    }
    out.put('\n');
  }
  out.tabs(depth);
  out.put("</data>\n");
}

template <class Buffer>
void put_xml(Sink<Buffer>& out, const Value& v, int depth) {
  if (!out.ok()) return;
  switch (v.kind()) {
    case Value::Kind::Dict: {
      const Dict& d = *v.dict();
      out.tabs(depth);
      if (d.empty()) {
        out.put("<dict/>\n");
        return;
      }
      out.put("<dict>\n");
      for (const auto& [key, value] : d) {
        out.tabs(depth + 1);
        out.put("<key>");
        put_escaped(out, key);
        out.put("</key>\n");
        put_xml(out, value, depth + 1);
      }
      out.tabs(depth);
      out.put("</dict>\n");
      return;
    }
    case Value::Kind::Array: {
      const Array& a = *v.array();
      out.tabs(depth);
      if (a.empty()) {
        out.put("<array/>\n");
        return;
      }
      out.put("<array>\n");
      for (const auto& value : a) put_xml(out, value, depth + 1);
      out.tabs(depth);
      out.put("</array>\n");
      return;
    }
    case Value::Kind::String:
      out.tabs(depth);
      out.put("<string>");
      put_escaped(out, *v.string());
      out.put("</string>\n");
      return;
    case Value::Kind::Integer:
      return put_element(out, "integer", integer_text(*v.integer()), depth);
    case Value::Kind::Real:
      return put_element(out, "real", real_text(*v.real()), depth);
    case Value::Kind::Bool:
      out.tabs(depth);
      out.put(*v.boolean() ? "<true/>\n" : "<false/>\n");
      return;
    case Value::Kind::Date: {
      const std::string text = date_text(*v.date());
      if (text.empty()) {
        out.tabs(depth);
        out.put("<date/>\n");
        return;
      }
      return put_element(out, "date", text, depth);
    }
    case Value::Kind::Data:
      return put_data(out, *v.data(), depth);
    case Value::Kind::Uid:
      // Written as the dictionary that stands for a UID in XML.
      out.tabs(depth);
      out.put("<dict>\n");
      out.tabs(depth + 1);
      out.put("<key>CF$UID</key>\n");
      put_element(out, "integer", integer_text(Integer{v.uid()->value, false}), depth + 1);
      out.tabs(depth);
      out.put("</dict>\n");
      return;
  }
}

// ---------------------------------------------------------------------------
// Binary

constexpr std::string_view kBinaryMagic = "bplist00";

// What one value takes in the writer's tables besides the document: its
// entry, its offset, a reference to it and its place in the table of
// values already written.
constexpr std::uint64_t kTableCostPerValue = 160;

// Offsets and references may be three bytes wide; integer objects may not.
int needed_bytes(std::uint64_t v, bool three_allowed) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (three_allowed && v <= 0xFFFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

int log2_width(int width) {
  return std::countr_zero(static_cast<unsigned>(width));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// One object of the document: a value, or a dictionary key (written as a
// string but kept apart from strings, as libplist keeps them).
struct Object {
  const Value* value = nullptr;
  const std::string* key = nullptr;
  const Dict* dict = nullptr;
  std::uint64_t refs_at = 0;  // a container's first reference
};

// Equal scalars are written once and referred to wherever they occur, as
// libplist did; containers and data never are. An ordered table: its cost
// stays n log n comparisons whatever the values are.
struct ScalarKey {
  Value::Kind kind;
  std::uint64_t bits;
  bool wide;
  friend auto operator<=>(const ScalarKey&, const ScalarKey&) = default;
};

double date_seconds(const Date& d) {
  return d.seconds_since_2001();
}

std::optional<ScalarKey> scalar_key(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Integer: {
      const Integer& i = *v.integer();
      return ScalarKey{v.kind(), i.bits, i.is_unsigned && i.bits > INT64_MAX};
    }
    case Value::Kind::Real:
      return ScalarKey{v.kind(), std::bit_cast<std::uint64_t>(*v.real()), false};
    case Value::Kind::Bool:
      return ScalarKey{v.kind(), *v.boolean() ? 1u : 0u, false};
    case Value::Kind::Date:
      return ScalarKey{v.kind(), std::bit_cast<std::uint64_t>(date_seconds(*v.date())), false};
    case Value::Kind::Uid:
      return ScalarKey{v.kind(), v.uid()->value, false};
    default:
      return std::nullopt;
  }
}

class BinaryWriter {
 public:
  BinaryWriter(const Census& census, Sink<std::vector<std::uint8_t>>& out) : out_(out) {
    objects_.reserve(static_cast<std::size_t>(census.values));
    refs_.reserve(static_cast<std::size_t>(census.refs));
  }

  template <class Root>
  void write(const Root& root) {
    if constexpr (std::is_same_v<Root, Dict>)
      add_dict(root);
    else
      add(root);
    out_.put(kBinaryMagic);
    const int ref_size = needed_bytes(objects_.size(), true);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      if (!out_.ok()) return;
      offsets.push_back(out_.size());
      put_object(o, ref_size);
    }
    const std::uint64_t table_at = out_.size();
    const int offset_size = needed_bytes(table_at, true);
    for (std::uint64_t at : offsets) out_.put_be(at, offset_size);
    for (int i = 0; i < 6; ++i) out_.put_byte(0);
    out_.put_byte(static_cast<std::uint8_t>(offset_size));
    out_.put_byte(static_cast<std::uint8_t>(ref_size));
    out_.put_be(objects_.size(), 8);
    out_.put_be(0, 8);  // the top object
    out_.put_be(table_at, 8);
  }

 private:
  // Objects are numbered in the order a walk from the top meets them: a
  // dictionary, then each key followed by its value's objects.
  std::uint64_t add(const Value& v) {
    if (auto key = scalar_key(v)) {
      auto [it, fresh] = scalars_.try_emplace(*key, objects_.size());
      if (fresh) objects_.push_back(Object{&v});
      return it->second;
    }
    if (const std::string* s = v.string()) return add_text(strings_, Object{&v}, *s);
    if (const Dict* d = v.dict()) return add_dict(*d);
    const std::uint64_t index = objects_.size();
    objects_.push_back(Object{&v, nullptr, nullptr, refs_.size()});
    if (const Array* a = v.array()) {
      const std::size_t at = refs_.size();
      refs_.resize(at + a->size());
      std::size_t i = 0;
      for (const auto& value : *a) refs_[at + i++] = add(value);
    }
    return index;
  }

  std::uint64_t add_dict(const Dict& d) {
    const std::uint64_t index = objects_.size();
    const std::size_t at = refs_.size();
    objects_.push_back(Object{nullptr, nullptr, &d, at});
    const std::size_t n = d.size();
    refs_.resize(at + 2 * n);
    std::size_t i = 0;
    for (const auto& [key, value] : d) {
      refs_[at + i] = add_text(keys_, Object{nullptr, &key}, key);
      refs_[at + n + i] = add(value);
      ++i;
    }
    return index;
  }

  std::uint64_t add_text(std::map<std::string_view, std::uint64_t>& seen, Object o,
                         std::string_view text) {
    auto [it, fresh] = seen.try_emplace(text, objects_.size());
    if (fresh) objects_.push_back(o);
    return it->second;
  }

  // A marker with a count: in its low four bits when below 15, else 15 and
  // the count as an integer object after it.
  void put_marker(std::uint8_t marker, std::uint64_t count) {
    out_.put_byte(static_cast<std::uint8_t>(marker | (count < 15 ? count : 0xF)));
    if (count >= 15) put_int(count);
  }

  void put_int(std::uint64_t v) {
    const int width = needed_bytes(v, false);
    out_.put_byte(static_cast<std::uint8_t>(0x10 | log2_width(width)));
    out_.put_be(v, width);
  }

  void put_text(std::string_view s) {
    if (is_ascii(s)) {
      put_marker(0x50, s.size());
      out_.put(s);
      return;
    }
    // UTF-16 units, big-endian; the text was checked to be valid UTF-8.
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    put_marker(0x60, units);
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += static_cast<std::size_t>(len);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out_.put_be(0xD800 + (cp >> 10), 2);
        out_.put_be(0xDC00 + (cp & 0x3FF), 2);
      } else {
        out_.put_be(cp, 2);
      }
    }
  }

  void put_refs(std::uint64_t at, std::uint64_t count, int ref_size) {
    for (std::uint64_t i = 0; i < count; ++i) out_.put_be(refs_[at + i], ref_size);
  }

  void put_object(const Object& o, int ref_size) {
    if (o.key) return put_text(*o.key);
    if (o.dict) {
      put_marker(0xD0, o.dict->size());
      return put_refs(o.refs_at, 2 * o.dict->size(), ref_size);
    }
    const Value& v = *o.value;
    switch (v.kind()) {
      case Value::Kind::Dict:  // written through `dict`
        return;
      case Value::Kind::Array:
        put_marker(0xA0, v.array()->size());
        return put_refs(o.refs_at, v.array()->size(), ref_size);
      case Value::Kind::String:
        return put_text(*v.string());
      case Value::Kind::Integer: {
        const Integer& i = *v.integer();
        if (i.is_unsigned && i.bits > INT64_MAX) {
          // A 16-byte integer is how the format tells values above INT64_MAX
          // from negative ones.
          out_.put_byte(0x14);
          out_.put_be(0, 8);
          return out_.put_be(i.bits, 8);
        }
        return put_int(i.bits);
      }
      case Value::Kind::Real: {
        const double d = *v.real();
        if (d == static_cast<double>(static_cast<float>(d))) {
          out_.put_byte(0x22);
          return out_.put_be(std::bit_cast<std::uint32_t>(static_cast<float>(d)), 4);
        }
        out_.put_byte(0x23);
        return out_.put_be(std::bit_cast<std::uint64_t>(d), 8);
      }
      case Value::Kind::Bool:
        return out_.put_byte(*v.boolean() ? 0x09 : 0x08);
      case Value::Kind::Date:
        out_.put_byte(0x33);
        return out_.put_be(std::bit_cast<std::uint64_t>(date_seconds(*v.date())), 8);
      case Value::Kind::Data: {
        const Data& data = *v.data();
        put_marker(0x40, data.size());
        return out_.put(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      }
      case Value::Kind::Uid: {
        const std::uint64_t id = v.uid()->value;
        const int width = needed_bytes(id, false);
        out_.put_byte(static_cast<std::uint8_t>(0x80 | (width - 1)));
        return out_.put_be(id, width);
      }
    }
  }

  Sink<std::vector<std::uint8_t>>& out_;
  std::vector<Object> objects_;
  std::vector<std::uint64_t> refs_;
  std::map<ScalarKey, std::uint64_t> scalars_;
  std::map<std::string_view, std::uint64_t> strings_;
  std::map<std::string_view, std::uint64_t> keys_;
};

template <class Buffer>
Result<Buffer> write_xml(const Value& v, ReadBudget* budget) {
  Census census;
  ZV_TRY(check_writable(v, true, 0, census));
  Sink<Buffer> out(budget);
  out.put(kXmlHead);
  put_xml(out, v, 0);
  out.put("</plist>\n");
  if (!out.ok()) return write_error(kTooLarge);
  return std::move(out.buffer());
}

template <class Root>
Result<std::vector<std::uint8_t>> write_binary(const Root& root, ReadBudget* budget) {
  Census census;
  if constexpr (std::is_same_v<Root, Dict>) {
    ++census.values;
    ZV_TRY(check_dict(root, false, 0, census));
  } else {
    ZV_TRY(check_writable(root, false, 0, census));
  }
  if (budget && !budget->take(census.values * kTableCostPerValue)) return write_error(kTooLarge);
  Sink<std::vector<std::uint8_t>> out(budget);
  BinaryWriter writer(census, out);
  writer.write(root);
  if (!out.ok()) return write_error(kTooLarge);
  return std::move(out.buffer());
}

}  // namespace plist_write

std::uint64_t xml_text_size(std::string_view s) {
  std::uint64_t n = 0;
  for (const char c : s) {
    const std::string_view entity = plist_write::xml_entity(c);
    n += entity.empty() ? 1 : entity.size();
  }
  return n;
}

Result<std::string> to_xml(const Value& v) {
  return plist_write::write_xml<std::string>(v, nullptr);
}

Result<std::string> to_xml(const Value& v, ReadBudget& budget) {
  return plist_write::write_xml<std::string>(v, &budget);
}

Result<std::vector<std::uint8_t>> to_xml_bytes(const Value& v, ReadBudget* budget) {
  return plist_write::write_xml<std::vector<std::uint8_t>>(v, budget);
}

Result<std::vector<std::uint8_t>> to_binary(const Value& v) {
  return plist_write::write_binary(v, nullptr);
}

Result<std::vector<std::uint8_t>> to_binary(const Value& v, ReadBudget& budget) {
  return plist_write::write_binary(v, &budget);
}

Result<std::vector<std::uint8_t>> to_binary(const Dict& d, ReadBudget& budget) {
  return plist_write::write_binary(d, &budget);
}

}  // namespace zovazizor::plist
