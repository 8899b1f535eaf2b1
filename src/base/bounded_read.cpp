/*
 * Reads a source to its end into memory without keeping more than a given bound. The loop pulls
 * runs through a step callback, charges them to an optional pay callback and appends them; the
 * file reader supplies a step over read() and the file's size as the expected length.
 */
#include "base/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/errors.hpp"

namespace zovazizor {

namespace {

constexpr std::size_t kReadRun = 64 * 1024;

// Room for `more` bytes: what was expected is already held, so this is
// reached only by a source that gives more than that.
template <class Bytes>
void make_room(Bytes& bytes, std::size_t more, std::uint64_t at_most) {
  const std::uint64_t need = bytes.size() + more;
  if (need <= bytes.capacity()) return;
  // Doubling keeps the copying small, and the cap keeps the request within the bound: capacity 40,
  // need 50 and at_most 64 reserve 64, not 80. The caller has already checked that need is within
  // at_most.
  const std::uint64_t doubled = std::max<std::uint64_t>(bytes.capacity() * 2, need);
  bytes.reserve(static_cast<std::size_t>(std::min(doubled, at_most)));
}

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

}  // namespace

template <class Bytes>
Result<Bytes> read_bounded(const ReadStep& step, const ReadBound& bound, std::string_view what) {
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(bound.expected, bound.at_most)));
  std::array<std::uint8_t, kReadRun> run;
  for (;;) {
    // Cannot wrap below zero: a run larger than the room is refused before it is appended.
    const std::uint64_t room = bound.at_most - bytes.size();
    // Never more than one byte past the bound.
    const std::size_t want = room < run.size() ? static_cast<std::size_t>(room) + 1 : run.size();
    const std::size_t n = ZV_TRY(step(std::span(run.data(), want)));
    if (n == 0) return bytes;
    // Paid before the bytes are kept, and also for a run that is then refused.
    if (bound.pay) ZV_TRY(bound.pay(n));
    if (n > room)
      return fail_file_io(std::make_error_code(std::errc::file_too_large), std::string(what));
    make_room(bytes, n, bound.at_most);
    bytes.insert(bytes.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The template's body is in this source file, so the types other files use must be instantiated
// here.
template Result<std::string> read_bounded<std::string>(const ReadStep&, const ReadBound&,
                                                       std::string_view);
template Result<std::vector<std::uint8_t>> read_bounded<std::vector<std::uint8_t>>(
    const ReadStep&, const ReadBound&, std::string_view);

Result<std::string> read_file_within(const std::filesystem::path& path, ReadBound bound) {
  const std::string what = "reading " + path.filename().string();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_file_io(errno_code(), what);
  const OpenFile file(fd);
  struct stat st {};
  // Replaces the caller's value. Without a regular file's size it is 0, and the buffer grows as
  // bytes arrive.
  bound.expected =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Refused unread: a sparse file may say terabytes, and reading up to the
  // bound would only hold room for bytes that are refused.
  if (bound.expected > bound.at_most)
    return fail_file_io(std::make_error_code(std::errc::file_too_large), what);
  return read_bounded<std::string>(
      [&](std::span<std::uint8_t> data) -> Result<std::size_t> {
        for (;;) {
          const ssize_t n = ::read(file.fd(), data.data(), data.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return fail_file_io(errno_code(), what);
        }
      },
      bound, what);
}

}  // namespace zovazizor
