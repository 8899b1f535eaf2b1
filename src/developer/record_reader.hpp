// Lenient reading of developer-services records from property-list values.
//
// A record lists its fields in a table of (key, required, reader). Keys
// match exactly (letter case included), keys no field names are skipped, a
// missing optional field stays absent, and a missing required field or a
// value of the wrong kind or range fails the read with a message naming the
// field, as does a field's key that occurs twice in the dictionary. Lists are read in order and
// fail on their first bad element, with that element's message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/plist.hpp"

namespace zovazizor::developer {

// The reader's message on failure ("missing field `teamId`").
template <class T>
using ReadResult = std::expected<T, std::string>;

template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  // Reads the value into the record; the message on failure.
  std::function<ReadResult<void>(R&, const plist::Value&)> read;
};

template <class R>
using FieldTable = std::vector<Field<R>>;

template <class T>
concept Record = requires {
  T::fields();
};

namespace reader_detail {

inline std::string wrong_kind(const plist::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", plist::kind_name(v.kind()), expected);
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace reader_detail

template <class T>
ReadResult<T> read_value(const plist::Value& v);

template <Record R>
ReadResult<R> read_record(const plist::Dict& dict) {
  R out{};
  const auto& table = R::fields();
  std::vector<bool> seen(table.size(), false);
  for (const auto& [key, value] : dict) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].key != key) continue;
      // The answer kept only the last value; the record takes neither.
      if (dict.was_repeated(key))
        return std::unexpected(fmt::format("duplicate field `{}`", table[i].key));
      if (auto ok = table[i].read(out, value); !ok) return std::unexpected(std::move(ok).error());
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].required && !seen[i])
      return std::unexpected(fmt::format("missing field `{}`", table[i].key));
  return out;
}

template <class T>
ReadResult<T> read_value(const plist::Value& v) {
  using reader_detail::wrong_kind;
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = v.string()) return *s;
    return std::unexpected(wrong_kind(v, "a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto b = v.boolean()) return *b;
    return std::unexpected(wrong_kind(v, "a boolean"));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    const plist::Integer* i = v.integer();
    if (!i) return std::unexpected(wrong_kind(v, "a signed 64-bit integer"));
    if (auto s = v.int64()) return *s;
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected a signed 64-bit integer", i->bits));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    const plist::Integer* i = v.integer();
    if (!i) return std::unexpected(wrong_kind(v, "an unsigned 64-bit integer"));
    if (auto u = v.uint64()) return *u;
    return std::unexpected(fmt::format(
        "invalid value: integer `{}`, expected an unsigned 64-bit integer", i->as_signed()));
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    if (const auto* d = v.date()) {
      if (auto t = d->time()) return *t;
      return std::unexpected(std::string("invalid value: a date outside 1970 to 2200"));
    }
    return std::unexpected(wrong_kind(v, "a date"));
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (const auto* d = v.data()) return *d;
    return std::unexpected(wrong_kind(v, "data"));
  } else if constexpr (std::is_same_v<T, plist::Dict>) {
    if (const auto* d = v.dict()) return *d;
    return std::unexpected(wrong_kind(v, "a dictionary"));
  } else if constexpr (std::is_same_v<T, plist::Value>) {
    return v;
  } else if constexpr (reader_detail::is_vector<T>::value) {
    const plist::Array* a = v.array();
    if (!a) return std::unexpected(wrong_kind(v, "an array"));
    T out;
    out.reserve(a->size());
    for (const auto& element : *a) {
      auto item = read_value<typename T::value_type>(element);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(Record<T>, "no reader for this field type");
    const plist::Dict* d = v.dict();
    if (!d) return std::unexpected(wrong_kind(v, "a dictionary"));
    return read_record<T>(*d);
  }
}

namespace reader_detail {

template <class T>
ReadResult<void> named(ReadResult<T>& r, std::string_view key) {
  if (r) return {};
  // A nested record or list element that failed names its own field already.
  if (r.error().find(" field `") != std::string::npos || r.error().starts_with("missing field `"))
    return std::unexpected(std::move(r).error());
  return std::unexpected(fmt::format("{} at field `{}`", r.error(), key));
}

}  // namespace reader_detail

template <class R, class T>
Field<R> required_field(std::string_view key, T R::*member) {
  return {key, true, [member, key](R& record, const plist::Value& v) -> ReadResult<void> {
            auto r = read_value<T>(v);
            if (!r) return reader_detail::named(r, key);
            record.*member = std::move(*r);
            return {};
          }};
}

template <class R, class T>
Field<R> optional_field(std::string_view key, std::optional<T> R::*member) {
  return {key, false, [member, key](R& record, const plist::Value& v) -> ReadResult<void> {
            auto r = read_value<T>(v);
            if (!r) return reader_detail::named(r, key);
            record.*member = std::move(*r);
            return {};
          }};
}

}  // namespace zovazizor::developer
