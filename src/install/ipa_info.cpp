#include "install/ipa_info.hpp"

#include <string_view>

#include "base/plist.hpp"
#include "base/zip.hpp"

namespace zovazizor::install {

namespace {

// "Payload/<something>.app/Info.plist", letter case exact.
bool is_app_info_plist(std::string_view name) {
  constexpr std::string_view kPayload = "Payload/";
  constexpr std::string_view kInfo = "/Info.plist";
  if (!name.starts_with(kPayload) || !name.ends_with(kInfo)) return false;
  const auto middle = name.substr(kPayload.size(), name.size() - kPayload.size() - kInfo.size());
  return middle.ends_with(".app") && middle.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> read_ipa_info(const std::filesystem::path& ipa, std::stop_token stop) {
  // The project's reader: the entry count is judged before the directory is
  // read, and no entry is read past its declared size.
  auto source = zip::file_source(ipa);
  if (!source) return std::nullopt;
  auto archive = zip::Archive::open(std::move(*source), zip::kMaxEntries, nullptr, std::move(stop));
  if (!archive) return std::nullopt;
  const auto& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_app_info_plist(entries[i].name)) continue;
    // The first such entry decides; later ones are not looked at.
    auto bytes = archive->read(i, kIpaInfoPlistLimit);
    if (!bytes) return std::nullopt;
    auto root = plist::parse(std::span<const std::uint8_t>(*bytes), plist::RepeatedKeys::KeepLast);
    if (!root || !root->dict()) return std::nullopt;
    const std::string* minimum = root->dict()->get_string("MinimumOSVersion");
    if (!minimum) return std::nullopt;
    return *minimum;
  }
  return std::nullopt;
}

}  // namespace zovazizor::install
