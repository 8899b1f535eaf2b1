// Property-list values and their reader.
//
// Dictionaries keep their keys in insertion order, which is the order in
// which they are written. Reading accepts XML and binary, checked and built
// in one pass whose cost is linear in the list whatever its keys; writing
// produces XML (tab indent) or binary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/error.hpp"

namespace zovazizor::plist {

class Value;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(const Uid&, const Uid&) = default;
};

// Dictionaries and arrays inside one another, at most, in what the readers
// accept and the writers write (a UID counts as one: its XML form is a
// dictionary), so that what one form holds the other can.
inline constexpr int kMaxNesting = 512;

// A point in time as property lists hold it: seconds from
// 2001-01-01T00:00:00Z, a double (whole seconds in XML). The readers take
// years 0 to 9999, what an XML date can say; the platform's "distant past"
// (year 1) and "distant future" (year 4001) among them, which the system
// clock (nanoseconds in 64 bits: 1678 to 2262) cannot hold.
class Date {
 public:
  static constexpr auto kEpoch = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};

  // 1970-01-01T00:00:00Z, as a clock's default time.
  Date() = default;
  template <class Duration>
  Date(std::chrono::sys_time<Duration> t)  // NOLINT: a time converts as it is
      : seconds_(std::chrono::duration<double>(t - kEpoch).count()) {}
  static Date since_2001(double seconds) {
    Date d;
    d.seconds_ = seconds;
    return d;
  }

  double seconds_since_2001() const { return seconds_; }
  // The date on the system clock; absent outside the window of times read
  // from outside (base/time.hpp), which the clock always holds.
  std::optional<std::chrono::system_clock::time_point> time() const;

  friend bool operator==(const Date&, const Date&) = default;

 private:
  double seconds_ = -978307200.0;
};

// An integer as property lists hold it: up to 64 bits of magnitude, signed or
// unsigned (binary lists can carry 128-bit values; their low 64 bits are kept
// with `is_unsigned` set when the value does not fit a signed 64-bit integer).
struct Integer {
  std::uint64_t bits = 0;
  bool is_unsigned = false;  // true: `bits` is an unsigned value above INT64_MAX
  std::int64_t as_signed() const { return static_cast<std::int64_t>(bits); }
  friend bool operator==(const Integer&, const Integer&) = default;
};

// Ordered dictionary: keys stay in insertion order; `set` replaces in place.
// Keys are looked up through a hash index once the dictionary has more than a
// few of them, so building one of n keys costs n steps, not n squared. The
// index hashes with a key drawn at random once per process, so that keys
// chosen by whoever wrote a list cannot be made to share one hash.
class Dict {
 public:
  using Item = std::pair<std::string, Value>;
  Dict() = default;
  Dict(std::initializer_list<Item> items);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The key's place in the order; absent when the key is missing.
  std::optional<std::size_t> position(std::string_view key) const;
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

  // Typed lookups: absent when the key is missing or holds another type.
  const std::string* get_string(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<std::uint64_t> get_uint(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<double> get_real(std::string_view key) const;
  const Data* get_data(std::string_view key) const;
  const Dict* get_dict(std::string_view key) const;
  const Array* get_array(std::string_view key) const;

  // The keys that occurred more than once where the dictionary was read
  // (a reader that keeps the last value notes them): a reader of records
  // may refuse them where a plain lookup takes the kept value.
  bool was_repeated(std::string_view key) const;
  void note_repeated(std::string key);

  friend bool operator==(const Dict&, const Dict&);

  Dict(const Dict& other);
  Dict& operator=(const Dict& other);
  Dict(Dict&&) noexcept = default;
  Dict& operator=(Dict&&) noexcept = default;
  ~Dict() = default;

 private:
  // Kept apart, and made only when needed, so that a dictionary, and with
  // it every value, stays small: a list of a million values is a million
  // of them.
  struct Extras {
    // The positions in items_ by the hash of their key; empty while the
    // dictionary is small enough for a scan. Positions, unlike pointers
    // into items_, survive copies and moves of the dictionary.
    std::unordered_multimap<std::size_t, std::size_t> index;
    std::set<std::string, std::less<>> repeated;
  };
  Extras& extras();
  bool indexed() const;
  void index(std::size_t position);
  void reindex();

  std::vector<Item> items_;
  std::unique_ptr<Extras> extras_;
};

class Value {
 public:
  enum class Kind { Dict, Array, String, Integer, Real, Bool, Date, Data, Uid };

  Value() : v_(std::string()) {}
  Value(plist::Dict d) : v_(std::move(d)) {}
  Value(plist::Array a) : v_(std::move(a)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(Integer{static_cast<std::uint64_t>(static_cast<std::int64_t>(i)), false}) {}
  Value(std::int64_t i) : v_(Integer{static_cast<std::uint64_t>(i), false}) {}
  Value(std::uint64_t u) : v_(Integer{u, u > static_cast<std::uint64_t>(INT64_MAX)}) {}
  Value(Integer i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(plist::Date d) : v_(d) {}
  Value(plist::Data d) : v_(std::move(d)) {}
  Value(plist::Uid u) : v_(u) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  const plist::Dict* dict() const { return std::get_if<plist::Dict>(&v_); }
  plist::Dict* dict() { return std::get_if<plist::Dict>(&v_); }
  const plist::Array* array() const { return std::get_if<plist::Array>(&v_); }
  plist::Array* array() { return std::get_if<plist::Array>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Integer* integer() const { return std::get_if<Integer>(&v_); }
  // The integer as signed 64 bits; absent for non-integers and unsigned values above INT64_MAX.
  std::optional<std::int64_t> int64() const;
  // The integer as unsigned 64 bits; absent for non-integers and negative values.
  std::optional<std::uint64_t> uint64() const;
  std::optional<double> real() const;
  std::optional<bool> boolean() const;
  const plist::Date* date() const { return std::get_if<plist::Date>(&v_); }
  const plist::Data* data() const { return std::get_if<plist::Data>(&v_); }
  const plist::Uid* uid() const { return std::get_if<plist::Uid>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<plist::Dict, plist::Array, std::string, Integer, double, bool, plist::Date,
               plist::Data, plist::Uid>
      v_;
};

// What the reader does with a dictionary key that occurs twice. Our own
// files and the phone's replies refuse it; property lists that come from an
// app or from Apple, which carry such keys in the wild, keep the last value
// (in the first one's place) and log a warning naming the key.
enum class RepeatedKeys { Refuse, KeepLast };

// The memory, and with it the time, that lists read from outside may take.
// Each value read takes some 200 bytes besides its text, and a binary list's
// shared objects are copied at every reference, so a few hundred bytes can
// stand for millions of values. Every reading is charged its input's size
// before it starts, once, and kept whether it succeeds or fails (a list read
// N times costs N readings); a reading of a file pays it before the file is
// read (pay_input), so that a reading the budget cannot pay for reads
// nothing. Then what it builds (values, keys, texts and the notes on
// repeated keys) as it builds it, and what the XML tokenizer holds while it
// holds it. One that would take more than is left is refused. A budget
// handed to several readings is shared by them as they go, side by side or
// one after another: for every list of one build. Once it has refused
// anything, it pays for no further input, so nothing more of that build is
// read. Safe to share between threads.
class ReadBudget {
 public:
  // Far above any real Info.plist, entitlements, profile or reply (a few
  // thousand values), far below the machine.
  static constexpr std::uint64_t kDefault = std::uint64_t{128} << 20;

  explicit ReadBudget(std::uint64_t bytes = kDefault) : left_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  std::uint64_t left() const { return left_.load(); }
  // Takes `cost` when that much is left; otherwise takes nothing, remembers
  // the refusal and answers false.
  bool take(std::uint64_t cost);
  // The same, without remembering a refusal: for a larger step asked for
  // ahead of need, where less than the step may still be enough.
  bool try_take(std::uint64_t cost);
  // Gives back what was taken for a while (what a reading held only while
  // it ran).
  void give(std::uint64_t cost) { left_.fetch_add(cost); }

  // `cost` taken for as long as the hold lives: a reading's tables while it
  // runs.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), cost_(other.cost_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        cost_ = other.cost_;
      }
      return *this;
    }
    ~Hold() { release(); }
    // Whether the cost was taken.
    explicit operator bool() const { return budget_ != nullptr; }
    // Takes `more` too, for as long as the hold lives: what a listing holds,
    // charged as it grows. False, taking nothing, when that is not left (a
    // refusal remembered as take's is) or the hold is empty.
    bool grow(std::uint64_t more) {
      if (!budget_ || !budget_->take(more)) return false;
      cost_ += more;
      return true;
    }
    // What the hold has taken.
    std::uint64_t amount() const { return budget_ ? cost_ : 0; }
    // Holds `to` from now on: gives back what is past it, or takes the rest
    // (false, changing nothing, when that is not left or the hold is empty).
    // What is held is then what the work holds at this phase, not the sum of
    // its phases.
    bool resize(std::uint64_t to) {
      if (!budget_) return false;
      if (to > cost_) return grow(to - cost_);
      budget_->give(cost_ - to);
      cost_ = to;
      return true;
    }
    // Takes over what `other` holds on the same budget (an empty hold takes
    // its budget): what moves from one holder to another stays charged once.
    // A hold on another budget is left as it is.
    void absorb(Hold&& other) {
      if (!other.budget_ || (budget_ && budget_ != other.budget_)) return;
      if (!budget_) budget_ = other.budget_;
      cost_ += std::exchange(other.cost_, 0);
      other.budget_ = nullptr;
    }

   private:
    friend class ReadBudget;
    Hold(ReadBudget* budget, std::uint64_t cost) : budget_(budget), cost_(cost) {}
    void release() {
      if (budget_) budget_->give(cost_);
      budget_ = nullptr;
    }
    ReadBudget* budget_ = nullptr;
    std::uint64_t cost_ = 0;
  };
  // An empty hold (false) when `cost` is not left.
  [[nodiscard]] Hold hold(std::uint64_t cost) { return take(cost) ? Hold(this, cost) : Hold(); }
  // Whether `cost` is left, without taking it (for what a reading holds only
  // for a moment); a refusal is remembered as take's is.
  bool fits(std::uint64_t cost);
  // Whether a reading was refused for want of budget.
  bool ran_out() const { return ran_out_.load(); }

  // A reading's input, paid for before its bytes are read: the reading
  // then charges only what its input holds beyond it.
  class PaidInput {
   public:
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class ReadBudget;
    explicit PaidInput(std::uint64_t bytes) : bytes_(bytes) {}
    std::uint64_t bytes_;
  };
  // Takes `size` for good, as a reading's input (its file's size); absent,
  // taking nothing, when that is not left or the budget has already refused
  // something (the build's readings have then ended).
  std::optional<PaidInput> pay_input(std::uint64_t size);
  // Takes `more` for good as more of `paid`'s input (one whose size could
  // not be known, paid for as it is read); false, taking nothing, as
  // pay_input.
  bool pay_more_input(PaidInput& paid, std::uint64_t more);

 private:
  std::atomic<std::uint64_t> left_;
  std::atomic<bool> ran_out_{false};
};

// A list's input read from a file, and what was paid for it.
struct PaidBytes {
  std::string bytes;
  ReadBudget::PaidInput paid;
};

// How a paid reading reads its input: within the bound it is given.
using BoundedRead = std::function<Result<std::string>(const ReadBound& bound)>;

// Reads a list's input of at most `limit` bytes, paid for from `budget`.
// The file's size, when it could be taken, is paid before a byte is read,
// and the reading ends one byte past it: a file grown since is refused. A
// file whose size could not be taken pays for what it gives as it gives it,
// up to the limit. Refused: an input over the limit or over its size (an
// IoError of file_too_large, `what` naming the reading), one the budget
// cannot pay for (PlistError "property list too large to read").
Result<PaidBytes> read_paid(std::string_view what, std::optional<std::uint64_t> size,
                            std::uint64_t limit, ReadBudget& budget, const BoundedRead& read);
// The same for the file at `path`.
Result<PaidBytes> read_paid_file(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> size, std::uint64_t limit,
                                 ReadBudget& budget);

// Parses XML or binary (detected from the leading bytes). Errors are PlistError.
// Without a budget, each call has a ReadBudget of its own.
Result<Value> parse(std::span<const std::uint8_t> bytes,
                    RepeatedKeys repeated = RepeatedKeys::Refuse);
Result<Value> parse(std::string_view bytes, RepeatedKeys repeated = RepeatedKeys::Refuse);
Result<Value> parse(std::span<const std::uint8_t> bytes, RepeatedKeys repeated, ReadBudget& budget);
Result<Value> parse(std::string_view bytes, RepeatedKeys repeated, ReadBudget& budget);
// The same, for an input already paid for up to `paid`.
Result<Value> parse(std::span<const std::uint8_t> bytes, RepeatedKeys repeated, ReadBudget& budget,
                    ReadBudget::PaidInput paid);
Result<Value> parse(std::string_view bytes, RepeatedKeys repeated, ReadBudget& budget,
                    ReadBudget::PaidInput paid);
Result<Value> parse_xml(std::string_view xml, RepeatedKeys repeated = RepeatedKeys::Refuse);
Result<Value> parse_binary(std::span<const std::uint8_t> bytes,
                           RepeatedKeys repeated = RepeatedKeys::Refuse);

// The kind as a word for messages: "dictionary", "array", "string", "integer",
// "real", "boolean", "date", "data", "uid".
std::string_view kind_name(Value::Kind kind);

// XML with the usual header and DOCTYPE, tab indent, a line feed at the end.
// Fails with a PlistError when a text or key is not valid UTF-8 (`not_utf8`
// set), holds a NUL character, or (XML only) holds a control character that
// XML 1.0 cannot carry: a document is written whole or not at all. Both
// writers take time linear in what they write, whatever the keys and texts.
Result<std::string> to_xml(const Value& v);
Result<std::vector<std::uint8_t>> to_binary(const Value& v);
// The same, with the document and the writer's tables charged to `budget`
// as they grow: one that would take more than is left is refused with the
// PlistError "property list too large to write".
Result<std::string> to_xml(const Value& v, ReadBudget& budget);
Result<std::vector<std::uint8_t>> to_binary(const Value& v, ReadBudget& budget);
// The XML as bytes, written there without a copy of the text; charged to
// `budget` when there is one.
Result<std::vector<std::uint8_t>> to_xml_bytes(const Value& v, ReadBudget* budget);
// A dictionary written as the top value without a copy of it.
Result<std::vector<std::uint8_t>> to_binary(const Dict& d, ReadBudget& budget);

}  // namespace zovazizor::plist
