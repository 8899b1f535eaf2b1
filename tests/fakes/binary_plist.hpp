// Binary property lists built object by object, for tests that need one no
// writer would make: nested past the readers' limit, with references in a
// loop, out of range or shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zovazizor::testing {

// A binary property list put together object by object: references of
// `ref_size` bytes, offsets of `offset_size` bytes.
class BinaryBuilder {
 public:
  explicit BinaryBuilder(std::size_t ref_size, std::size_t offset_size = 4)
      : ref_size_(ref_size), offset_size_(offset_size) {}
  // Starts the next object with its marker byte(s).
  BinaryBuilder& object(std::initializer_list<std::uint8_t> head) {
    offsets_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    bytes_.insert(bytes_.end(), head);
    return *this;
  }
  BinaryBuilder& ref(std::uint64_t index) {
    for (std::size_t i = ref_size_; i-- > 0;)
      bytes_.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    return *this;
  }
  BinaryBuilder& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<std::uint8_t> finish(std::uint64_t top = 0) const {
    std::vector<std::uint8_t> out = bytes_;
    const auto table = static_cast<std::uint64_t>(out.size());
    for (std::uint32_t off : offsets_)
      for (std::size_t i = offset_size_; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
    std::vector<std::uint8_t> t(32, 0);
    t[6] = static_cast<std::uint8_t>(offset_size_);
    t[7] = static_cast<std::uint8_t>(ref_size_);
    for (int i = 0; i < 8; ++i) {
      t[8 + i] = static_cast<std::uint8_t>(offsets_.size() >> (56 - 8 * i));
      t[16 + i] = static_cast<std::uint8_t>(top >> (56 - 8 * i));
      t[24 + i] = static_cast<std::uint8_t>(table >> (56 - 8 * i));
    }
    out.insert(out.end(), t.begin(), t.end());
    return out;
  }

 private:
  std::size_t ref_size_;
  std::size_t offset_size_;
  std::vector<std::uint8_t> bytes_{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint32_t> offsets_;
};

// `levels` one-item arrays, each holding the next, the last holding `true`.
inline std::vector<std::uint8_t> nested_binary_arrays(std::uint32_t levels) {
  BinaryBuilder b(3);
  for (std::uint32_t i = 0; i < levels; ++i) b.object({0xa1}).ref(i + 1);
  b.object({0x09});
  return b.finish();
}

// `levels` arrays of `width` references, each naming the next array, the
// last naming one `true`: width^levels values once every reference is copied
// out. (3, 160) is 538 bytes standing for 4.1 million values.
// `padding` bytes of data that nothing names follow.
inline std::vector<std::uint8_t> shared_arrays(std::uint32_t levels, std::uint32_t width,
                                               std::uint32_t padding = 0) {
  BinaryBuilder b(1, 2);
  for (std::uint32_t i = 0; i < levels; ++i) {
    if (width < 15)
      b.object({static_cast<std::uint8_t>(0xa0 | width)});
    else if (width < 256)
      b.object({0xaf, 0x10, static_cast<std::uint8_t>(width)});
    else
      b.object(
          {0xaf, 0x11, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width)});
    for (std::uint32_t j = 0; j < width; ++j) b.ref(i + 1);
  }
  b.object({0x09});
  if (padding > 0) {
    b.object({0x4f, 0x12, static_cast<std::uint8_t>(padding >> 24),
              static_cast<std::uint8_t>(padding >> 16), static_cast<std::uint8_t>(padding >> 8),
              static_cast<std::uint8_t>(padding)});
    b.raw(std::string(padding, 'p'));
  }
  return b.finish();
}

// One UTF-16 text (of 'a's) at offset 8 that every one of `entries` offset
// table entries names, the top object among them. With `past_table` the text
// runs on over the offset table itself, ending just before the trailer;
// otherwise it is `units` long and ends before the table.
inline std::vector<std::uint8_t> text_named_by_every_entry(std::uint64_t entries, bool past_table,
                                                           std::uint64_t units = 0) {
  std::vector<std::uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const std::uint64_t length = past_table ? entries / 2 : units;
  out.push_back(0x6f);
  out.push_back(0x13);  // an 8-byte count follows
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  if (!past_table)
    for (std::uint64_t i = 0; i < units; ++i) out.insert(out.end(), {0x00, 'a'});
  const auto table = static_cast<std::uint64_t>(out.size());
  out.insert(out.end(), entries, 8);
  std::vector<std::uint8_t> t(32, 0);
  t[6] = 1;
  t[7] = 4;
  for (int i = 0; i < 8; ++i) {
    t[8 + i] = static_cast<std::uint8_t>(entries >> (56 - 8 * i));
    t[24 + i] = static_cast<std::uint8_t>(table >> (56 - 8 * i));
  }
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace zovazizor::testing
