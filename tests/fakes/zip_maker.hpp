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
