/*
 * Runs MuxSupervisor pass by pass against a scripted World, with no real process, port or waiting.
 * A test sets World's fields, hands pieces() to the supervisor and reads back the routes, launches
 * and stops its callbacks recorded, along with the sentence and event flag in MuxSupervisorState
 * and the captured log lines. Time is a ManualClock, moved by the test or by the supervisor's own
 * sleep callback, so waits of seconds finish at once. Fields such as system_mux and ends are read
 * when a callback runs, so a change between two passes takes effect on the next one.
 */
#include "devices/mux_supervisor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "fakes/temp_dir.hpp"

namespace zovazizor::devices::mux_supervisor_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = MuxRoute::Kind;

// The world one pass sees, scripted.
struct World {
  ManualClock clock;
  zovazizor::testing::TempDir dir;
  fs::path exe_folder = dir / "bin";
  fs::path data = dir / "data";
  bool system_mux = false;
  bool waiting_for_cable = false;  // installed, its socket gone with the cable
  MuxRoute route;
  std::vector<MuxRoute> routes;  // every route set, in order
  std::vector<std::uint16_t> taken_ports;
  std::vector<SidecarLaunch> launches;
  // What the next sidecars do: open their port after this long (none: never),
  // and end with this text after that long.
  std::optional<Clock::Duration> opens_after = 200ms;
  std::optional<std::pair<Clock::Duration, std::string>> ends;
  int stops = 0;
  // Whether it holds a value is decided when pieces() runs, so a test has to set it before
  // building the supervisor; the status itself is read at call time.
  std::optional<Status> named_event;  // none: the facility does not exist

  // Plays the child process without starting one. Whether it has ended is worked out from World's
  // clock and `ends` at each question, so a test can set `ends` while the sidecar already runs and
  // end it after the fact.
  struct FakeSidecar final : Sidecar {
    World& world;
    Clock::SteadyTime started;
    bool stopped = false;
    FakeSidecar(World& w) : world(w), started(w.clock.steady_now()) {}
    std::optional<std::string> exit_text() override {
      if (stopped) return "netmuxd stopped (exit code 0x00000089)";
      if (world.ends && world.clock.steady_now() - started >= world.ends->first)
        return world.ends->second;
      return std::nullopt;
    }
    void stop() override {
      stopped = true;
      ++world.stops;
    }
  };
  // Not an owner: the unique_ptr returned by launch is. It points at a live object only while that
  // owner keeps the sidecar, and the next launch overwrites it.
  FakeSidecar* last = nullptr;

  World() {
    fs::create_directories(exe_folder);
    // The supervisor looks for this file beside the program; launch is faked, so its content is
    // never run, and tests remove it to act out a missing sidecar.
    std::ofstream(exe_folder / "netmuxd") << "#!/bin/sh\n";
  }

  // The lambdas capture `this`, so the World has to stay in place and outlive the supervisor; the
  // tests declare it first, which destroys it last. set_route writes the same field current_route
  // reads, which lets one pass see the route the pass before it chose.
  SupervisorPieces pieces() {
    return SupervisorPieces{
        .clock = &clock,
        .probe_system_mux = [this] { return system_mux; },
        .probe_port =
            [this](std::uint16_t) {
              // The port number is ignored: the port counts as open once `opens_after` has gone by
              // since the newest launch. With 200 ms and a launch at t, probes before t + 200 ms
              // fail and those from then on succeed.
              return last && opens_after && clock.steady_now() - last->started >= *opens_after;
            },
        .system_mux_waiting_for_cable = [this] { return waiting_for_cable; },
        .current_route = [this] { return route; },
        .set_route =
            [this](MuxRoute r) {
              route = r;
              routes.push_back(r);
            },
        .executable_folder = [this]() -> Result<fs::path> { return exe_folder; },
        .port_free =
            [this](std::uint16_t p) {
              return std::find(taken_ports.begin(), taken_ports.end(), p) == taken_ports.end();
            },
        .launch = [this](const SidecarLaunch& l) -> Result<std::unique_ptr<Sidecar>> {
          launches.push_back(l);
          auto s = std::make_unique<FakeSidecar>(*this);
          last = s.get();
          return std::unique_ptr<Sidecar>(std::move(s));
        },
        // Linux has no such facility: no piece, a quiet skip.
        .hold_named_event = named_event ? std::function<Status()>([this] { return *named_event; })
                                        : std::function<Status()>(),
        .sleep = [this](Clock::Duration d) { clock.advance(d); },
    };
  }
};

// Each pass followed by the supervisor's pause.
void passes(MuxSupervisor& s, World& w, int n) {
  for (int i = 0; i < n; ++i) {
    s.run_pass();
    // The pause follows the last pass too, so a run_pass() right after passes() starts one full
    // pause later.
    w.clock.advance(kSupervisorPause);
  }
}

TEST(MuxSupervisor, TheSystemMultiplexerIsPreferredFromTheFirstPass) {
  World w;
  w.system_mux = true;
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  passes(s, w, 3);
  EXPECT_TRUE(w.launches.empty());
  EXPECT_FALSE(state.event_held());
  EXPECT_EQ(w.route, MuxRoute{Kind::Apple});
}

TEST(MuxSupervisor, OneMissedProbeKeepsTheRouteTheSecondStartsTheSidecar) {
  World w;
  w.system_mux = true;
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  passes(s, w, 1);
  w.system_mux = false;
  // First miss: the route is still Apple and nothing was launched, so a single failed probe does
  // not switch routes.
  passes(s, w, 1);
  EXPECT_EQ(w.route, MuxRoute{Kind::Apple});
  EXPECT_TRUE(w.launches.empty());
  s.run_pass();
  ASSERT_EQ(w.launches.size(), 1u);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, kSidecarFirstPort}));
  // Back again: the sidecar is stopped and the sentence cleared.
  w.system_mux = true;
  passes(s, w, 1);
  EXPECT_EQ(w.stops, 1);
  EXPECT_EQ(w.route, MuxRoute{Kind::Apple});
  EXPECT_FALSE(state.sentence());
}

TEST(MuxSupervisor, TheSystemMultiplexerComingBackClearsAFailedStartsSentence) {
  World w;
  // It ends 50 ms after launch, before the 200 ms at which its port would open, so the start
  // fails.
  w.ends = std::pair{Clock::Duration(50ms), std::string("netmuxd stopped (exit code 0x00000001)")};
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  passes(s, w, 1);
  ASSERT_TRUE(state.sentence());
  ASSERT_EQ(w.route, MuxRoute{Kind::Unavailable});
  // No sidecar runs now; the system multiplexer answers on the next pass.
  w.system_mux = true;
  passes(s, w, 1);
  EXPECT_EQ(w.route, MuxRoute{Kind::Apple});
  EXPECT_FALSE(state.sentence());
}

TEST(MuxSupervisor, StartsTheSidecarWithItsCommandLine) {
  World w;
  // The search skips the two taken ports and settles on 27117, and that one number has to show up
  // in both the command line and the route.
  w.taken_ports = {27115, 27116};
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  s.run_pass();
  ASSERT_EQ(w.launches.size(), 1u);
  const SidecarLaunch& l = w.launches[0];
  EXPECT_EQ(l.program, w.exe_folder / "netmuxd");
  EXPECT_EQ(l.args,
            (std::vector<std::string>{"--host", "127.0.0.1", "--port", "27117", "--disable-mdns",
                                      "--plist-storage", (w.data / "lockdown").string()}));
  EXPECT_EQ(l.environment,
            (std::vector<std::pair<std::string, std::string>>{{"RUST_LOG", "warn"}}));
  EXPECT_EQ(l.log_file, w.data / "logs" / "netmuxd.log");
  // The sidecar's pair records hold private keys.
  EXPECT_EQ(fs::status(w.data / "lockdown").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(w.data / "logs"));
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, 27117}));
}

TEST(MuxSupervisor, FailuresBecomeTheSentenceAndRestartsWaitTenSeconds) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> taken;
    std::optional<std::pair<Clock::Duration, std::string>> ends;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"every port taken",
       {27115, 27116, 27117, 27118, 27119, 27120, 27121, 27122, 27123, 27124},
       std::nullopt,
       "Another program is using the ports Zovazedez talks to iPhones on, so restart this "
       "computer and try again."},
      {"ends before its port opens",
       {},
       std::pair{Clock::Duration(50ms), std::string("netmuxd stopped (exit code 0x00000001)")},
       "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or "
       "restart Zovazedez."},
  };
  for (const auto& c : cases) {
    World w;
    w.taken_ports = c.taken;
    w.ends = c.ends;
    log::Capture logs;
    MuxSupervisorState state;
    MuxSupervisor s(w.data, true, w.pieces(), state);
    s.run_pass();
    EXPECT_EQ(state.sentence(), c.sentence) << c.name;
    EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable}) << c.name;
    const auto attempts = w.launches.size();
    // Three more passes within 10 s of the attempt: none tries again.
    w.clock.advance(kSupervisorPause);
    // With P for the pause, these passes run about P, 2P and 3P after the attempt and the
    // run_pass() below at about 4P. The test therefore needs the 10 s to fall between 3P and 4P; a
    // change to kSupervisorPause can break it.
    passes(s, w, 3);
    EXPECT_EQ(w.launches.size(), attempts) << c.name;
    EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable}) << c.name;
    s.run_pass();
    // The second attempt launches again only if a port is free. With all ten taken, the count
    // stays at 0 and the retry shows only in the warnings.
    EXPECT_EQ(w.launches.size(), attempts + (c.taken.empty() ? 1 : 0)) << c.name;
    int warnings = 0;
    for (const auto& line : logs.lines())
      if (line.find(" WARN mux-supervisor: ") != std::string::npos) ++warnings;
    // One warning for each attempt, the first and the retry; the passes held back in between log
    // none.
    EXPECT_EQ(warnings, 2) << c.name;
  }
}

TEST(MuxSupervisor, AnEndedSidecarIsReplacedNoSoonerThanTenSecondsAfterItsStart) {
  World w;
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  s.run_pass();
  ASSERT_EQ(w.launches.size(), 1u);
  w.ends = std::pair{Clock::Duration(1s), std::string("netmuxd stopped (exit code 0x00000001)")};
  w.clock.advance(3s);
  s.run_pass();  // 3 s after the start: it has ended, but the restart waits
  EXPECT_EQ(w.launches.size(), 1u);
  EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable});
  EXPECT_TRUE(state.sentence());
  w.ends.reset();
  // 3 s and 7 s add up to 10 s since the launch, and the port wait adds a little more, so the
  // restart is now due.
  w.clock.advance(7s);
  s.run_pass();
  EXPECT_EQ(w.launches.size(), 2u);
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, kSidecarFirstPort}));
  EXPECT_FALSE(state.sentence());
}

TEST(MuxSupervisor, ASidecarThatNeverOpensItsPortIsKept) {
  World w;
  w.opens_after.reset();
  MuxSupervisorState state;
  // Left from an earlier failure, so the check below shows that a launched sidecar clears it even
  // though its port never answered.
  state.set_problem("old failure");
  MuxSupervisor s(w.data, true, w.pieces(), state);
  const auto before = w.clock.steady_now();
  s.run_pass();
  // Only the sleep callback moves the clock during the pass, so the supervisor's steps have to add
  // up to exactly kSidecarPortWait, with no overshoot.
  EXPECT_EQ(w.clock.steady_now() - before, kSidecarPortWait);
  EXPECT_EQ(w.route, (MuxRoute{Kind::BuiltIn, kSidecarFirstPort}));
  EXPECT_FALSE(state.sentence());
  EXPECT_EQ(w.stops, 0);
}

TEST(MuxSupervisor, WithoutTheBuiltInMultiplexerNothingStarts) {
  World w;
  MuxSupervisorState state;
  MuxSupervisor off(w.data, false, w.pieces(), state);
  passes(off, w, 5);
  EXPECT_TRUE(w.launches.empty());
  for (const auto& r : w.routes) EXPECT_EQ(r, MuxRoute{Kind::Unavailable});
}

// No sidecar is shipped: without one beside the program the supervisor stays
// on the system multiplexer quietly, with one line at info level.
TEST(MuxSupervisor, NoSidecarBesideTheProgramIsAQuietSkip) {
  World w;
  fs::remove(w.exe_folder / "netmuxd");
  log::Capture logs;
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  passes(s, w, 5);
  EXPECT_TRUE(w.launches.empty());
  EXPECT_FALSE(state.sentence());
  EXPECT_EQ(w.route, MuxRoute{Kind::Unavailable});
  std::vector<std::string> lines;
  // The text is cut from " INFO" on, which drops the part of the line before the level. A line at
  // another level has no such text, and substr throws on npos, which fails the test too.
  for (const auto& line : logs.lines())
    if (line.find("mux-supervisor: ") != std::string::npos)
      lines.push_back(line.substr(line.find(" INFO")));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " INFO mux-supervisor: no netmuxd beside the program: iPhones are reached "
                       "through the system multiplexer only"}));
}

// The system multiplexer runs only while a phone is on the cable. Installed,
// with nothing of our own to run, it stays the route while its socket is
// gone; a socket that is there and refuses (or nothing installed) is no route.
// With a sidecar beside the program, the sidecar serves meanwhile.
TEST(MuxSupervisor, TheSystemMultiplexerWaitingForTheCableKeepsItsRoute) {
  struct Row {
    std::string what;
    bool sidecar_beside;
    bool waiting;
    MuxRoute route;
    std::size_t launches;
  };
  const Row rows[] = {
      {"installed, no phone, nothing beside", false, true, {Kind::Apple}, 0},
      {"refusing or not installed, nothing beside", false, false, {Kind::Unavailable}, 0},
      {"installed, no phone, a sidecar beside", true, true, {Kind::BuiltIn, kSidecarFirstPort}, 1},
  };
  for (const auto& row : rows) {
    World w;
    if (!row.sidecar_beside) fs::remove(w.exe_folder / "netmuxd");
    w.waiting_for_cable = row.waiting;
    MuxSupervisorState state;
    MuxSupervisor s(w.data, true, w.pieces(), state);
    // Three passes are more than the one missed probe that is forgiven, so the final route comes
    // from `waiting` and the sidecar file, not from that grace.
    passes(s, w, 3);
    EXPECT_EQ(w.route, row.route) << row.what;
    EXPECT_EQ(w.launches.size(), row.launches) << row.what;
    EXPECT_FALSE(state.sentence()) << row.what;
  }
  // The phone plugged in: the socket answers, and the route stays through
  // the unplug that follows.
  World w;
  fs::remove(w.exe_folder / "netmuxd");
  w.waiting_for_cable = true;
  MuxSupervisorState state;
  MuxSupervisor s(w.data, true, w.pieces(), state);
  passes(s, w, 1);
  w.waiting_for_cable = false;
  w.system_mux = true;
  passes(s, w, 2);
  w.system_mux = false;
  w.waiting_for_cable = true;
  // Past the one forgiven miss again, so it is waiting_for_cable that keeps Apple. The loop checks
  // the whole history, since a brief switch to Unavailable would be gone from the final route.
  passes(s, w, 3);
  for (const auto& r : w.routes) EXPECT_EQ(r, MuxRoute{Kind::Apple});
}

TEST(MuxSupervisor, TheNamedEventIsHeldOnceAndItsFailureWarnedOnce) {
  for (const bool available : {true, false}) {
    World w;
    if (available)
      w.named_event = Status{};
    else
      w.named_event = Status(fail_msg("access denied"));
    log::Capture logs;
    MuxSupervisorState state;
    MuxSupervisor s(w.data, true, w.pieces(), state);
    passes(s, w, 3);
    EXPECT_EQ(state.event_held(), available);
    int held = 0, warned = 0;
    for (const auto& line : logs.lines()) {
      if (line.find("holding Global\\com.apple.MobileDeviceProcess.QueryMuxReady") !=
          std::string::npos)
        ++held;
      if (line.find("could not create the iPhone driver's event: access denied") !=
          std::string::npos)
        ++warned;
    }
    EXPECT_EQ(held, available ? 1 : 0);
    EXPECT_EQ(warned, available ? 0 : 1);
  }
}

TEST(MuxSupervisor, SentenceTable) {
  // Pairs a raw failure text with what the user reads. A missing program and taken ports have
  // sentences of their own; an end with either exit code here, 1 or 127 (0x7F), gets the general
  // one.
  struct Case {
    const char* failure;
    const char* sentence;
  };
  const Case cases[] = {
      // No Windows file is ever named: a sidecar that misses a library ends
      // with the loader's 127, and even a text naming the Windows runtime
      // gets the plain sentence.
      {"netmuxd stopped (exit code 0x0000007F)",
       "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or restart "
       "Zovazedez."},
      {"netmuxd cannot run: a Windows runtime file it needs (VCRUNTIME140.dll) is missing",
       "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or restart "
       "Zovazedez."},
      {"netmuxd is missing next to Zovazedez",
       "Part of Tolvo Zovazedez is missing, so install it again."},
      {"Every private port for the iPhone connection is taken",
       "Another program is using the ports Zovazedez talks to iPhones on, so restart this computer "
       "and try again."},
      {"netmuxd stopped (exit code 0x00000001)",
       "Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, or restart "
       "Zovazedez."},
  };
  for (const auto& c : cases) EXPECT_EQ(mux_problem_sentence(c.failure), c.sentence) << c.failure;
}

}  // namespace
}  // namespace zovazizor::devices::mux_supervisor_tests
