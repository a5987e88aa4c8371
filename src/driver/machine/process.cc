/*
 * Implements the process launcher directly on POSIX and Linux calls, folding each result into the
 * kernel convention of a non-negative value or minus the error number. Spawn puts the child in a
 * fresh process group with a cleared signal mask and default dispositions. The pidfd calls go
 * through syscall. One stateless instance is shared through Instance.
 */
#include "driver/machine/process.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillbay::driver::machine {

namespace {

// This must run right after the call, before anything else can overwrite errno.
int Checked(long rc) { return rc < 0 ? -errno : static_cast<int>(rc); }

}  // namespace

pid_t RealProcessLauncher::Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return -EINVAL;
  // The copies exist so that data() yields the mutable char* that posix_spawnp's argv and envp
  // need, and they outlive the call.
  std::vector<std::string> argv = request.argv, env = request.env;
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applied in the child only; the runner's own standard input is untouched.
  posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);  // the runner blocks SIGINT/SIGTERM; the child not
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, so it is negated directly
  // here.
  return rc != 0 ? -rc : pid;
}

// Through the system calls: the C library's wrappers are missing from older releases.
int RealProcessLauncher::OpenPidfd(pid_t pid) {
  return Checked(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec always
}

int RealProcessLauncher::SignalPidfd(int pidfd, int sig) {
  return Checked(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int RealProcessLauncher::Kill(pid_t pid, int sig) { return Checked(kill(pid, sig)); }

int RealProcessLauncher::Wait(pid_t pid, siginfo_t* info, int options) {
  return Checked(waitid(P_PID, static_cast<id_t>(pid), info, options));
}

int RealProcessLauncher::Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return Checked(poll(fds, count, timeout_ms));
}

RealProcessLauncher& RealProcessLauncher::Instance() {
  static RealProcessLauncher launcher;
  return launcher;
}

}  // namespace quillbay::driver::machine
