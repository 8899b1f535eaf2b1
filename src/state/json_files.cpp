#include "state/json_files.hpp"

namespace zovazizor::state {

SaveFaults& record_save_faults() {
  static SaveFaults faults;
  return faults;
}

Status save_record(const std::filesystem::path& data_dir, const char* name,
                   const json::Json& value) {
  auto bytes = ZV_TRY(json::dump_pretty(value));
  const auto target = data_dir / name;
  return save_file_atomically(target, json_tmp_path(target), bytes, record_save_faults());
}

}  // namespace zovazizor::state
