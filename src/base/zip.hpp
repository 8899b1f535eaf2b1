// ZIP archives over libzip: reading from any random-access source and
// extracting into a folder without letting an entry land outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zovazizor::plist {
class ReadBudget;
}

namespace zovazizor::zip {

// Where the archive's bytes come from (a file through an I/O hook, memory).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to data.size() bytes at `offset`; 0 only at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> data) = 0;
};

std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes);
// The bytes of a file, read where asked (the file stays open while the
// source lives).
Result<std::unique_ptr<Source>> file_source(const std::filesystem::path& path);

// How much one extraction may write: an archive that would need more is
// refused (a few kilobytes can unpack to terabytes).
inline constexpr std::size_t kMaxEntries = 200'000;
// No real app nests its files this deep; a deeper tree only costs whoever
// walks or removes it one step (or one descriptor) per level.
inline constexpr std::size_t kMaxDepth = 64;
struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{8} << 30;
  std::size_t max_entries = kMaxEntries;
  // Folders above an entry.
  std::size_t max_depth = kMaxDepth;
  // Folders made, named by an entry or only lying above one: each is a step
  // for whoever walks or removes the tree.
  std::size_t max_folders = kMaxEntries;
};

// What an extraction answers to besides its limits.
struct ExtractControl {
  // The work it is part of was stopped: seen between entries and between
  // the pieces of one, the extraction then ends, failed.
  std::stop_token stop;
  // What the extraction holds in memory while it runs beside the archive's
  // own entries (each entry's path, a view of its name where the two are
  // spelled alike, and the folders made) is charged here; past it the
  // extraction is refused. Absent, it has a budget of its own.
  plist::ReadBudget* budget = nullptr;
};

struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint32_t unix_mode = 0;  // from the external attributes; 0 when not recorded
  std::uint64_t size = 0;
};

class Archive {
 public:
  // Reads the central directory: the last end record's (of the last 16 in
  // the archive's tail) whose records fill it, each directory walked once
  // however many records name it. What reading it holds (libzip's reading of
  // the directory and the entries' list) is reckoned from the directory's
  // own records before libzip reads it, and charged to `budget` for as long
  // as the archive lives (absent, to a budget of its own): an archive past
  // the budget, or with more than `max_entries` entries, is refused before
  // libzip reads its directory. libzip is shown that directory alone and
  // keeps nothing of the entries' local headers: each is checked here
  // against its directory record, and a name given twice is refused. Once
  // `stop` is asked the opening ends, failed, and so does any later reading
  // through libzip. Errors carry libzip's text. The budget must outlive the
  // archive.
  static Result<Archive> open(std::unique_ptr<Source> source, std::size_t max_entries = kMaxEntries,
                              plist::ReadBudget* budget = nullptr, std::stop_token stop = {});

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::vector<Entry>& entries() const;
  // The whole content of entry `index`, its CRC-32 checked. An entry larger
  // than `max`, or whose data runs past its declared size, fails as soon as
  // that shows.
  Result<std::vector<std::uint8_t>> read(std::size_t index, std::uint64_t max = UINT64_MAX) const;

  // Writes every entry below `dir` (an existing folder). Refused, before
  // anything is written: absolute names, ".." components and names that
  // collide. Files and folders are created new (an existing name fails);
  // links are made after every other entry, so nothing is ever written
  // through one, and each link's target must lead, through real folders
  // only, to a file or folder already below `dir` (so never through, or to,
  // another link, never to a folder the link lies in, and never dangling).
  // Entries deeper than the depth limit are refused. Executable bits of recorded modes are
  // kept. More entries than the limit are refused before anything is
  // written; the bytes are counted as they are written and no entry is read
  // past its declared size, so a lying directory cannot get past the limit.
  // Each folder is made (or found a real folder) once, however many entries
  // lie in it.
  Status extract_to(const std::filesystem::path& dir, const ExtractLimits& limits = {},
                    const ExtractControl& control = {}) const;

  struct Impl;

 private:
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the tree under `dir` into a new archive at `out`, each name
// prefixed with `prefix` ("Payload/Name.app/"). Links are stored as links
// (their target as content), files with their permission bits.
Status write_tree(const std::filesystem::path& out, const std::filesystem::path& dir,
                  const std::string& prefix);

}  // namespace zovazizor::zip
