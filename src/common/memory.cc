#include "common/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace quillbay::memory {

void LimitArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, 2);
}

void ReleaseFree() { (void)malloc_trim(0); }

}  // namespace quillbay::memory
