// What the pipeline reads from a build before unpacking it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace zovazizor::install {

// An app's Info.plist larger than this is not read.
inline constexpr std::uint64_t kIpaInfoPlistLimit = 16u << 20;

// The app's minimum iOS version ("MinimumOSVersion" of the first
// "Payload/<name>.app/Info.plist" entry in the archive's central directory),
// or none on any problem, or once `stop` is asked. Blocking.
std::optional<std::string> read_ipa_info(const std::filesystem::path& ipa,
                                         std::stop_token stop = {});

}  // namespace zovazizor::install
