// Running a credential plugin: no shell, nothing on its standard input, its output read through
// pipes while the context is watched, and the child killed and reaped when the context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/wakeup.h"
#include "kube/rest_config.h"

namespace quillbay::k8s {

namespace {

// Cap on standard output, 1 MiB (1048576 bytes); going past it kills the plugin.
constexpr size_t kMaxOutput = 1 << 20;
// Enough of standard error for the first lines of a plugin's complaint.
constexpr size_t kMaxStderr = 4096;
// At most this many non-empty lines of standard error go into an error text.
constexpr size_t kStderrLines = 3;

// Owns one descriptor and closes it on Reset or destruction; -1 means none. It cannot be copied,
// so a descriptor is never closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec, so they do not leak into other children. The child's copies made by
// dup2 onto 1 and 2 do not carry that flag.
Result<std::pair<int, int>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  return std::pair<int, int>(fds[0], fds[1]);
}

// The process's environment, minus every name that add sets, followed by add's entries. For
// example, with add {PATH=/x}, the inherited PATH is replaced, not duplicated. An entry without
// '=' counts as its whole text for a name.
std::vector<std::string> Environment(const std::map<std::string, std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (add.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : add) env.push_back(name + "=" + value);
  return env;
}

// The first lines of standard error, for an error text.
std::string StderrHead(const std::string& err) {
  std::string head;
  size_t lines = 0, pos = 0;
  // Blank lines, including ones holding only "\r", are skipped without counting toward the limit;
  // the kept lines are joined with "\n".
  while (pos < err.size() && lines < kStderrLines) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string_view line = std::string_view(err).substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if (!head.empty()) head += "\n";
      head += line;
      ++lines;
    }
    // With no newline left, end is err.size(), so pos passes the end and the loop stops.
    pos = end + 1;
  }
  return head;
}

// The spawn makes the child a group leader, so -pid names its group. waitpid is repeated on EINTR
// so the child does not stay a zombie.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the plugin's group: helpers it started go too
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::string> Run(const Context& ctx, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& extra_env) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  const std::string& command = argv[0];
  // A context that has already ended spawns nothing.
  if (Error err = ctx.Err()) return Wrapf(err, "exec plugin \"{}\"", command);

  // Becomes readable when ctx ends; it is polled with the pipes so that a blocked plugin can be
  // stopped.
  auto wake = WakeupFd::Open(ctx);
  if (!wake) return Wrap(wake.error(), "exec");
  auto out_pipe = Pipe();
  if (!out_pipe) return out_pipe.error();
  Fd out_r(out_pipe->first), out_w(out_pipe->second);
  auto err_pipe = Pipe();
  if (!err_pipe) return err_pipe.error();
  Fd err_r(err_pipe->first), err_w(err_pipe->second);

  // Copied because posix_spawnp takes non-const char*; the pointer arrays are terminated with null
  // as exec requires.
  std::vector<std::string> args = argv, env = Environment(extra_env);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 means a new group whose id is the child's pid, which KillAndReap relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);  // the runner blocks signals on its threads
  // Ignored signal dispositions survive exec, so these three are reset to default in the child
  // whatever the parent does with them.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Both ENOENT cases carry the ExecNotFound kind, which lets the credential source add its
  // install hint. A bare name gets the $PATH wording, and a path gets the system's text.
  if (rc == ENOENT && command.find('/') == std::string::npos) {
    return WithKind(Errorf("exec: executable \"{}\" not found in $PATH", command), ExecNotFound());
  }
  if (rc == ENOENT) {
    return WithKind(Errorf("exec: \"{}\": {}", command, std::strerror(rc)), ExecNotFound());
  }
  if (rc != 0) return Errorf("exec: \"{}\": {}", command, std::strerror(rc));
  out_w.Reset();  // the child holds the write ends now: end of file comes when it closes them
  err_w.Reset();

  std::string out, err;
  bool out_open = true, err_open = true;
  char buf[16384];
  // The loop reads until both pipes reach end of file. A closed pipe is polled as -1, which poll
  // ignores.
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0},
                     {(*wake)->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      KillAndReap(pid);
      return Errorf("exec plugin \"{}\": poll: {}", command, std::strerror(e));
    }
    // The context is checked before any reading. Canceled stands in for the case where the wakeup
    // fired while ctx reports no error.
    if (fds[2].revents != 0) {
      KillAndReap(pid);
      return Wrapf(ctx.Err() ? ctx.Err() : Canceled(), "exec plugin \"{}\"", command);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file, or a read error other than EINTR or EAGAIN, closes that stream only.
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string& sink = i == 0 ? out : err;
      // One byte past the limit tells an oversized output; standard error is cut silently.
      size_t limit = i == 0 ? kMaxOutput + 1 : kMaxStderr;
      // Example: with out at 1048570 bytes and n = 16384, room is 7, so out reaches 1048577 and
      // the plugin is killed. Standard error past 4096 bytes is still read, so the child never
      // blocks on it, but the extra bytes are dropped.
      size_t room = limit - std::min(sink.size(), limit);
      sink.append(buf, std::min(room, static_cast<size_t>(n)));
      if (i == 0 && out.size() > kMaxOutput) {
        KillAndReap(pid);
        return Errorf("exec plugin \"{}\": output exceeds 1 MiB", command);
      }
    }
  }
  // Both pipes are closed: the child has exited or is about to. One that closed them and keeps
  // running is still stopped by the context, watched through a pidfd.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (pidfd.get() >= 0) {
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {(*wake)->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // fall back to a plain wait
    }
    if (fds[1].revents != 0) {
      KillAndReap(pid);
      return Wrapf(ctx.Err() ? ctx.Err() : Canceled(), "exec plugin \"{}\"", command);
    }
    // The pidfd becomes readable when the child exits; the reaping happens below.
    if (fds[0].revents != 0) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Errorf("exec plugin \"{}\": wait: {}", command, std::strerror(errno));
    }
  }
  // Only exit status 0 counts as success, and the result is the collected standard output.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  // A signal death is described by the signal's name, and an exit by its number.
  std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  std::string head = StderrHead(err);
  if (head.empty()) return Errorf("exec plugin \"{}\" failed: {}", command, how);
  return Errorf("exec plugin \"{}\" failed: {}: {}", command, how, head);
}

}  // namespace

// Shared error kind for a command that cannot be found, tested with Is.
const Error& ExecNotFound() {
  static const Error kind = Error::New("executable not found");
  return kind;
}

// The runner that spawns real processes through Run above.
ExecRunner RealExecRunner() { return Run; }

}  // namespace quillbay::k8s
