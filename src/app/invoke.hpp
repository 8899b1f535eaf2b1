// The page's calls into the program: one dispatcher over the window's
// commands, each with its arguments typed before its body runs.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "app/program.hpp"
#include "platform/window_shell.hpp"

namespace zovazizor::app {

// The shell's own refusals.
inline constexpr std::string_view kUnknownCommand = "Zovazedez does not know that window command.";
inline constexpr std::string_view kBadArguments =
    "Zovazedez could not read that request from its window.";
inline constexpr std::string_view kNotAvailable = "This window command is not available.";

// A command refused with the sentence the window shows.
inline std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// The window's commands, in the order of the window's command table.
inline constexpr std::array<std::string_view, 25> kWindowCommands = {
    "get_state",
    "sign_in",
    "submit_code",
    "send_code_to_devices",
    "send_code_by_sms",
    "cancel_sign_in",
    "stop_retrying_sign_in",
    "sign_out",
    "connect_tolvo",
    "cancel_connect",
    "unlink_tolvo",
    "pair_device",
    "install_app",
    "reinstall",
    "forget_install",
    "install_tolvo_app",
    "install_iphone_support",
    "list_certificates",
    "revoke_certificate",
    "set_auto_update",
    "set_start_with_computer",
    "set_status_line",
    "hide_window",
    "open_link",
    "third_party_licenses",
};

// Handles one call of the page. False when `command` is none of the window's
// commands (nothing is replied: the shell refuses it with its own error).
// Otherwise exactly one reply follows: an inline command replies before this
// returns; a task command replies later from the runtime, and reads its
// arguments there.
bool invoke_handler(Program& program, const std::string& command, const std::string& args_json,
                    platform::ReplyFn reply);

// The addresses `open_link` opens, compared as whole texts.
const std::array<std::string, 4>& link_allow_list();

// The licence of what the program ships that is not its own (the window's
// font), as `third_party_licenses` answers it; empty when the font was not
// built in.
std::string_view shipped_licence_text();

}  // namespace zovazizor::app
