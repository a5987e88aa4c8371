#include "common/healthcheck/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/stacktrace/frame.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/mutex.h"

namespace quillbay::healthcheck {

namespace {

constexpr int kMaxFrames = 64;
// The handler's own frame and the kernel's signal trampoline.
constexpr int kHandlerFrames = 2;

// The slot one thread at a time writes its stack into. State: kIdle -> kRequested (by the
// caller) -> kWriting (by the handler) -> kDone; a caller that gives up moves kRequested back
// to kIdle, so a late handler finds nothing to write.
enum : int { kIdle, kRequested, kWriting, kDone };
struct Slot {
  std::atomic<int> state{kIdle};
  std::atomic<long> target{0};
  std::array<void*, kMaxFrames> frames{};
  int depth = 0;
};
Slot slot;

int StackSignal() { return SIGRTMIN + 5; }

void OnStackSignal(int) {
  const int saved = errno;
  if (slot.target.load(std::memory_order_acquire) == syscall(SYS_gettid)) {
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      slot.depth = backtrace(slot.frames.data(), kMaxFrames);
      slot.state.store(kDone, std::memory_order_release);
    }
  }
  errno = saved;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads the unwinder on its first call, which is not safe in a handler.
    std::array<void*, 2> warm{};
    (void)backtrace(warm.data(), static_cast<int>(warm.size()));
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Asks thread tid for its stack; false when it did not answer within wait.
bool Capture(long tid, Duration wait, std::vector<uintptr_t>& frames) {
  slot.depth = 0;
  slot.target.store(tid, std::memory_order_release);
  slot.state.store(kRequested, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) {
    slot.state.store(kIdle);
    return false;  // the thread ended meanwhile
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (slot.state.load(std::memory_order_acquire) != kDone) {
    if (std::chrono::steady_clock::now() >= deadline) {
      int expected = kRequested;
      if (slot.state.compare_exchange_strong(expected, kIdle)) {
        slot.target.store(0);
        return false;
      }
      // The handler is writing: it finishes without blocking.
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (int i = kHandlerFrames; i < slot.depth; ++i) {
    frames.push_back(reinterpret_cast<uintptr_t>(slot.frames[static_cast<size_t>(i)]));
  }
  slot.target.store(0);
  slot.state.store(kIdle, std::memory_order_release);
  return true;
}

}  // namespace

std::vector<ThreadStack> CaptureThreadStacks(Duration wait) {
  static Mutex turn;  // one capture at a time: there is one slot
  InstallHandler();
  std::vector<ThreadStack> out;
  MutexLock lock(turn);
  for (long tid : ThreadIds()) {
    ThreadStack t;
    t.tid = tid;
    std::string base = "/proc/self/task/" + std::to_string(tid);
    t.name = ReadFile(base + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) t.state = stat[paren + 2];
    t.answered = Capture(tid, wait, t.frames);
    out.push_back(std::move(t));
  }
  return out;
}

std::string Symbolize(uintptr_t pc) {
  boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc));
  std::string name = f.name();
  if (name.empty()) return name;
  std::string file = f.source_file();
  if (!file.empty()) name += " at " + file + ":" + std::to_string(f.source_line());
  return name;
}

std::string FunctionName(uintptr_t pc) {
  return boost::stacktrace::frame(
             reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc))
      .name();
}

}  // namespace quillbay::healthcheck
