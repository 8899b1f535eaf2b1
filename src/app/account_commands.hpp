// The window's commands that reach the web service: linking this computer to
// the person's Tolvo account (and unlinking it), and installing an app of
// the account or the phone-side Tolvo app.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/program.hpp"

namespace zovazizor::app {

// The longest a link code is waited for.
inline constexpr std::chrono::seconds kClaimBound{600};

// The poll interval a connect reply asks for: 1 to 10 seconds, 2 without.
std::chrono::milliseconds claim_interval(std::optional<std::uint64_t> poll_ms);

// Asks the web service for a link code, opens its page with the code and
// starts the claim task; null, or the sentence to show.
CommandTask connect_tolvo(Program& program, StatePtr state);

// Polls the claim of `secret` until the person confirms it, the wait is no
// longer that of press `attempt` (cancelled, or a newer Connect), or the
// bound runs out (state's clock). Stores the link on success, unless the
// attempt stopped being current first; never fails.
asio::awaitable<void> claim_connect(Program& program, StatePtr state, std::uint64_t attempt,
                                    std::string secret, std::chrono::milliseconds interval);

// Revokes the device token at the service (outcome ignored) and forgets the
// link here; always null.
CommandTask unlink_tolvo(Program& program, StatePtr state);

// Starts the background install of an app of the account: null once it is
// under way (also when the very same request already is), or why not.
CommandTask install_app(Program& program, StatePtr state, std::string app_id, std::string app_name,
                        std::string bundle_id, std::optional<std::string> udid);

// Installs the phone-side Tolvo app on the first trusted phone (or the one
// named); the new job's id, or why not.
CommandTask install_tolvo_app(Program& program, StatePtr state, std::optional<std::string> udid);

// Opens an address with the shell's link opener without holding a runtime
// thread while the main thread does it.
asio::awaitable<Status> open_in_browser(platform::WindowShell& shell, std::string uri);

}  // namespace zovazizor::app
