/*
 * Copies a local folder tree to a phone over AFC and, separately, adds up the bytes such a copy
 * will read. Both entry points start at the canonical root and list folders through the same
 * helper, so they follow the same links and count a file once for each path that reaches it.
 * Uploading recurses folder by folder, opens, fills and closes one remote file at a time, and
 * advances a byte counter owned by the caller. The first error ends the walk, and what was already
 * copied stays on the phone.
 */
#include "device/app_upload.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "device/mobrix_error.hpp"

namespace zovazizor::device {

namespace fs = std::filesystem;

namespace {

auto logger() {
  return log::module("upload");
}

std::unexpected<ErrorChain> io_fail(std::error_code code, std::string what) {
  return fail(IoError{code, std::move(what), true});
}

// Compares whole path components: with root /a/app, /a/app/x is inside and /a/app2 is not, though
// a plain string prefix test would accept it. The root itself counts as inside. Both paths must be
// canonical, since a leftover link or ".." would make the answer meaningless.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Walks one folder: the entries in listing order, each with the canonical
// path it stands for (symbolic links resolved and kept inside `root`).
struct Entry {
  fs::path path;
  fs::path real;
  bool directory = false;
  std::uint64_t size = 0;
};

Result<std::vector<Entry>> list(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_fail(ec, "listing " + dir.string());
  std::vector<Entry> out;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // of ec after it tells a broken listing from a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    Entry e;
    e.path = it->path();
    e.real = fs::canonical(e.path, ec);
    if (ec) return io_fail(ec, "reading " + e.path.string());
    if (!inside(root, e.real)) {
      return io_fail(std::make_error_code(std::errc::permission_denied),
                     "symbolic link " + e.path.string() + " leads out of the app folder");
    }
    const auto status = fs::status(e.real, ec);
    if (ec) return io_fail(ec, "reading " + e.path.string());
    e.directory = fs::is_directory(status);
    if (!e.directory) {
      e.size = fs::file_size(e.real, ec);
      if (ec) return io_fail(ec, "reading " + e.path.string());
    }
    out.push_back(std::move(e));
  }
  if (ec) return io_fail(ec, "listing " + dir.string());
  return out;
}

// `walking` holds the canonical folders from the root down to `dir`, not every folder seen. Two
// sibling links to one folder are therefore both counted, and only a link to a folder still being
// walked is a loop.
Result<std::uint64_t> size_of(const fs::path& root, const fs::path& dir,
                              std::set<fs::path>& walking) {
  auto entries = ZV_TRY(list(root, dir));
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (!e.directory) {
      total += e.size;
      continue;
    }
    // A link back to a folder being walked would recurse without end.
    if (!walking.insert(e.real).second) {
      return io_fail(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                     "symbolic link loop at " + e.path.string());
    }
    total += ZV_TRY(size_of(root, e.path, walking));
    walking.erase(e.real);
  }
  return total;
}

std::string name_text(const fs::path& p) {
  // Invalid UTF-8 becomes U+FFFD.
  const std::string raw = p.filename().string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the length: 0xE2 shifted right by 4 is 14, so 3 bytes. A stray
    // continuation byte such as 0x82 matches no case and gets 0.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      // Skipping a single byte keeps a good character that follows a bad one. A name ending in the
      // cut sequence E2 82 yields two replacement characters, one per byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// upload_app_dir fills the fields by position, so their order matters. One buffer is enough
// because files are sent strictly one after another.
struct Upload {
  AfcConnection& connection;
  fs::path root;
  UploadProgress progress;
  std::uint64_t& copied;
  double total;
  std::set<fs::path> walking;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kAfcMaxWrite);

  void report() {
    if (!progress) return;
    const double fraction = total > 0 ? static_cast<double>(copied) / total : 1.0;
    // The total was measured beforehand, so a file that has grown since could push the fraction
    // past 1.
    progress(std::min(1.0, fraction));
  }

  asio::awaitable<Status> send_file(const Entry& e, const std::string& remote) {
    auto file = co_await afc_file_open(connection, remote);
    if (!file) co_return fail(std::move(file).error());
    auto copy = co_await stream_into(*file, e);
    if (!copy) {
      // Leave no descriptor open on the phone; a dead connection gets none.
      if (auto closed = co_await afc_file_close(*file); !closed) {
        logger()->warn("could not close {} after a failed copy", remote);
        file->mark_closed();
      }
      co_return copy;
    }
    co_return co_await afc_file_close(*file);
  }

  asio::awaitable<Status> stream_into(AfcFile& file, const Entry& e) {
    std::ifstream in(e.real, std::ios::binary);
    if (!in)
      co_return io_fail(std::make_error_code(std::errc::io_error), "opening " + e.path.string());
    for (;;) {
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      // A short last read sets the eof and fail bits but not bad, so bad alone marks a real read
      // error.
      if (in.bad()) {
        co_return io_fail(std::make_error_code(std::errc::io_error), "reading " + e.path.string());
      }
      if (n == 0) break;
      if (auto w = co_await afc_file_write(file, std::span(buffer.data(), n)); !w) co_return w;
      copied += n;
      report();
      // A 2.5 MiB file takes reads of 1, 1 and 0.5 MiB and stops here; one of exactly 1 MiB needs
      // a second, empty read and stops at the n == 0 test.
      if (n < buffer.size()) break;
    }
    co_return Status{};
  }

  asio::awaitable<Status> folder(fs::path local, std::string remote) {
    auto entries = list(root, local);
    if (!entries) co_return fail(std::move(entries).error());
    if (auto made = co_await afc_make_dir(connection, remote); !made) co_return made;
    for (const auto& e : *entries) {
      const std::string path = remote + "/" + name_text(e.path);
      if (e.directory) {
        if (!walking.insert(e.real).second) {
          co_return io_fail(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                            "symbolic link loop at " + e.path.string());
        }
        if (auto s = co_await folder(e.path, path); !s) co_return s;
        walking.erase(e.real);
      } else {
        if (auto s = co_await send_file(e, path); !s) co_return s;
      }
    }
    co_return Status{};
  }
};

}  // namespace

Result<std::uint64_t> directory_size(const fs::path& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return io_fail(ec, "reading " + dir.string());
  std::set<fs::path> walking{root};
  return size_of(root, root, walking);
}

asio::awaitable<Status> upload_app_dir(AfcConnection& connection, fs::path local,
                                       std::string remote, UploadProgress progress,
                                       std::uint64_t& copied, double total) {
  std::error_code ec;
  const fs::path root = fs::canonical(local, ec);
  if (ec) co_return io_fail(ec, "reading " + local.string());
  Upload upload{connection, root, std::move(progress), copied, total, {root}};
  co_return co_await upload.folder(root, std::move(remote));
}

}  // namespace zovazizor::device
