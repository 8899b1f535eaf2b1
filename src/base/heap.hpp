// How this process's heap hands memory back to the system.
//
// By default the C library gives each thread that allocates while another
// holds the heap an arena of its own, up to eight per core, and an arena keeps
// the pages of its own peak. Work here moves between a pool's threads (one
// walks a build, another seals it, a third sends it), so the resident size
// became the sum of several peaks, not the heap's own. Measured on the whole
// install of builds of 120,000 to 150,000 files, one shared arena left the
// resident peak at the heap's and cost no time; the per-thread caches in front
// of it keep small allocations off its lock.
#pragma once

namespace zovazizor::heap {

// Every thread allocates from one arena. Called first in a program's main,
// before any thread starts: a thread keeps the arena it was first given.
void share_one_arena();

// Hands the heap's free pages back to the system, where a piece of work that
// held much has ended (an install job), so that what an idle program holds
// follows what it uses.
void give_back();

// This process's resident memory now and at its peak, in bytes (the kernel's
// VmRSS and VmHWM); 0 where they cannot be read.
struct Resident {
  unsigned long long now = 0;
  unsigned long long peak = 0;
};
Resident resident();

}  // namespace zovazizor::heap
