#include "app/invoke.hpp"

#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::app {

namespace {

auto logger() {
  return log::module("app");
}

// What the window reads until the full snapshot takes over.
json::Json get_state(Program& program) {
  json::Json out = json::Json::object();
  auto state = program.state();
  if (state) {
    const auto sign_in = state::sign_in_status(*state);
    const auto support = state->support_install.get();
    out["signIn"] = {{"state", sign_in.state}};
    out["supportInstall"] = {{"message", support.message}, {"state", support.state}};
  }
  out["version"] = state::kVersion;
  return out;
}

// Notes once per command that the page reached the program and got its
// answer, which is what tells a blank window from a broken bridge.
void note_first_answer(const std::string& command) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  if (seen.insert(command).second) {
    logger()->info("the window's first {} call was answered", command);
  }
}

}  // namespace

void invoke_handler(Program& program, const std::string& command, const std::string& args_json,
                    platform::ReplyFn reply) {
  if (!json::parse_strict(args_json)) {
    reply({false, "Zovazedez could not read that request from its window."});
    return;
  }
  if (command == "get_state") {
    auto text = json::dump_compact(get_state(program));
    if (!text) {
      reply({false, "Zovazedez could not read its own state, so try again."});
      return;
    }
    note_first_answer(command);
    reply({true, std::move(*text)});
    return;
  }
  reply({false, "Zovazedez does not know that window command."});
}

}  // namespace zovazizor::app
