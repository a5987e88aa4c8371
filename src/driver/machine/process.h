// How the machine driver starts, watches and signals its task-agent: a thin layer over the system
// calls, so that tests can count them and inject their failures.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quillbay::driver::machine {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on the runner's PATH
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  int stdin_fd = -1;              // becomes the child's standard input
};

// Every call returns a non-negative value on success and minus the error number on failure, as
// the kernel does. Implementations are thread-safe.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts the request in a process group of its own, with no signal blocked and SIGINT,
  // SIGTERM and SIGPIPE at their defaults (the runner blocks or ignores them). Returns the pid.
  virtual pid_t Spawn(const SpawnRequest& request) = 0;
  // A close-on-exec descriptor that becomes readable when pid, an unreaped child, exits. The
  // caller closes it. -ENOSYS or -EPERM where the kernel or a sandbox offers none.
  virtual int OpenPidfd(pid_t pid) = 0;
  // Sends sig to the process behind pidfd; 0 on success.
  virtual int SignalPidfd(int pidfd, int sig) = 0;
  // kill(2): sig to pid, or to the process group -pid; 0 on success.
  virtual int Kill(pid_t pid, int sig) = 0;
  // waitid(P_PID, pid, info, options) for WEXITED, WNOHANG and WNOWAIT; 0 on success, with
  // info->si_pid 0 when WNOHANG found the child still running.
  virtual int Wait(pid_t pid, siginfo_t* info, int options) = 0;
  // poll(2): the number of descriptors with events.
  virtual int Poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

// The system calls themselves.
class RealProcessLauncher final : public ProcessLauncher {
 public:
  pid_t Spawn(const SpawnRequest& request) override;
  int OpenPidfd(pid_t pid) override;
  int SignalPidfd(int pidfd, int sig) override;
  int Kill(pid_t pid, int sig) override;
  int Wait(pid_t pid, siginfo_t* info, int options) override;
  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override;

  // One for the process; it holds no state.
  static RealProcessLauncher& Instance();
};

}  // namespace quillbay::driver::machine
