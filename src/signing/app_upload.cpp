#include "signing/app_upload.hpp"

#include <algorithm>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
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

bool inside(const fs::path& root, const fs::path& p) {
  auto q = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// One entry of a folder. A link to a file counts as that file, and may only
// lead to one inside the app folder; a link to a folder is passed over, as
// the signature passes over every link: walking through folder links, a few
// kilobytes of links to folders above them make millions of steps.
struct Entry {
  fs::path path;
  bool directory = false;
  bool folder_link = false;
  std::uint64_t size = 0;
};

Result<Entry> describe(const fs::path& root, fs::path path) {
  Entry e;
  e.path = std::move(path);
  auto meta = ZV_TRY(vfs_symlink_metadata(e.path));
  if (!meta.is_symlink) {
    e.directory = meta.is_dir;
    if (!e.directory) e.size = meta.len;
    return e;
  }
  meta = ZV_TRY(vfs_metadata(e.path));
  if (meta.is_dir) {
    e.folder_link = true;
    return e;
  }
  e.size = meta.len;
  const fs::path real = ZV_TRY(vfs_canonicalize(e.path));
  if (!inside(root, real)) {
    return fail_file_io(std::make_error_code(std::errc::permission_denied),
                        "symbolic link " + e.path.string() + " leads out of the app folder");
  }
  return e;
}

Result<std::uint64_t> size_of(const fs::path& root, const fs::path& dir) {
  const auto names = ZV_TRY(vfs_read_dir(dir));
  std::uint64_t total = 0;
  for (const auto& name : names) {
    const Entry e = ZV_TRY(describe(root, name));
    if (e.folder_link) continue;
    total += e.directory ? ZV_TRY(size_of(root, e.path)) : e.size;
  }
  return total;
}

struct Upload {
  AfcConnection& connection;
  fs::path root;
  UploadProgress progress;
  std::uint64_t& copied;
  double total;
  // One piece of one file is held at a time, whatever the file's size.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(device::kAfcMaxWrite);

  void report() {
    if (!progress) return;
    const double fraction = total > 0 ? static_cast<double>(copied) / total : 1.0;
    progress(std::min(1.0, fraction));
  }

  asio::awaitable<Status> send_file(const Entry& e, const std::string& remote) {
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
      auto written = co_await device::afc_file_write(file, std::span(buffer.data(), n));
      if (!written) co_return fail(as_sideload(std::move(written).error()));
      copied += n;
      report();
      if (n < buffer.size()) break;
    }
    co_return Status{};
  }

  asio::awaitable<Status> folder(fs::path local, std::string remote) {
    auto names = vfs_read_dir(local);
    if (!names) co_return fail(std::move(names).error());
    auto made = co_await device::afc_make_dir(connection, remote);
    if (!made) co_return fail(as_sideload(std::move(made).error()));
    for (auto& name : *names) {
      auto entry = describe(root, std::move(name));
      if (!entry) co_return fail(std::move(entry).error());
      const Entry& e = *entry;
      if (e.folder_link) continue;
      const std::string path =
          remote + "/" + text::replace_invalid_utf8(e.path.filename().native());
      if (e.directory) {
        if (auto s = co_await folder(e.path, path); !s) co_return s;
      } else {
        if (auto s = co_await send_file(e, path); !s) co_return s;
      }
    }
    co_return Status{};
  }
};

}  // namespace

Result<std::uint64_t> directory_size(const fs::path& dir) {
  const fs::path root = ZV_TRY(vfs_canonicalize(dir));
  return size_of(root, root);
}

asio::awaitable<Status> upload_app_dir(AfcConnection& connection, fs::path local,
                                       std::string remote, UploadProgress progress,
                                       std::uint64_t& copied, double total) {
  auto root = vfs_canonicalize(local);
  if (!root) co_return fail(std::move(root).error());
  // What an earlier upload of the same name left (one cut short, or of
  // another build with files this one lacks) would be installed with this
  // build: the phone installs the folder as it finds it.
  if (auto emptied = co_await device::afc_remove_all(connection, remote); !emptied)
    co_return fail(as_sideload(std::move(emptied).error()));
  Upload upload{connection, *root, std::move(progress), copied, total};
  co_return co_await upload.folder(*root, std::move(remote));
}

}  // namespace zovazizor::signing
