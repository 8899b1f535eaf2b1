// Archives made with libzip for extraction tests: files, folders and links
// with Unix modes, stored or deflated.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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

}  // namespace zovazizor::testing
