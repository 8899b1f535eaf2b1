#include "state/json_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/errors.hpp"
#include "base/log.hpp"

namespace zovazizor::state {

namespace fs = std::filesystem;

namespace json_files {

// What the program knows of one record file. Writers of one file share its
// temporary name, so their saves take turns; a load takes its turn too, so
// that what it notes is about the file no save has replaced meanwhile.
struct FileSlot {
  std::mutex turn;
  // Why a load could not use the file. Only the save that moves the file
  // aside clears it: a later load that reads the file well (a transient
  // error gone, a file given back) must not let a save built from the
  // defaults the failed load gave replace what the file holds.
  std::optional<std::string> unusable;
};

FileSlot& slot_for(const fs::path& target) {
  static std::mutex registry;
  // A few files per data folder, for the whole run; never destroyed, since a
  // save may still run on another thread while the process ends.
  static auto* slots = new std::map<fs::path, std::unique_ptr<FileSlot>>();
  std::lock_guard lock(registry);
  auto& slot = (*slots)[target.lexically_normal()];
  if (!slot) slot = std::make_unique<FileSlot>();
  return *slot;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves an unusable file out of the way of a save, to a name of its own.
Status keep_aside(const fs::path& target, const std::string& why) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return {};
  const std::string base = target.filename().string() + ".unreadable-" + utc_stamp();
  fs::path kept;
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      kept = std::move(candidate);
      break;
    }
  }
  const std::string what = "keeping the unreadable " + target.filename().string() + " aside";
  if (kept.empty()) return fail_file_io(std::make_error_code(std::errc::file_exists), what);
  fs::rename(target, kept, ec);
  if (ec) return fail_file_io(ec, what);
  sync_folder(target.parent_path());
  log::module("state")->warn("{} could not be read ({}); it is kept as {}",
                             target.filename().string(), why, kept.string());
  return {};
}

}  // namespace json_files

SaveFaults& record_save_faults() {
  static SaveFaults faults;
  return faults;
}

Status save_data_file(const fs::path& data_dir, const char* name, std::string_view bytes) {
  const fs::path target = data_dir / name;
  auto& slot = json_files::slot_for(target);
  std::lock_guard turn(slot.turn);
  if (slot.unusable) {
    ZV_TRY(json_files::keep_aside(target, *slot.unusable));
    slot.unusable.reset();
  }
  return save_file_atomically(target, json_tmp_path(target), bytes, record_save_faults());
}

Status save_record(const fs::path& data_dir, const char* name, const json::Json& value) {
  auto bytes = ZV_TRY(json::dump_pretty(value));
  return save_data_file(data_dir, name, bytes);
}

namespace detail {

void load_record_json(const fs::path& data_dir, const char* name,
                      const std::function<Status(const json::Json&)>& use) {
  const fs::path target = data_dir / name;
  auto& slot = json_files::slot_for(target);
  std::lock_guard turn(slot.turn);
  auto bytes = read_file_if_present(target);
  if (!bytes) {
    slot.unusable = bytes.error().one_line();
    return;
  }
  if (!*bytes) return;
  auto parsed = json::parse_strict(**bytes);
  if (!parsed) {
    slot.unusable = parsed.error().one_line();
    return;
  }
  if (auto used = use(*parsed); !used) slot.unusable = used.error().one_line();
}

}  // namespace detail

}  // namespace zovazizor::state
