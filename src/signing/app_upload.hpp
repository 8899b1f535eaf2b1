// Copying a signed app folder into the phone's file area over AFC, before the
// installation service installs it from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/plist.hpp"
#include "device/afc.hpp"

namespace zovazizor::signing {

namespace asio = boost::asio;

// Bytes of every file in the tree; folders add nothing. Links are neither
// followed nor counted (nor copied by upload_app_dir, as the seal lists none).
// The folders' listings are charged to `budget` (the build's; absent, one
// of the walk's own) while they are held; past it the tree is refused as a
// build that is no real app (SideloadError::InvalidBundle).
// Blocking: callers on an event loop run it on the blocking pool.
Result<std::uint64_t> directory_size(const std::filesystem::path& dir,
                                     plist::ReadBudget* budget = nullptr);

using UploadProgress = std::function<void(double)>;

// What an upload may send of a build that unpacked to `unpacked_bytes`
// (its files' bytes and names, each bundle's "SC_Info" aside), counted the
// same way: twice that and 64 MiB. Signing adds to the Mach-O files at most
// their own bytes and to the whole a bounded seal, profiles and a floor; a
// build that comes to more has been made to grow, and is refused.
constexpr std::uint64_t most_upload_bytes(std::uint64_t unpacked_bytes) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  constexpr std::uint64_t kFloor = std::uint64_t{64} << 20;
  if (unpacked_bytes > (kMost - kFloor) / 2) return kMost;
  return 2 * unpacked_bytes + kFloor;
}

// Copies the contents of `local` to the phone folder `remote` (whatever is
// there removed first, then made; each subfolder is made before its contents), files streamed in 1
// MiB Write requests, each answered before the next. `copied` grows by every chunk the phone
// accepts; after each, `progress` gets copied / total, never above 1. A file opened on the phone is
// closed again when its copy fails, where the connection still allows it. Local failures are I/O
// errors; the phone's are device errors inside a SideloadError. Once the calling coroutine is
// cancelled (its step cut short) no further file or folder is begun. The folders' listings are
// charged to `budget` as directory_size's are. What is sent of the tree (each file's bytes, and
// each file's and folder's name as its path below `remote`) is counted as it goes: nothing that
// would take it past `most` is sent, the phone folder is emptied, and the tree is refused as a
// build that is no real app (SideloadError::InvalidBundle).
asio::awaitable<Status> upload_app_dir(device::AfcConnection& connection,
                                       std::filesystem::path local, std::string remote,
                                       UploadProgress progress, std::uint64_t& copied, double total,
                                       plist::ReadBudget* budget = nullptr,
                                       std::uint64_t most = ~std::uint64_t{0});

}  // namespace zovazizor::signing
