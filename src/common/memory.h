// How the process's heap gives memory back. A runner is idle most of its life with bursts of
// work (twenty task starts at once, each copying a task-agent through its buffers), and glibc
// keeps what a burst freed: with an arena per thread, up to eight per processor, the freed
// pieces are scattered over many arenas, and each arena keeps its free pages resident.
#pragma once

namespace quillbay::memory {

// Lets the threads share two arenas (glibc's M_ARENA_MAX) unless MALLOC_ARENA_MAX says
// otherwise: the runner's threads mostly wait, so they rarely contend for one, and its memory
// stays in few arenas. Call at start-up before other threads exist.
void LimitArenas();

// Runs the program again with glibc's per-thread caches of freed blocks turned off, unless the
// environment already tunes glibc (GLIBC_TUNABLES): each of the runner's threads would keep up
// to seven freed blocks of every size for itself, and most of them wait for hours. glibc reads
// its tunables only at start-up, hence the exec. In the program run again, the variable is
// removed, so that child processes do not inherit it. Call first thing in main, with its argv;
// returns when no exec happens (or it failed, and the program goes on as it is).
void TuneAllocator(char** argv);

// Hands the free pages of every arena back to the system (glibc's malloc_trim), after a burst
// of work. Costs a walk over the free chunks; thread-safe.
void ReleaseFree();

}  // namespace quillbay::memory
