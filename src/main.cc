/*
 * Tunes the allocator from argv, then runs the command-line entry point.
 */
#include "cmd/run.h"
#include "common/memory.h"

int main(int argc, char** argv) {
  quillbay::memory::TuneAllocator(argv);
  return quillbay::cmd::Main(argc, argv);
}
