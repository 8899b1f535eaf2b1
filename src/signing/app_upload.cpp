#include "signing/app_upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/plist.hpp"
#include "base/unicode_text.hpp"
#include "device/mobrix_error.hpp"
#include "signin/sideload_error.hpp"
#include "signing/vfs.hpp"

namespace zovazizor::signing {

namespace fs = std::filesystem;
using device::AfcConnection;
using device::AfcFile;

namespace {

auto app_upload_log() {
  return log::module("upload");
}

// The phone's failures reach the install pipeline as device errors inside a
// SideloadError, the form the sentence mapping reads.
ErrorChain as_sideload(ErrorChain error) {
  const auto* m = error.root().get<device::MobrixError>();
  if (!m) return error;
  ErrorChain out = ErrorChain::of(signin::SideloadError::mobrix(*m));
  for (const auto& cause : error.root().causes()) out.add_cause(cause);
  return out;
}

// One entry of a folder. A link is passed over, as the seal passes over
// every link: sent as a copy of its target, K links to a file of S bytes
// sent K x S, and walking through folder links, a few kilobytes of links to
// folders above them made millions of steps. What is sent is what was
// sealed, and no more than what was unpacked.
struct Entry {
  fs::path path;
  bool directory = false;
  bool link = false;
  std::uint64_t size = 0;
};

Result<Entry> describe(fs::path path) {
  Entry e;
  e.path = std::move(path);
  const auto meta = ZV_TRY(vfs_symlink_metadata(e.path));
  e.link = meta.is_symlink;
  e.directory = !e.link && meta.is_dir;
  if (!e.link && !e.directory) e.size = meta.len;
  return e;
}

// What a folder's listing holds per name beside its text.
constexpr std::uint64_t kHeldPerName = sizeof(std::string) + 16;

// The names in one folder, charged to the build's budget while the listing
// lives: the walk holds one at each level it is in, so a folder of many
// files deep in a chain costs its names, not a parsed path each.
struct Listing {
  std::vector<std::string> names;
  plist::ReadBudget::Hold held;
};

Result<Listing> list_folder(const fs::path& dir, plist::ReadBudget& budget) {
  Listing listing{ZV_TRY(vfs_read_dir(dir)), {}};
  std::uint64_t cost = 0;
  for (const auto& name : listing.names) cost += name.size() + kHeldPerName;
  listing.held = budget.hold(cost);
  if (!listing.held)
    return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(
        "the app's folders take more memory to list than any real app's")));
  return listing;
}

Result<std::uint64_t> size_of(const fs::path& dir, plist::ReadBudget& budget) {
  const Listing listing = ZV_TRY(list_folder(dir, budget));
  std::uint64_t total = 0;
  for (const auto& name : listing.names) {
    const Entry e = ZV_TRY(describe(dir / name));
    if (e.link) continue;
    total += e.directory ? ZV_TRY(size_of(e.path, budget)) : e.size;
  }
  return total;
}

// The step the copy runs for was cut short (its time ran out, or the job
// ended): no further file or folder is sent.
asio::awaitable<bool> cut_short() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct Upload {
  AfcConnection& connection;
  UploadProgress progress;
  std::uint64_t& copied;
  double total;
  plist::ReadBudget& budget;
  // The phone folder's path, whose length no name below it counts.
  std::size_t remote_prefix = 0;
  // What may be sent of the tree, and what has been or is about to be.
  std::uint64_t most = 0;
  std::uint64_t sent = 0;
  bool past_most = false;
  // One piece of one file is held at a time, whatever the file's size.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(device::kAfcMaxWrite);

  // Counts `bytes` as sent, before they are: false, counting nothing, when
  // they would take the tree past what it may send.
  bool charge(std::uint64_t bytes) {
    if (bytes > most - sent) {
      past_most = true;
      return false;
    }
    sent += bytes;
    return true;
  }
  std::unexpected<ErrorChain> too_large() const {
    return fail(ErrorChain::of(signin::SideloadError::invalid_bundle(fmt::format(
        "the signed app would send the phone more than the {} bytes its build allows, more than "
        "any real app",
        most))));
  }
  std::uint64_t name_bytes(const std::string& path) const {
    return path.size() > remote_prefix ? path.size() - remote_prefix : 0;
  }

  void report() {
    if (!progress) return;
    const double fraction = total > 0 ? static_cast<double>(copied) / total : 1.0;
    progress(std::min(1.0, fraction));
  }

  asio::awaitable<Status> send_file(const Entry& e, const std::string& remote) {
    // Refused whole before it is opened, as far as its size tells.
    if (!charge(name_bytes(remote) + e.size)) co_return too_large();
    auto file = co_await device::afc_file_open(connection, remote);
    if (!file) co_return fail(as_sideload(std::move(file).error()));
    auto copy = co_await stream_into(*file, e);
    if (!copy) {
      // Leave no descriptor open on the phone; a dead connection takes its
      // descriptors with it, so a failed close needs no warning of its own.
      if (auto closed = co_await device::afc_file_close(*file); !closed) {
        app_upload_log()->warn("could not close {} on the phone after a failed copy", remote);
        file->mark_closed();
      }
      co_return copy;
    }
    auto closed = co_await device::afc_file_close(*file);
    if (!closed) co_return fail(as_sideload(std::move(closed).error()));
    co_return Status{};
  }

  asio::awaitable<Status> stream_into(AfcFile& file, const Entry& e) {
    auto in = vfs_open_file(e.path, VfsOpenOptions::read_only());
    if (!in) co_return fail(std::move(in).error());
    // A file that grew since it was measured is counted as it is read.
    std::uint64_t streamed = 0;
    for (;;) {
      // Fill the whole piece (short reads happen) so every Write but the
      // last carries exactly 1 MiB.
      std::size_t n = 0;
      while (n < buffer.size()) {
        auto got = (*in)->read(std::span(buffer).subspan(n));
        if (!got) co_return fail(std::move(got).error());
        if (*got == 0) break;
        n += *got;
      }
      if (n == 0) break;
      const std::uint64_t beyond =
          streamed + n > e.size ? streamed + n - std::max(streamed, e.size) : 0;
      if (!charge(beyond)) co_return too_large();
      streamed += n;
      auto written = co_await device::afc_file_write(file, std::span(buffer.data(), n));
      if (!written) co_return fail(as_sideload(std::move(written).error()));
      copied += n;
      report();
      if (n < buffer.size()) break;
    }
    co_return Status{};
  }

  asio::awaitable<Status> folder(fs::path local, std::string remote) {
    auto listing = list_folder(local, budget);
    if (!listing) co_return fail(std::move(listing).error());
    auto made = co_await device::afc_make_dir(connection, remote);
    if (!made) co_return fail(as_sideload(std::move(made).error()));
    for (const auto& name : listing->names) {
      if (co_await cut_short()) co_return fail_msg("the copy to the phone was stopped");
      auto entry = describe(local / name);
      if (!entry) co_return fail(std::move(entry).error());
      const Entry& e = *entry;
      if (e.link) continue;
      const std::string path = remote + "/" + text::replace_invalid_utf8(name);
      if (e.directory) {
        if (!charge(name_bytes(path))) co_return too_large();
        if (auto s = co_await folder(e.path, path); !s) co_return s;
      } else {
        if (auto s = co_await send_file(e, path); !s) co_return s;
      }
    }
    co_return Status{};
  }
};

}  // namespace

Result<std::uint64_t> directory_size(const fs::path& dir, plist::ReadBudget* budget) {
  const fs::path root = ZV_TRY(vfs_canonicalize(dir));
  plist::ReadBudget own;
  return size_of(root, budget ? *budget : own);
}

asio::awaitable<Status> upload_app_dir(AfcConnection& connection, fs::path local,
                                       std::string remote, UploadProgress progress,
                                       std::uint64_t& copied, double total,
                                       plist::ReadBudget* budget, std::uint64_t most) {
  plist::ReadBudget own;
  auto root = vfs_canonicalize(local);
  if (!root) co_return fail(std::move(root).error());
  // What an earlier upload of the same name left (one cut short, or of
  // another build with files this one lacks) would be installed with this
  // build: the phone installs the folder as it finds it.
  if (auto emptied = co_await device::afc_remove_all(connection, remote); !emptied)
    co_return fail(as_sideload(std::move(emptied).error()));
  Upload upload{connection, std::move(progress), copied, total, budget ? *budget : own};
  upload.remote_prefix = remote.size() + 1;
  upload.most = most;
  auto sent = co_await upload.folder(*root, remote);
  if (sent || !upload.past_most) co_return sent;
  // What was sent of a build refused for its size is not left for the
  // phone to hold until the next upload of that name.
  if (auto emptied = co_await device::afc_remove_all(connection, remote); !emptied)
    app_upload_log()->warn("could not empty {} on the phone after refusing the app: {}", remote,
                           emptied.error().one_line());
  co_return sent;
}

}  // namespace zovazizor::signing
