#include "devices/mux_supervisor.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/log.hpp"

namespace zovazizor::devices {
namespace fs = std::filesystem;

namespace {

auto mux_supervisor_log() {
  return log::module("mux-supervisor");
}

constexpr const char* kNamedEvent = "Global\\com.apple.MobileDeviceProcess.QueryMuxReady";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string mux_problem_sentence(std::string_view failure) {
  // No Windows runtime file can be missing here: a sidecar that cannot load
  // a library of its own stops like any other (the loader's exit code 127).
  const std::string text = lower(failure);
  // The start attempt writes "... is missing next to Zovazedez": the table
  // matches that text, so that a missing sidecar gets its own sentence.
  if (text.find("is missing next to zovazedez") != std::string::npos)
    return "Part of Tolvo Zovazedez is missing, so install it again.";
  if (text.find(" port") != std::string::npos)
    return "Another program is using the ports Zovazedez talks to iPhones on, so restart this "
           "computer and try again.";
  return "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or "
         "restart Zovazedez.";
}

std::optional<std::string> MuxSupervisorState::sentence() const {
  std::lock_guard lock(mutex_);
  return sentence_;
}

void MuxSupervisorState::set_problem(const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex_);
  if (failure)
    sentence_ = mux_problem_sentence(*failure);
  else
    sentence_.reset();
}

MuxSupervisor::MuxSupervisor(fs::path data_folder, bool builtin_enabled, SupervisorPieces pieces,
                             MuxSupervisorState& state)
    : data_folder_(std::move(data_folder)),
      builtin_enabled_(builtin_enabled),
      pieces_(std::move(pieces)),
      state_(state) {}

void MuxSupervisor::stop_sidecar() {
  if (!sidecar_) return;
  sidecar_->stop();
  mux_supervisor_log()->info("netmuxd stopped");
  sidecar_.reset();
  state_.set_problem(std::nullopt);
}

void MuxSupervisor::run_pass() {
  const bool alive = pieces_.probe_system_mux();
  const MuxRoute route = pieces_.current_route();
  // The system multiplexer keeps the route through one missed probe.
  const bool apple_ok = alive || (route.kind == MuxRoute::Kind::Apple && misses_ == 0);
  misses_ = alive ? 0 : misses_ + 1;

  // No sidecar is shipped: without one beside the program there is nothing
  // to start, and nothing to warn about on every pass.
  bool builtin = builtin_enabled_;
  if (builtin && !sidecar_) {
    auto folder = pieces_.executable_folder();
    std::error_code ec;
    if (folder && !fs::exists(*folder / kSidecarName, ec)) {
      builtin = false;
      if (!missing_logged_) {
        mux_supervisor_log()->info(
            "no netmuxd beside the program: iPhones are reached through the system multiplexer "
            "only");
        missing_logged_ = true;
      }
    }
  }

  if (!builtin || apple_ok) {
    stop_sidecar();
    // With nothing of our own to run, the system multiplexer that the cable
    // starts is the route, phone or not.
    const bool waiting =
        !apple_ok && pieces_.system_mux_waiting_for_cable && pieces_.system_mux_waiting_for_cable();
    // A failed start's sentence no longer holds once the system multiplexer
    // is the route again, whether or not a sidecar was running.
    if (apple_ok || waiting) state_.set_problem(std::nullopt);
    pieces_.set_route(
        MuxRoute{apple_ok || waiting ? MuxRoute::Kind::Apple : MuxRoute::Kind::Unavailable});
    return;
  }

  if (!state_.event_held() && pieces_.hold_named_event) {
    if (auto held = pieces_.hold_named_event(); held) {
      state_.hold_event();
      mux_supervisor_log()->info("holding {}", kNamedEvent);
    } else if (!event_warned_) {
      mux_supervisor_log()->warn("could not create the iPhone driver's event: {}",
                                 held.error().one_line());
      event_warned_ = true;
    }
  }

  if (sidecar_) {
    auto ended = sidecar_->exit_text();
    if (!ended) {
      pieces_.set_route(MuxRoute{MuxRoute::Kind::BuiltIn, sidecar_port_});
      return;
    }
    mux_supervisor_log()->warn("{}", *ended);
    state_.set_problem(*ended);
    sidecar_.reset();
  }

  const auto now = pieces_.clock->steady_now();
  if (last_start_ && now - *last_start_ < kSidecarRestartGap) {
    pieces_.set_route(MuxRoute{MuxRoute::Kind::Unavailable});
    return;
  }
  last_start_ = now;
  auto started = start_attempt();
  if (!started) {
    const std::string text = started.error().one_line();
    mux_supervisor_log()->warn("{}", text);
    state_.set_problem(text);
    pieces_.set_route(MuxRoute{MuxRoute::Kind::Unavailable});
    return;
  }
  sidecar_ = std::move(started->first);
  sidecar_port_ = started->second;
  state_.set_problem(std::nullopt);
  pieces_.set_route(MuxRoute{MuxRoute::Kind::BuiltIn, sidecar_port_});
}

Result<std::pair<std::unique_ptr<Sidecar>, std::uint16_t>> MuxSupervisor::start_attempt() {
  auto folder = pieces_.executable_folder();
  if (!folder) return fail_msg("cannot find Zovazedez's folder: " + folder.error().one_line());
  const fs::path program = *folder / kSidecarName;
  std::error_code ec;
  if (!fs::exists(program, ec))
    return fail_msg(std::string(kSidecarName) + " is missing next to Zovazedez");

  std::optional<std::uint16_t> port;
  for (std::uint32_t p = pieces_.first_port; p <= pieces_.last_port && !port; ++p)
    if (pieces_.port_free(static_cast<std::uint16_t>(p))) port = static_cast<std::uint16_t>(p);
  if (!port) return fail_msg("Every private port for the iPhone connection is taken");

  // The lockdown folder holds the sidecar's pair records, private keys
  // included: owner-only, whatever the umask.
  const fs::path lockdown = data_folder_ / "lockdown";
  fs::create_directories(lockdown, ec);
  fs::permissions(lockdown, fs::perms::owner_all, ec);
  fs::create_directories(data_folder_ / "logs", ec);

  SidecarLaunch launch{
      .program = program,
      .args = {"--host", "127.0.0.1", "--port", std::to_string(*port), "--disable-mdns",
               "--plist-storage", lockdown.string()},
      .environment = {{"RUST_LOG", "warn"}},
      .log_file = data_folder_ / "logs" / "netmuxd.log",
  };
  auto child = pieces_.launch(launch);
  if (!child) return fail_msg("netmuxd did not start: " + child.error().one_line());
  mux_supervisor_log()->info("netmuxd started on 127.0.0.1:{}", *port);

  const auto deadline = pieces_.clock->steady_now() + kSidecarPortWait;
  while (pieces_.clock->steady_now() < deadline) {
    if (pieces_.probe_port(*port)) break;
    if (auto ended = (*child)->exit_text()) return fail_msg(*ended);
    pieces_.sleep(kSidecarPortPoll);
  }
  // A sidecar that has not opened its port in time is kept all the same: a
  // later pass notices when it ends.
  return std::pair{std::move(*child), *port};
}

MuxSupervisorState& mux_supervisor_state() {
  static MuxSupervisorState state;
  return state;
}

}  // namespace zovazizor::devices
