// Readings that hold no more than they may: a source that holds more than
// its bound is refused once one byte past the bound has been read, however
// much more it holds (a file that grew after its size was taken, a pipe, a
// device with no end), and the bytes take the room they need and no more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zovazizor {

// Where a reading's bytes come from: up to data.size() of them into `data`,
// answering how many; 0 at the end.
using ReadStep = std::function<Result<std::size_t>(std::span<std::uint8_t> data)>;

struct ReadBound {
  // The bytes the reading may keep. One more read is refused with an
  // IoError of file_too_large.
  std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max();
  // The size the source was seen to have, held from the start (never more
  // than at_most): bytes grown run by run may hold twice what they are.
  std::uint64_t expected = 0;
  // Asked for each run of bytes read before it is kept (the probing byte
  // past the bound too); its error ends the reading.
  std::function<Status(std::size_t bytes)> pay;
};

// Reads `step` to its end within `bound`; `what` names the reading in the
// error of a source over the bound. Bytes is std::string or
// std::vector<std::uint8_t>.
template <class Bytes>
Result<Bytes> read_bounded(const ReadStep& step, const ReadBound& bound, std::string_view what);

// The file at `path` read within `bound`, whose expected size is the open
// file's own when it is a regular file (bound.expected is not used); a
// regular file already past the bound is refused before any byte is read.
// A missing file is an IoError of no_such_file_or_directory.
Result<std::string> read_file_within(const std::filesystem::path& path, ReadBound bound);

}  // namespace zovazizor
