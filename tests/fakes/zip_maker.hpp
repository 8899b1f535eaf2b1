// Archives made with libzip for extraction tests: files, folders and links
// with Unix modes, stored or deflated, and sizes rewritten to lie; and
// archives written byte by byte, large or shaped as no library writes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zovazizor::testing {

struct ZipItem {
  enum class Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a link's target
  Kind kind = Kind::File;
  bool store = false;  // stored as is, so its bytes can be found in the archive
};

inline void make_zip(const std::filesystem::path& out, const std::vector<ZipItem>& items) {
  int error = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& item : items) {
    zip_int64_t index = -1;
    std::uint32_t mode = 0;
    if (item.kind == ZipItem::Kind::Folder) {
      index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else {
      zip_source_t* src = zip_source_buffer(z, item.data.data(), item.data.size(), 0);
      index = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      mode = item.kind == ZipItem::Kind::Link ? (S_IFLNK | 0777) : (S_IFREG | 0644);
    }
    ASSERT_GE(index, 0) << item.name;
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0,
                                               ZIP_OPSYS_UNIX, mode << 16),
              0);
    if (item.store) {
      ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The extra fields that zip tools write in each directory record: the
// entry's time (0x5455) and its owner and group (0x7875).
inline const std::string kToolFields = [] {
  const unsigned char bytes[] = {0x55, 0x54, 5,  0, 1, 0, 0,    0, 0x60,  // time
                                 0x75, 0x78, 11, 0, 1, 4, 0xE8, 3, 0,    0, 4, 0xE8, 3, 0, 0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

struct RawEntry {
  std::string name;  // a folder's ends in '/'
  std::string data;
};

// An archive written byte by byte in memory, in a moment however many
// entries it has, and as no library would write it where asked: each entry
// stored, its directory record carrying `extra` (raw extra-field bytes),
// and an end record that declares `declared` entries (the true count when
// absent; with a ZIP64 end record past 65,535 entries).
inline std::string raw_zip(const std::vector<RawEntry>& entries, const std::string& extra = {},
                           std::optional<std::uint16_t> declared = std::nullopt) {
  const auto crc32 = [](const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : data) {
      crc ^= static_cast<std::uint8_t>(c);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
  };
  const auto put = [](std::string& to, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) to += char((v >> (8 * i)) & 0xFF);
  };
  std::string local, directory;
  for (const auto& e : entries) {
    const auto offset = local.size();
    const std::uint32_t crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    put(local, 0x04034b50, 4);
    put(local, 20, 2);
    for (int i = 0; i < 4; ++i) put(local, 0, 2);  // flags, method, time, date
    put(local, crc, 4);
    put(local, size, 4);
    put(local, size, 4);
    put(local, e.name.size(), 2);
    put(local, 0, 2);
    local += e.name;
    local += e.data;
    const bool folder = !e.name.empty() && e.name.back() == '/';
    put(directory, 0x02014b50, 4);
    put(directory, 0x031e, 2);
    put(directory, 20, 2);
    for (int i = 0; i < 4; ++i) put(directory, 0, 2);
    put(directory, crc, 4);
    put(directory, size, 4);
    put(directory, size, 4);
    put(directory, e.name.size(), 2);
    put(directory, extra.size(), 2);
    for (int i = 0; i < 3; ++i) put(directory, 0, 2);  // comment, disk, internal
    put(directory, std::uint64_t{folder ? (S_IFDIR | 0755u) : (S_IFREG | 0644u)} << 16, 4);
    put(directory, offset, 4);
    directory += e.name;
    directory += extra;
  }
  std::string out = local + directory;
  const bool wide = !declared && entries.size() > 0xFFFF;
  if (wide) {
    const std::uint64_t end64 = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8);  // disks
    put(out, entries.size(), 8);
    put(out, entries.size(), 8);
    put(out, directory.size(), 8);
    put(out, local.size(), 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, end64, 8);
    put(out, 1, 4);
  }
  const std::uint64_t count = wide ? 0xFFFF : declared.value_or(entries.size());
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, count, 2);
  put(out, count, 2);
  put(out, wide ? 0xFFFFFFFF : directory.size(), 4);
  put(out, wide ? 0xFFFFFFFF : local.size(), 4);
  put(out, 0, 2);
  return out;
}

// An extra area of `bytes` bytes (a multiple of 5 at most) of fields of one
// byte each: libzip keeps each field it reads as a record of its own.
inline std::string one_byte_fields(std::size_t bytes) {
  std::string out;
  while (out.size() + 5 <= bytes) out += std::string("\x34\x12\x01\x00x", 5);
  return out;
}

namespace detail {
inline void put_le(std::string& to, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) to += char((v >> (8 * i)) & 0xFF);
}
inline std::uint64_t get_le(const std::string& from, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(from[at + i]);
  return v;
}
// An empty stored entry's local header and directory record (at `offset`).
inline void empty_entry(std::string& local, std::string& directory, const std::string& name,
                        const std::string& local_extra, std::uint64_t offset) {
  put_le(local, 0x04034b50, 4);
  put_le(local, 20, 2);
  for (int i = 0; i < 4; ++i) put_le(local, 0, 2);  // flags, method, time, date
  for (int i = 0; i < 3; ++i) put_le(local, 0, 4);  // CRC-32, sizes
  put_le(local, name.size(), 2);
  put_le(local, local_extra.size(), 2);
  local += name;
  local += local_extra;
  put_le(directory, 0x02014b50, 4);
  put_le(directory, 0x031e, 2);
  put_le(directory, 20, 2);
  for (int i = 0; i < 4; ++i) put_le(directory, 0, 2);
  for (int i = 0; i < 3; ++i) put_le(directory, 0, 4);
  put_le(directory, name.size(), 2);
  for (int i = 0; i < 4; ++i) put_le(directory, 0, 2);  // extra, comment, disk, internal
  put_le(directory, std::uint64_t{S_IFREG | 0644u} << 16, 4);
  put_le(directory, offset, 4);
  directory += name;
}
inline std::string end_record(std::uint64_t entries, std::uint64_t size, std::uint64_t offset,
                              std::uint16_t comment = 0) {
  std::string out;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, entries, 2);
  put_le(out, entries, 2);
  put_le(out, size, 4);
  put_le(out, offset, 4);
  put_le(out, comment, 2);
  return out;
}
}  // namespace detail

// One empty entry's local header carrying `local_extra`, and `records`
// directory records named `name` that all point at it.
inline std::string one_header_many_records(std::size_t records, const std::string& name,
                                           const std::string& local_extra) {
  std::string local, directory, unused;
  detail::empty_entry(local, directory, name, local_extra, 0);
  for (std::size_t i = 1; i < records; ++i) detail::empty_entry(unused, directory, name, {}, 0);
  return local + directory + detail::end_record(records, directory.size(), local.size());
}

// Adds `names` as empty entries to the archive at `path` (a classic one,
// with no comment), each local header carrying `local_extra`, their
// directory records none.
inline void add_empty_entries(const std::filesystem::path& path,
                              const std::vector<std::string>& names,
                              const std::string& local_extra) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(bytes.size(), 22u);
  const std::size_t eocd = bytes.size() - 22;
  ASSERT_EQ(detail::get_le(bytes, eocd, 4), 0x06054b50u);
  const std::uint64_t entries = detail::get_le(bytes, eocd + 10, 2);
  const std::uint64_t size = detail::get_le(bytes, eocd + 12, 4);
  const std::uint64_t offset = detail::get_le(bytes, eocd + 16, 4);
  std::string local = bytes.substr(0, offset);
  std::string directory = bytes.substr(offset, size);
  for (const auto& name : names)
    detail::empty_entry(local, directory, name, local_extra, local.size());
  ASSERT_LT(entries + names.size(), 0xFFFFu);
  ASSERT_LT(local.size() + directory.size(), 0xFFFFFFFFu);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string all =
      local + directory +
      detail::end_record(entries + names.size(), directory.size(), local.size());
  out.write(all.data(), static_cast<std::streamsize>(all.size()));
}

// Gives the archive at `path` (a classic one, with no comment) a comment of
// `more` end records after its own, each naming its directory with another
// count: one more than the one before, from the true count + 1.
inline void add_end_records(const std::filesystem::path& path, std::size_t more) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(bytes.size(), 22u);
  const std::size_t eocd = bytes.size() - 22;
  ASSERT_EQ(detail::get_le(bytes, eocd, 4), 0x06054b50u);
  ASSERT_LE(more * 22, 0xFFFFu);
  const std::uint64_t entries = detail::get_le(bytes, eocd + 10, 2);
  const std::uint64_t size = detail::get_le(bytes, eocd + 12, 4);
  const std::uint64_t offset = detail::get_le(bytes, eocd + 16, 4);
  bytes.resize(eocd);
  bytes += detail::end_record(entries, size, offset, static_cast<std::uint16_t>(more * 22));
  for (std::size_t i = 1; i <= more; ++i)
    bytes += detail::end_record((entries + i) & 0xFFFF, size, offset);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the uncompressed size that the local header and the central
// directory record of entry `name` declare, leaving its data as it is: an
// archive that lies about an entry's size, as a hostile one may.
inline void declare_size(const std::filesystem::path& zip_path, const std::string& name,
                         std::uint32_t size) {
  std::string bytes;
  {
    std::ifstream in(zip_path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto u16 = [&](std::size_t at) {
    return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
  };
  const std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  std::size_t at = u32(eocd + 16);
  for (std::size_t n = u16(eocd + 10); n > 0; --n) {
    ASSERT_EQ(bytes.compare(at, 4, "PK\x01\x02"), 0);
    const std::size_t name_len = u16(at + 28);
    if (bytes.compare(at + 46, name_len, name) == 0 && name_len == name.size()) {
      const std::size_t local = u32(at + 42);
      ASSERT_EQ(bytes.compare(local, 4, "PK\x03\x04"), 0);
      put32(at + 24, size);
      put32(local + 22, size);
      std::ofstream out(zip_path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return;
    }
    at += 46 + name_len + u16(at + 30) + u16(at + 32);
  }
  FAIL() << "no entry " << name;
}

}  // namespace zovazizor::testing
