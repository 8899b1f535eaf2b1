// The heap as the program sets it up (base/heap.hpp), with the C library's own
// allocator: this program is built without the sanitizers, whose allocator
// would stand in for the one measured.
//
// Each case runs in a child process of its own (arenas are made once per
// process and never go away): a pool of threads, all alive from the start,
// does one step of work after another on a different thread each time, as
// the install's steps move between the pool's threads. A step allocates
// many small blocks and keeps one in 64, as a step keeps its lists.
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap.hpp"

namespace {

using zovazizor::heap::resident;

constexpr std::size_t kBlocks = 160'000;
constexpr std::size_t kBlockBytes = 232;
constexpr std::size_t kStepBytes = kBlocks * (kBlockBytes + 8);
constexpr int kSteps = 4;

struct Reading {
  long long grown = 0;       // resident growth once every step ended
  long long given_back = 0;  // what the work's end and give_back() took off it
  bool ok = false;
};

// The steps, in a forked child; with `program_heap`, set up as the program
// sets up its heap.
Reading run_steps(bool program_heap) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    if (program_heap) zovazizor::heap::share_one_arena();
    std::vector<void*> kept;
    kept.reserve(kSteps * kBlocks / 64 + 1);
    const long long before = static_cast<long long>(resident().now);
    std::barrier turn(kSteps + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < kSteps; ++t)
      pool.emplace_back([&, t] {
        for (int step = 0; step < kSteps; ++step) {
          turn.arrive_and_wait();  // the step begins
          if (step == t) {
            std::vector<void*> blocks(kBlocks);
            for (auto& b : blocks) b = std::malloc(kBlockBytes);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
              if (i % 64 == 0)
                kept.push_back(blocks[i]);
              else
                std::free(blocks[i]);
            }
          }
          turn.arrive_and_wait();  // the step ended
        }
      });
    for (int step = 0; step < kSteps; ++step) {
      turn.arrive_and_wait();
      turn.arrive_and_wait();
    }
    for (auto& t : pool) t.join();
    const long long grown = static_cast<long long>(resident().now) - before;
    // The work ends: what it kept goes, but for one block in eight, as a
    // job's end leaves its records and logs behind, scattered over the heap.
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (i % 8 != 0) std::free(kept[i]);
    const long long ended = static_cast<long long>(resident().now);
    if (program_heap) zovazizor::heap::give_back();
    const long long out[2] = {grown, ended - static_cast<long long>(resident().now)};
    const bool written = ::write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long long in[2] = {0, 0};
  const bool read = ::read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {in[0], in[1], read && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Steps that move between threads leave what stays resident at about one
// step's peak, where each thread's arena would keep its own; and what the
// steps freed goes back to the system when the program gives it back.
TEST(Heap, ResidentMemoryFollowsTheHeapAcrossThreadsAndIsGivenBack) {
  ASSERT_GT(resident().now, 0u) << "the kernel does not tell this process's resident size";

  const Reading glibc = run_steps(false);
  ASSERT_TRUE(glibc.ok);
  // The workload shows what it is here for: with the C library's defaults
  // each step's thread keeps its own peak.
  EXPECT_GT(glibc.grown, 3 * static_cast<long long>(kStepBytes))
      << "grown " << glibc.grown << " for steps of " << kStepBytes;

  const Reading ours = run_steps(true);
  ASSERT_TRUE(ours.ok);
  std::printf(
      "steps of %zu bytes: glibc's defaults grew %lld and gave back %lld; "
      "the program's heap grew %lld and gave back %lld\n",
      kStepBytes, glibc.grown, glibc.given_back, ours.grown, ours.given_back);
  EXPECT_LT(ours.grown, 2 * static_cast<long long>(kStepBytes))
      << "grown " << ours.grown << " for steps of " << kStepBytes;
  // A few blocks are still held; most of the pages around them are free.
  EXPECT_LT(glibc.given_back, glibc.grown / 4)
      << "gave back " << glibc.given_back << " of " << glibc.grown;
  EXPECT_GT(ours.given_back, ours.grown / 2)
      << "gave back " << ours.given_back << " of " << ours.grown;
}

}  // namespace
