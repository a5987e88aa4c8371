#include "common/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quillbay::memory {

void LimitArenas() {
  // An explicit MALLOC_ARENA_MAX takes precedence.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, 2);
}

namespace {
constexpr char kTunables[] = "glibc.malloc.tcache_count=0";
}  // namespace

void TuneAllocator(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) {
    // The binary's own path rather than /proc/self/exe, which would name the process "exe".
    char path[4096];
    // One byte is kept for the terminator, which readlink does not write.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    if (setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
    // execv returns only on failure; the variable is then removed and the program goes on.
    execv(path, argv);
    (void)unsetenv("GLIBC_TUNABLES");
    return;
  }
  // The variable is removed only when it holds exactly this process's own setting, so a user's own
  // tunables are still inherited.
  if (std::strcmp(tunables, kTunables) == 0) (void)unsetenv("GLIBC_TUNABLES");
}

void ReleaseFree() { (void)malloc_trim(0); }

}  // namespace quillbay::memory
