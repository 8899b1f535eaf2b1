// Child processes started without a shell, with their output read through a
// pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zovazizor::platform {

// Looks `name` up in the folders of PATH, as a shell would, except that an
// empty or relative PATH entry (which would mean the current folder) is
// skipped: a program dropped into whatever folder we were started from is
// never run. A name with a "/" is not looked up. None when not found.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

struct SpawnOptions {
  // Own process group, and SIGKILL when this program dies, so the child can
  // never outlive us. Off: the child is on its own and may outlive us.
  bool die_with_parent = false;
  // For a child that may be left to run on without us (let_run_on): a
  // session of its own, so that a terminal's Ctrl-C or hang-up meant for
  // this program does not reach it, and SIGPIPE ignored, so that a write
  // after its output's reader went (at our quit, or our end) fails instead
  // of ending it.
  bool runs_on_alone = false;
  // A pipe for standard output; otherwise it goes to the null device.
  bool capture_stdout = true;
  // Standard error goes to this file, created or emptied at the start; when
  // it cannot be opened, or when none is named, to the null device.
  std::optional<std::filesystem::path> stderr_file;
  // Set in the child's environment on top of this program's own (a name
  // given here replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// A started child. Standard input is an empty pipe; standard error is the
// null device unless SpawnOptions names a file. The destructor closes the
// pipe and reaps the child if it has ended; it does not kill it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reads up to buffer.size() bytes of the child's output; 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);
  // The same, but a stop requested while it waits ends the wait with an
  // operation_canceled IoError; the child is left as it is.
  Result<std::size_t> read(std::span<char> buffer, std::stop_token stop);
  void close_output();
  // Hands the read end of the output pipe (-1 when not captured) to the
  // caller, who closes it; for readers that wait without blocking a thread.
  int release_output() { return std::exchange(out_fd_, -1); }
  // Waits for the child to end; its exit code, none when a signal ended it.
  Result<std::optional<int>> wait();
  // Looks without blocking: none while the child runs; once it has ended,
  // its status as a shell reports it (the exit code, or 128 + N after
  // signal N). Asking again after the end gives the same status.
  Result<std::optional<int>> try_wait();
  // Leaves the child to end by itself, for a child started runs_on_alone:
  // the output pipe is closed, and a thread that does nothing else reaps the
  // child once it has ended (when no thread can be had, the system reaps it
  // after this program's end). Nothing more can be asked of this object.
  void let_run_on();
  // Sends `signal` to the child's whole process group when it has one of its
  // own (die_with_parent, runs_on_alone), else to the child alone. Nothing
  // is sent once the child was reaped: its process id may belong to another
  // process by then.
  Status kill_group(int signal);

 private:
  friend Result<ChildProcess> spawn_process(const std::filesystem::path&,
                                            const std::vector<std::string>&, const SpawnOptions&);
  ChildProcess(pid_t pid, int out_fd, bool own_group)
      : pid_(pid), out_fd_(out_fd), own_group_(own_group) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  std::optional<int> ended_;  // the shell-style status, once reaped by try_wait
};

// Starts `program` (a full path) with `args` (argv[1..]) and the current
// environment plus options.extra_env.
Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

}  // namespace zovazizor::platform
