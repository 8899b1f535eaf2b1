#include "state/json_files.hpp"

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
    ZV_TRY(keep_file_aside(target, *slot.unusable));
    slot.unusable.reset();
  }
  return save_file_atomically(target, bytes, record_save_faults());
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
