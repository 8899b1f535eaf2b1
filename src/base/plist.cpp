#include "base/plist.hpp"

#include <expat.h>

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
#include <memory>
#include <set>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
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

// The index hashes keys with SipHash-1-3 under a key drawn once per process:
// keys are chosen by whoever wrote the list, and with a hash they could
// compute (std::hash has a fixed seed and invertible steps) they would all
// land in one bucket and make every lookup a scan.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

const SipKey& sip_key() {
  static const SipKey key = [] {
    const std::vector<std::uint8_t> bytes = random_bytes(16);
    SipKey k;
    for (int i = 0; i < 8; ++i) {
      k.k0 |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
      k.k1 |= std::uint64_t{bytes[static_cast<std::size_t>(8 + i)]} << (8 * i);
    }
    return k;
  }();
  return key;
}

std::size_t key_hash(std::string_view key) {
  const SipKey& k = sip_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k.k1;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int j = 0; j < 8; ++j) m |= std::uint64_t{p[i + static_cast<std::size_t>(j)]} << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t{p[i + j]} << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

}  // namespace

Dict::Dict(const Dict& other)
    : items_(other.items_),
      extras_(other.extras_ ? std::make_unique<Extras>(*other.extras_) : nullptr) {}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) *this = Dict(other);
  return *this;
}

Dict::Extras& Dict::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

void Dict::index(std::size_t position) {
  extras().index.emplace(key_hash(items_[position].first), position);
}

void Dict::reindex() {
  if (extras_) extras_->index.clear();
  if (items_.size() < kIndexedFrom) return;
  extras().index.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) index(i);
}

bool Dict::indexed() const {
  return extras_ && !extras_->index.empty();
}

std::optional<std::size_t> Dict::position(std::string_view key) const {
  if (!indexed()) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == key) return i;
    return std::nullopt;
  }
  auto [first, last] = extras_->index.equal_range(key_hash(key));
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
  if (indexed())
    index(items_.size() - 1);
  else if (items_.size() == kIndexedFrom)
    reindex();
}

bool Dict::was_repeated(std::string_view key) const {
  return extras_ && extras_->repeated.find(key) != extras_->repeated.end();
}

void Dict::note_repeated(std::string key) {
  extras().repeated.insert(std::move(key));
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

std::optional<std::chrono::system_clock::time_point> Date::time() const {
  using Nanos = std::chrono::system_clock::duration;
  // Counted from 1970, where the clock counts; only the window of times
  // read from outside, whose ends are whole seconds a double holds exactly.
  const double since_unix = seconds_ + 978307200.0;
  constexpr auto kFirst = static_cast<double>(kFirstTimeRead.time_since_epoch().count());
  constexpr auto kLast = static_cast<double>(kLastTimeRead.time_since_epoch().count());
  if (!(since_unix >= kFirst && since_unix <= kLast)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::round<Nanos>(std::chrono::duration<double>(since_unix)));
}

std::optional<bool> Value::boolean() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
// 2001-01-01T00:00:00Z, the epoch of property-list dates.
constexpr auto kPlistEpoch = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};

auto plist_error(std::string message) {
  return fail(PlistError{std::move(message)});
}

constexpr const char* kTooLargeToRead = "property list too large to read";

std::uint64_t get_be64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
  return v;
}

// What one value may cost once read, besides its text: the value itself
// (40 bytes) and its room in its array (up to twice that while the array
// grows), or its key, index entry and room in its dictionary, with the
// allocator's overhead. Reckoned high: a reading never holds more than it
// is charged.
constexpr std::uint64_t kValueCost = 256;
// What one handing of text by expat costs in work, reckoned as memory.
constexpr std::uint64_t kHandingCost = 4;
// What the binary check keeps per object of the table.
constexpr std::uint64_t kObjectBookkeeping = 32;
// A dictionary's note that a key was repeated: the key's copy, besides its
// text, in a node of the dictionary's set of them.
constexpr std::uint64_t kNoteCost = 96;

// A date from its seconds since 2001, held as it is: years 0 to 9999, what
// both forms can write back (an XML date has four digits of year). One
// beyond is refused rather than read as another.
Result<Date> date_from_seconds(double seconds) {
  using namespace std::chrono;
  constexpr double kFirst = static_cast<double>(
      duration_cast<std::chrono::seconds>(sys_days{year{0} / 1 / 1} - kPlistEpoch).count());
  constexpr double kEnd = static_cast<double>(
      duration_cast<std::chrono::seconds>(sys_days{year{10000} / 1 / 1} - kPlistEpoch).count());
  if (!(seconds >= kFirst && seconds < kEnd)) return plist_error("date out of the supported range");
  return Date::since_2001(seconds);
}

// The repeated keys one reading found: the first few by name, the rest as a
// count, so that a list of repeats cannot fill the log.
class RepeatLog {
 public:
  RepeatLog() = default;
  RepeatLog(const RepeatLog&) = delete;
  RepeatLog& operator=(const RepeatLog&) = delete;
  ~RepeatLog() {
    if (count_ > kNamed)
      log::module("plist")->warn("{} more repeated dictionary keys: the last value of each is kept",
                                 count_ - kNamed);
  }
  void note(std::string_view key) {
    if (++count_ <= kNamed)
      log::module("plist")->warn("Repeated dictionary key \"{}\": the last value is kept",
                                 text::first_chars(key, 100));
  }

 private:
  static constexpr std::uint64_t kNamed = 8;
  std::uint64_t count_ = 0;
};

std::string duplicate_key_message(std::string_view key) {
  return "duplicate dictionary key \"" + std::string(text::first_chars(key, 100)) + "\"";
}

// A key the dictionary holds already: refused (false), or noted on the
// dictionary, its note's cost added to `cost`, so that the value that
// follows replaces the earlier one in its place.
bool admit_key(Dict& dict, const std::string& key, RepeatedKeys repeated, RepeatLog& log,
               std::uint64_t& cost) {
  if (!dict.position(key)) return true;
  if (repeated == RepeatedKeys::Refuse) return false;
  log.note(key);
  if (!dict.was_repeated(key)) {
    cost += kNoteCost + key.size();
    dict.note_repeated(key);
  }
  return true;
}

// The largest input a reading takes.
constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();

// What one reading builds, charged to the build's budget as it grows, in
// steps so that readings side by side do not meet at every value. What was
// taken and not used is given back at the end; what was used stays charged,
// whether the reading succeeds or fails.
class Meter {
 public:
  explicit Meter(ReadBudget& budget) : budget_(budget) {}
  ~Meter() { budget_.give(taken_ - used_); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  bool charge(std::uint64_t cost) {
    const std::uint64_t spare = taken_ - used_;
    if (cost > spare) {
      const std::uint64_t need = cost - spare;
      // The larger step is only asked for: what is needed is what the
      // budget may refuse.
      std::uint64_t step = std::max(need, kStep);
      if (!budget_.try_take(step)) {
        step = need;
        if (!budget_.take(step)) return false;
      }
      taken_ += step;
    }
    used_ += cost;
    return true;
  }
  ReadBudget& budget() { return budget_; }

 private:
  static constexpr std::uint64_t kStep = 16 << 10;
  ReadBudget& budget_;
  std::uint64_t taken_ = 0;
  std::uint64_t used_ = 0;
};

// ---------------------------------------------------------------------------
// Expat's memory
//
// Expat holds tables of its own beside the input: a start tag of a million
// distinct attribute names takes some ten times its size before any handler
// sees it. Its every allocation goes through these, charged to the budget
// of the reading that runs on this thread while it is held, and refused
// (expat then stops, out of memory) when that is not left. Each block
// starts with its size and budget, so a free gives back what was taken.

thread_local ReadBudget* t_expat_budget = nullptr;

struct alignas(std::max_align_t) BlockHead {
  ReadBudget* budget;
  std::size_t size;
};

void* expat_malloc(std::size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  ReadBudget* budget = t_expat_budget;
  const std::size_t whole = sizeof(BlockHead) + size;
  if (budget && !budget->take(whole)) return nullptr;
  void* raw = std::malloc(whole);
  if (!raw) {
    if (budget) budget->give(whole);
    return nullptr;
  }
  auto* head = static_cast<BlockHead*>(raw);
  *head = BlockHead{budget, size};
  return head + 1;
}

void expat_free(void* p) {
  if (!p) return;
  auto* head = static_cast<BlockHead*>(p) - 1;
  if (head->budget) head->budget->give(sizeof(BlockHead) + head->size);
  std::free(head);
}

void* expat_realloc(void* p, std::size_t size) {
  if (!p) return expat_malloc(size);
  if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  auto* head = static_cast<BlockHead*>(p) - 1;
  ReadBudget* budget = head->budget;
  const std::size_t old = head->size;
  if (budget && size > old && !budget->take(size - old)) return nullptr;
  void* raw = std::realloc(head, sizeof(BlockHead) + size);
  if (!raw) {
    if (budget && size > old) budget->give(size - old);
    return nullptr;
  }
  head = static_cast<BlockHead*>(raw);
  if (budget && size < old) budget->give(old - size);
  head->size = size;
  return head + 1;
}

const XML_Memory_Handling_Suite kExpatMemory{&expat_malloc, &expat_realloc, &expat_free};

// Expat's allocations on this thread charged to `budget` while it lives.
class ExpatCharges {
 public:
  explicit ExpatCharges(ReadBudget& budget) : before_(std::exchange(t_expat_budget, &budget)) {}
  ~ExpatCharges() { t_expat_budget = before_; }
  ExpatCharges(const ExpatCharges&) = delete;
  ExpatCharges& operator=(const ExpatCharges&) = delete;

 private:
  ReadBudget* before_;
};

// ---------------------------------------------------------------------------
// XML reading
//
// Expat tokenizes; the reader checks the document and builds the value in
// the same pass. It refuses what a lenient reader would silently turn into
// something else: a repeated key (unless the last value is to be kept), a
// number or date that does not read whole, bad base64, a key without a
// value, text beside values. A document type with declarations of its own
// is not a property list: an entity named a million times would be a
// million copies, so no entity is ever declared, let alone expanded.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal, or hexadecimal after "0x"; leading zeros are decimal digits
// ("010" is ten), as Apple's reader reads them.
std::optional<Integer> read_xml_integer(std::string_view text) {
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
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxSigned + 1) return std::nullopt;
    return Integer{0 - magnitude, false};
  }
  return Integer{magnitude, magnitude > kMaxSigned};
}

std::optional<double> read_xml_real(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::string_view word = s;
  const bool negative = word.front() == '-';
  if (negative) word.remove_prefix(1);
  if (text::ascii_iequal(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (text::ascii_iequal(word, "inf") || text::ascii_iequal(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// YYYY-MM-DDTHH:MM:SS, a fraction of any length, then Z. The fraction is
// dropped: the value is the whole second.
std::optional<double> read_xml_date(std::string_view text) {
  std::string_view s = trim(text);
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
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h >= 24 || mi >= 60 || se >= 60) return std::nullopt;
  const std::int64_t days = (sys_days{ymd} - kPlistEpoch).count();
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se);
}

// Base64 with white space anywhere, as property lists wrap it.
std::optional<Data> read_xml_data(std::string_view text) {
  Data out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    ++count;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    // A character outside the alphabet, or data after padding.
    if (v < 0 || padding > 0) return std::nullopt;
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  if (count % 4 != 0 || padding > 2) return std::nullopt;
  return out;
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

class XmlReader {
 public:
  // No encoding is imposed: the document's declaration (or its byte-order
  // mark) names it, and expat reads UTF-8, UTF-16, ISO-8859-1 and US-ASCII
  // and refuses any other, rather than read one as another.
  XmlReader(RepeatedKeys repeated, Meter& meter, RepeatLog& log)
      : charges_(meter.budget()),
        parser_(XML_ParserCreate_MM(nullptr, &kExpatMemory, nullptr)),
        repeated_(repeated),
        meter_(meter),
        log_(log) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &XmlReader::on_entity);
    XML_SetSkippedEntityHandler(parser_, &XmlReader::on_skipped_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  Result<Value> read(std::string_view xml) {
    if (!parser_) return plist_error(kTooLargeToRead);
    // Fed a piece at a time: expat copies what it is given into a buffer of
    // its own, and holds only the piece and a token that spans pieces. This
    // expat scans such a token again from its start after every piece, so
    // while one stays open (no handler ran during the last piece) each piece
    // is twice the last: a comment or attribute value the length of the list
    // then costs a few times its length, not its square. XML_Parse takes an
    // int length.
    constexpr std::size_t kFirstPiece = 64 << 10;
    constexpr std::size_t kLargestPiece = std::size_t{1} << 30;
    static_assert(kLargestPiece <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    std::size_t piece = kFirstPiece;
    XML_Status status = XML_STATUS_OK;
    for (std::size_t at = 0; status == XML_STATUS_OK;) {
      const std::size_t n = std::min(piece, xml.size() - at);
      const bool last = at + n == xml.size();
      handled_ = false;
      status =
          XML_Parse(parser_, xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
      at += n;
      if (last) break;
      piece = handled_ ? kFirstPiece : std::min(2 * piece, kLargestPiece);
    }
    if (status != XML_STATUS_OK) {
      if (!error_.empty()) return plist_error(error_);
      if (XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY) return plist_error(kTooLargeToRead);
      return plist_error(std::string("malformed XML at line ") +
                         std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                         XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    if (!root_done_) return plist_error("no property-list value in the document");
    return std::move(root_);
  }

 private:
  struct Frame {
    Element element;
    std::size_t children = 0;
    Value value;       // a dictionary or array being built; in <plist>, its value
    std::string text;  // a key's or a scalar's text
    std::string key;   // in a dictionary: the key of the value that comes next
  };

  void stop(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // The tree holds every value, and the text of keys and values (a text
  // while it is read may take twice its length).
  bool charge(std::uint64_t cost) {
    if (meter_.charge(cost)) return true;
    stop(kTooLargeToRead);
    return false;
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<XmlReader*>(self);
    reader->handled_ = true;
    // A property list's elements carry at most `version`.
    if (attributes[0] && attributes[2])
      return reader->stop("an element with more attributes than a property list's");
    reader->start(name);
  }
  static void on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<XmlReader*>(self);
    reader->handled_ = true;
    reader->end();
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* reader = static_cast<XmlReader*>(self);
    reader->handled_ = true;
    reader->text(std::string_view(s, static_cast<std::size_t>(len)));
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                         int has_internal_subset) {
    if (has_internal_subset)
      static_cast<XmlReader*>(self)->stop(
          "a document type with declarations of its own: not a property list");
  }
  static void on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlReader*>(self)->stop("an entity declaration: not a property list");
  }
  // A reference to an entity that no declaration read here defines (with a
  // document type naming an outside one, expat skips it instead of failing).
  static void on_skipped_entity(void* self, const XML_Char* name, int) {
    static_cast<XmlReader*>(self)->stop("undefined entity \"" +
                                        std::string(text::first_chars(name, 100)) + "\"");
  }

  void start(std::string_view name) {
    if (!error_.empty()) return;
    auto element = element_of(name);
    if (!element)
      return stop("unknown element <" + std::string(text::first_chars(name, 100)) + ">");
    // Counted as the binary reader and the writers count: dictionaries and
    // arrays inside one another, so that what this program writes it reads.
    const bool container = *element == Element::Dict || *element == Element::Array;
    if (container && containers_ >= static_cast<std::size_t>(kMaxNesting))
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
    if (*element == Element::Dict) frame.value = Dict();
    if (*element == Element::Array) frame.value = Array();
    if (container) ++containers_;
    stack_.push_back(std::move(frame));
  }

  void end() {
    if (!error_.empty() || stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    const auto invalid = [&](std::string_view what) {
      stop("invalid " + std::string(what) + " \"" + std::string(text::first_chars(frame.text, 40)) +
           "\"");
    };
    Value value;
    switch (frame.element) {
      case Element::Plist:
        if (frame.children != 1) return stop("<plist> must hold exactly one value");
        value = std::move(frame.value);
        break;
      case Element::Dict: {
        --containers_;
        if (frame.children % 2 != 0) return stop("dictionary key without a value");
        // XML has no UID element; the XML form of a UID is a dictionary
        // whose only key is CF$UID, holding a 32-bit number.
        const Dict& dict = *frame.value.dict();
        if (dict.size() == 1) {
          if (auto uid = dict.get_uint("CF$UID"); uid && *uid <= UINT32_MAX) {
            value = Uid{*uid};
            break;
          }
        }
        value = std::move(frame.value);
        break;
      }
      case Element::Array:
        --containers_;
        value = std::move(frame.value);
        break;
      case Element::Key: {
        Frame& parent = stack_.back();
        std::uint64_t note_cost = 0;
        if (!admit_key(*parent.value.dict(), frame.text, repeated_, log_, note_cost))
          return stop(duplicate_key_message(frame.text));
        if (note_cost > 0 && !charge(note_cost)) return;
        parent.key = std::move(frame.text);
        return;
      }
      case Element::String:
        value = std::move(frame.text);
        break;
      case Element::Integer: {
        auto i = read_xml_integer(frame.text);
        if (!i) return invalid("integer");
        value = *i;
        break;
      }
      case Element::Real: {
        auto r = read_xml_real(frame.text);
        if (!r) return invalid("real");
        value = *r;
        break;
      }
      case Element::Date: {
        auto seconds = read_xml_date(frame.text);
        if (!seconds) return invalid("date");
        auto date = date_from_seconds(*seconds);
        if (!date) return stop("date out of the supported range");
        value = *date;
        break;
      }
      case Element::Data: {
        auto data = read_xml_data(frame.text);
        if (!data) return stop("invalid base64 data");
        if (!charge(data->size())) return;
        value = std::move(*data);
        break;
      }
      case Element::True:
      case Element::False:
        if (!trim(frame.text).empty()) return stop("text inside a boolean");
        value = frame.element == Element::True;
        break;
    }
    add(std::move(value));
  }

  void add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      root_done_ = true;
      return;
    }
    Frame& parent = stack_.back();
    if (Dict* dict = parent.value.dict()) {
      dict->set(std::move(parent.key), std::move(value));
      parent.key = std::string();
    } else if (Array* array = parent.value.array()) {
      array->push_back(std::move(value));
    } else {
      parent.value = std::move(value);  // the value of <plist>
    }
  }

  void text(std::string_view s) {
    if (!error_.empty()) return;
    // Expat hands over text a line or a reference at a time: each handing
    // is work, charged as such, so that a list of nothing but line breaks
    // costs what reading it takes, not its few stored bytes.
    if (!charge(kHandingCost)) return;
    if (stack_.empty()) {
      if (!trim(s).empty()) stop("text outside the root element");
      return;
    }
    Frame& frame = stack_.back();
    const Element e = frame.element;
    if (e == Element::Plist || e == Element::Dict || e == Element::Array) {
      if (!trim(s).empty()) stop("text between values");
      return;
    }
    if (!charge(2 * s.size())) return;
    frame.text.append(s);
  }

  ExpatCharges charges_;
  XML_Parser parser_;
  RepeatedKeys repeated_;
  Meter& meter_;
  RepeatLog& log_;
  std::vector<Frame> stack_;
  std::size_t containers_ = 0;  // dictionaries and arrays open
  Value root_;
  bool root_done_ = false;
  // Whether a handler ran during the piece being read.
  bool handled_ = false;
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
// Where an object's content starts, after its marker and count, and the
// count for the kinds that have one: units of data or text (checked to end
// before the offset table), or references (of an array, a set, or a
// dictionary's keys, checked to lie before it too).
struct ObjectHead {
  std::uint8_t type = 0;
  std::uint8_t low = 0;
  std::size_t pos = 0;
  std::uint64_t n = 0;
};

Result<ObjectHead> object_head(std::span<const std::uint8_t> b, const BinaryTrailer& t,
                               std::uint64_t index) {
  const std::uint64_t offset =
      read_be(b, static_cast<std::size_t>(t.table + index * t.offset_size), t.offset_size);
  if (offset < kBinaryMagic.size() || offset >= t.table)
    return plist_error("object offset out of range");
  auto pos = static_cast<std::size_t>(offset);
  const auto table = static_cast<std::size_t>(t.table);
  const std::uint8_t marker = b[pos++];
  ObjectHead head{static_cast<std::uint8_t>(marker >> 4), static_cast<std::uint8_t>(marker & 0x0f),
                  pos, 0};
  const std::uint8_t type = head.type;
  const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || (type >= 0xa && type <= 0xd);
  if (!counted) return head;
  std::uint64_t n = head.low;
  if (n == 0x0f) {
    if (pos >= table || (b[pos] >> 4) != 0x1 || (b[pos] & 0x0f) > 3)
      return plist_error("malformed object size");
    const std::size_t width = std::size_t{1} << (b[pos] & 0x0f);
    if (width > table - pos - 1) return plist_error("malformed object size");
    n = read_be(b, pos + 1, width);
    pos += 1 + width;
  }
  head.pos = pos;
  head.n = n;
  if (type < 0xa) {
    const std::uint64_t unit = type == 0x6 ? 2 : 1;
    if (n > (table - pos) / unit) return plist_error("text or data runs into the offset table");
    return head;
  }
  const std::uint64_t per_item = type == 0xd ? 2 : 1;  // a dictionary: keys, then values
  if (n > (table - pos) / t.ref_size / per_item)
    return plist_error("object references out of range");
  return head;
}

// A binary list can nest as deep as it likes, can name one object from many
// containers so that a few hundred bytes stand for millions of values once
// every reference is read as a copy, and can hold references in a loop. One
// walk over the object table, with a stack of its own and each object
// entered once, refuses a list nested deeper than the readers allow, a
// reference out of range or in a loop, a text or data running into the
// offset table, a UTF-16 text holding U+0000, and a list that would cost
// more than the budget has left, before any of it is built. Sizes and
// references are big-endian, of the widths the trailer gives. The answer is
// what the list will cost once read.
Result<std::uint64_t> check_object_graph(std::span<const std::uint8_t> b, ReadBudget& budget) {
  const auto trailer = read_trailer(b);
  if (!trailer) return plist_error("truncated binary property list");
  const auto [end, offset_size, ref_size, count, top, table] = *trailer;
  const auto be = [&](std::size_t pos, std::size_t width) { return read_be(b, pos, width); };
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || count == 0 ||
      top >= count || table < kBinaryMagic.size() || table >= end ||
      count > (end - table) / offset_size)
    return plist_error("malformed binary property list trailer");
  // What this walk keeps per object, taken while it runs.
  const ReadBudget::Hold bookkeeping = budget.hold(
      count > UINT64_MAX / kObjectBookkeeping ? UINT64_MAX : count * kObjectBookkeeping);
  if (!bookkeeping) return plist_error(kTooLargeToRead);
  // Only where the walk stops reckoning: nothing is held against it, and
  // what the list costs is taken from the budget before it is built.
  const std::uint64_t cap = budget.left();

  struct Object {
    bool container = false;
    std::size_t refs = 0;  // where its references start
    std::uint64_t n = 0;   // how many references
    std::uint64_t cost = kValueCost;
    bool uid = false;
  };
  // Where a UTF-16 text lies; looked at for U+0000 once every one is known,
  // so that texts sharing bytes are read once, not once per object.
  struct Text {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Text> texts;
  auto object_at = [&](std::uint64_t index) -> Result<Object> {
    const ObjectHead head = ZV_TRY(object_head(b, *trailer, index));
    const std::uint64_t n = head.n;
    switch (head.type) {
      case 0x4:
      case 0x5:
      case 0x6:
        if (head.type == 0x6)
          texts.push_back({head.pos, head.pos + static_cast<std::size_t>(2 * n)});
        // The tree holds the bytes, a string perhaps twice its length while
        // it is built; a UTF-16 unit becomes up to 3 bytes of UTF-8.
        return Object{false, 0, 0, kValueCost + 2 * (head.type == 0x6 ? 3 * n : n)};
      case 0xa:
      case 0xb:
      case 0xc:
        return Object{true, head.pos, n};
      case 0xd:
        return Object{true, head.pos, 2 * n};
      case 0x8:
        return Object{.uid = true};
      default:
        return Object{};
    }
  };

  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(static_cast<std::size_t>(count), kNew);
  std::vector<std::uint16_t> height(static_cast<std::size_t>(count), 0);
  std::vector<std::uint64_t> cost(static_cast<std::size_t>(count), 0);
  struct Open {
    std::uint64_t index;
    Object object;
    std::uint64_t next = 0;
    std::uint16_t height = 1;
    std::uint64_t cost = kValueCost;
  };
  std::vector<Open> stack;
  const auto too_costly = [&] {
    budget.fits(cap + 1);
    return plist_error("property list expands too far");
  };
  // Containers inside one another, counted with the object: a scalar 0, an
  // empty container 1. A UID counts as a container: its XML form is one.
  // Hands a done object's height and cost to the container being read.
  auto add_to_parent = [&](std::uint16_t child_height, std::uint64_t child_cost) -> Status {
    if (stack.empty()) return {};
    Open& parent = stack.back();
    parent.height = std::max<std::uint16_t>(parent.height, child_height + 1);
    if (parent.height > kMaxNesting) return plist_error("nesting too deep");
    parent.cost = std::min(parent.cost + child_cost, cap + 1);
    if (parent.cost > cap) return too_costly();
    return {};
  };
  // Enters an object that is not yet done, or hands a done one on.
  auto enter = [&](std::uint64_t index) -> Status {
    if (state[index] == kOpen) return plist_error("object references form a loop");
    if (state[index] == kNew) {
      const Object object = ZV_TRY(object_at(index));
      if (object.container) {
        if (stack.size() >= static_cast<std::size_t>(kMaxNesting))
          return plist_error("nesting too deep");
        state[index] = kOpen;
        stack.push_back(Open{index, object});
        return {};
      }
      state[index] = kDone;
      height[index] = object.uid ? 1 : 0;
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

// UTF-16 (big-endian) as UTF-8. A surrogate without its pair is no text
// either writer can write: refused here, so that what is read can be
// written back.
Result<std::string> utf8_of_utf16(const std::uint8_t* p, std::uint64_t units) {
  std::string out;
  out.reserve(static_cast<std::size_t>(units));
  const auto unit_at = [&](std::uint64_t i) -> std::uint32_t {
    return (std::uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
  };
  for (std::uint64_t i = 0; i < units; ++i) {
    std::uint32_t c = unit_at(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units) {
      const std::uint32_t low = unit_at(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) return plist_error("string with a lone surrogate");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Builds the value of a list that check_object_graph has passed (no loops,
// nesting within the limit, every count inside the list, the cost within
// the budget): every reference to an object is read as a copy of it.
class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> b, const BinaryTrailer& t, RepeatedKeys repeated,
               RepeatLog& log, Meter& meter)
      : b_(b), t_(t), repeated_(repeated), log_(log), meter_(meter) {}

  // `depth`: the containers around the object.
  Result<Value> read(std::uint64_t index, int depth) {
    if (depth > kMaxNesting) return plist_error("nesting too deep");
    if (index >= t_.count) return plist_error("object reference out of range");
    const ObjectHead h = ZV_TRY(object_head(b_, t_, index));
    switch (h.type) {
      case 0x0:
        if (h.low == 0x8) return Value(false);
        if (h.low == 0x9) return Value(true);
        return plist_error("unsupported binary object");
      case 0x1: {
        if (h.low > 4) return plist_error("malformed integer");
        const std::size_t width = std::size_t{1} << h.low;
        ZV_TRY(inside(h.pos, width));
        // A 16-byte integer is how the format tells values above INT64_MAX
        // from negative ones; its low 64 bits are kept.
        if (width == 16) {
          const std::uint64_t bits = read_be(b_, h.pos + 8, 8);
          return Value(Integer{bits, bits > static_cast<std::uint64_t>(INT64_MAX)});
        }
        return Value(Integer{read_be(b_, h.pos, width), false});
      }
      case 0x2:
        if (h.low == 2) {
          ZV_TRY(inside(h.pos, 4));
          return Value(static_cast<double>(
              std::bit_cast<float>(static_cast<std::uint32_t>(read_be(b_, h.pos, 4)))));
        }
        if (h.low == 3) {
          ZV_TRY(inside(h.pos, 8));
          return Value(std::bit_cast<double>(get_be64(at(h.pos))));
        }
        return plist_error("malformed real");
      case 0x3:
        if (h.low != 3) return plist_error("malformed date");
        ZV_TRY(inside(h.pos, 8));
        return Value(ZV_TRY(date_from_seconds(std::bit_cast<double>(get_be64(at(h.pos))))));
      case 0x4: {
        const auto* p = b_.data() + h.pos;
        return Value(Data(p, p + h.n));
      }
      case 0x5:
      case 0x6:
        return Value(ZV_TRY(text_of(h)));
      case 0x8: {
        const std::size_t width = std::size_t{h.low} + 1;
        if (width > 8) return plist_error("malformed uid");
        ZV_TRY(inside(h.pos, width));
        // An archive's object numbers are 32 bits wide; a wider one is no
        // number any archive holds, nor one a writer keeps whole.
        const std::uint64_t uid = read_be(b_, h.pos, width);
        if (uid > UINT32_MAX) return plist_error("uid out of range");
        return Value(Uid{uid});
      }
      case 0xa: {
        Array array;
        array.reserve(static_cast<std::size_t>(h.n));
        for (std::uint64_t i = 0; i < h.n; ++i) array.push_back(ZV_TRY(read(ref(h, i), depth + 1)));
        return Value(std::move(array));
      }
      case 0xd: {
        Dict dict;
        for (std::uint64_t i = 0; i < h.n; ++i) {
          const std::uint64_t key_index = ref(h, i);
          if (key_index >= t_.count) return plist_error("object reference out of range");
          const ObjectHead key_head = ZV_TRY(object_head(b_, t_, key_index));
          if (key_head.type != 0x5 && key_head.type != 0x6)
            return plist_error("dictionary key that is not a text");
          std::string key = ZV_TRY(text_of(key_head));
          std::uint64_t note_cost = 0;
          if (!admit_key(dict, key, repeated_, log_, note_cost))
            return plist_error(duplicate_key_message(key));
          if (note_cost > 0 && !meter_.charge(note_cost)) return plist_error(kTooLargeToRead);
          Value value = ZV_TRY(read(ref(h, h.n + i), depth + 1));
          dict.set(std::move(key), std::move(value));
        }
        return Value(std::move(dict));
      }
      default:
        return plist_error("unsupported binary object");
    }
  }

 private:
  Status inside(std::size_t pos, std::size_t width) const {
    if (width > t_.table - pos) return plist_error("object runs into the offset table");
    return {};
  }
  const char* at(std::size_t pos) const { return reinterpret_cast<const char*>(b_.data() + pos); }
  std::uint64_t ref(const ObjectHead& h, std::uint64_t i) const {
    return read_be(b_, h.pos + static_cast<std::size_t>(i) * t_.ref_size, t_.ref_size);
  }
  // An ASCII-marked text with bytes above 0x7F is read a byte a character
  // (Latin-1), as UTF-8 that both writers can write back; a NUL is refused,
  // as in a UTF-16 text. (The check reckoned twice the bytes for it.)
  Result<std::string> text_of(const ObjectHead& h) const {
    if (h.type == 0x6) return utf8_of_utf16(b_.data() + h.pos, h.n);
    std::string_view text(at(h.pos), static_cast<std::size_t>(h.n));
    std::size_t high = 0;
    for (char c : text) {
      if (c == '\0') return plist_error("string with a NUL character");
      if (static_cast<unsigned char>(c) >= 0x80) ++high;
    }
    if (high == 0) return std::string(text);
    std::string out;
    out.reserve(text.size() + high);
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x80) {
        out.push_back(c);
      } else {
        out.push_back(static_cast<char>(0xc0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
      }
    }
    return out;
  }

  std::span<const std::uint8_t> b_;
  const BinaryTrailer& t_;
  RepeatedKeys repeated_;
  RepeatLog& log_;
  Meter& meter_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Reading and writing

bool ReadBudget::try_take(std::uint64_t cost) {
  std::uint64_t left = left_.load();
  while (left >= cost)
    if (left_.compare_exchange_weak(left, left - cost)) return true;
  return false;
}

bool ReadBudget::take(std::uint64_t cost) {
  if (try_take(cost)) return true;
  ran_out_.store(true);
  return false;
}

std::optional<ReadBudget::PaidInput> ReadBudget::pay_input(std::uint64_t size) {
  if (ran_out() || size > kMaxInput || !take(size)) return std::nullopt;
  return PaidInput(size);
}

bool ReadBudget::pay_more_input(PaidInput& paid, std::uint64_t more) {
  if (ran_out() || more > kMaxInput - paid.bytes_ || !take(more)) return false;
  paid.bytes_ += more;
  return true;
}

Result<PaidBytes> read_paid(std::string_view what, std::optional<std::uint64_t> size,
                            std::uint64_t limit, ReadBudget& budget, const BoundedRead& read) {
  if (size && *size > limit)
    return fail_file_io(std::make_error_code(std::errc::file_too_large), std::string(what));
  auto paid = budget.pay_input(size.value_or(0));
  if (!paid) return plist_error(kTooLargeToRead);
  ReadBound bound{.at_most = size.value_or(limit), .expected = size.value_or(0)};
  if (!size) {
    bound.pay = [&](std::size_t bytes) -> Status {
      if (!budget.pay_more_input(*paid, bytes)) return plist_error(kTooLargeToRead);
      return {};
    };
  }
  std::string bytes = ZV_TRY(read(bound));
  return PaidBytes{std::move(bytes), *paid};
}

Result<PaidBytes> read_paid_file(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> size, std::uint64_t limit,
                                 ReadBudget& budget) {
  return read_paid("reading " + path.filename().string(), size, limit, budget,
                   [&](const ReadBound& bound) { return read_file_within(path, bound); });
}

bool ReadBudget::fits(std::uint64_t cost) {
  if (cost <= left_.load()) return true;
  ran_out_.store(true);
  return false;
}
namespace {

// Every reading pays for its input before it starts, once (what was paid
// ahead counts), and keeps paying whether it succeeds or fails: a list that
// fails at its end, named from a thousand places, costs a thousand readings.
Status charge_input(std::size_t size, ReadBudget& budget, std::uint64_t paid) {
  if (size > kMaxInput) return plist_error("property list too large");
  if (size > paid && !budget.take(size - paid)) return plist_error(kTooLargeToRead);
  return {};
}

Result<Value> read_xml(std::string_view xml, RepeatedKeys repeated, ReadBudget& budget,
                       std::uint64_t paid = 0) {
  ZV_TRY(charge_input(xml.size(), budget, paid));
  RepeatLog log;
  Meter meter(budget);
  XmlReader reader(repeated, meter, log);
  return reader.read(xml);
}

Result<Value> read_binary(std::span<const std::uint8_t> bytes, RepeatedKeys repeated,
                          ReadBudget& budget, std::uint64_t paid = 0) {
  if (bytes.size() < kBinaryMagic.size() ||
      std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) != 0)
    return plist_error("not a binary property list");
  ZV_TRY(charge_input(bytes.size(), budget, paid));
  const std::uint64_t cost = ZV_TRY(check_object_graph(bytes, budget));
  if (!budget.take(cost)) return plist_error("property list expands too far");
  const BinaryTrailer trailer = *read_trailer(bytes);
  RepeatLog log;
  Meter meter(budget);
  BinaryReader reader(bytes, trailer, repeated, log, meter);
  return reader.read(trailer.top, 0);
}

}  // namespace

Result<Value> parse(std::span<const std::uint8_t> bytes, RepeatedKeys repeated, ReadBudget& budget,
                    ReadBudget::PaidInput paid) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kBinaryMagic.size()));
  if (head == kBinaryMagic) return read_binary(bytes, repeated, budget, paid.bytes());
  return read_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  repeated, budget, paid.bytes());
}

Result<Value> parse(std::string_view bytes, RepeatedKeys repeated, ReadBudget& budget,
                    ReadBudget::PaidInput paid) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()),
               repeated, budget, paid);
}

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
