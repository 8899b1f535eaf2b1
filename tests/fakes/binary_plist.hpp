// Binary property lists built object by object, for tests that need one no
// writer would make: nested past the readers' limit, with references in a
// loop, out of range or shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zovazizor::testing {

// A binary property list put together object by object: offsets of 4 bytes,
// references of `ref_size` bytes.
class BinaryBuilder {
 public:
  explicit BinaryBuilder(std::size_t ref_size) : ref_size_(ref_size) {}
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
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(off >> shift));
    std::vector<std::uint8_t> t(32, 0);
    t[6] = 4;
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

}  // namespace zovazizor::testing
