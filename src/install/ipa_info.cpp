#include "install/ipa_info.hpp"

#include <zip.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/plist.hpp"

namespace zovazizor::install {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// "Payload/<something>.app/Info.plist", letter case exact.
bool is_app_info_plist(std::string_view name) {
  constexpr std::string_view kPayload = "Payload/";
  constexpr std::string_view kInfo = "/Info.plist";
  if (!name.starts_with(kPayload) || !name.ends_with(kInfo)) return false;
  const auto middle = name.substr(kPayload.size(), name.size() - kPayload.size() - kInfo.size());
  return middle.ends_with(".app") && middle.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> read_ipa_info(const std::filesystem::path& ipa) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(ipa.c_str(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !is_app_info_plist(name)) continue;

    // The first such entry decides; later ones are not looked at.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size > kIpaInfoPlistLimit)
      return std::nullopt;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> bytes(st.size);
    zip_uint64_t got = 0;
    while (got < bytes.size()) {
      const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<zip_uint64_t>(n);
    }
    // A stored size that understates the data is not trusted either.
    std::uint8_t extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0) return std::nullopt;

    auto root = plist::parse(std::span<const std::uint8_t>(bytes), plist::RepeatedKeys::KeepLast);
    if (!root || !root->dict()) return std::nullopt;
    const std::string* minimum = root->dict()->get_string("MinimumOSVersion");
    if (!minimum) return std::nullopt;
    return *minimum;
  }
  return std::nullopt;
}

}  // namespace zovazizor::install
