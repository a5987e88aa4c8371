#include "driver/machine/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/wakeup.h"
#include "driver/machine/platform.h"
#include "driver/machine/shellwords.h"

extern char** environ;

namespace quillbay::driver::machine {

namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

class AlwaysPasses final : public ConstraintCheck {
 public:
  bool Passes(const Context&) override { return true; }
};

std::string Quoted(const std::string& text) { return fmt::format("{:?}", text); }

// Removes what the directory open as dirfd holds. Every entry is reached relative to its
// parent's descriptor and opened with O_NOFOLLOW, so a symbolic link (even one that a task's
// leftover process swaps in for a directory meanwhile) is removed itself and never followed.
Error RemoveContents(int dirfd, const std::string& path) {
  int listed = dup(dirfd);
  DIR* dir = listed < 0 ? nullptr : fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return Error::New("open " + path + ": " + std::strerror(errno));
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      return Error::New("remove " + child + ": " + std::strerror(errno));
    }
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      // Not a directory any more (a link or file was swapped in): remove that instead.
      if ((errno == ELOOP || errno == ENOTDIR) && unlinkat(dirfd, name.c_str(), 0) == 0) continue;
      return Error::New("remove " + child + ": " + std::strerror(errno));
    }
    Error err = RemoveContents(sub, child);
    close(sub);
    if (err) return err;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Error::New("remove " + child + ": " + std::strerror(errno));
    }
  }
  return Error();
}

// Removes the working directory with everything in it, "~/" made absolute; a missing directory
// is no error. The directory itself, when it is a symbolic link, is removed as a link.
Error RemoveTree(const std::string& dir) {
  std::string path = dir;
  if (path == "~" || path.rfind("~/", 0) == 0) path = GetEnv("HOME").value_or("") + path.substr(1);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return Error::New("refusing to remove " + Quoted(path));
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    if ((errno == ELOOP || errno == ENOTDIR) && unlink(path.c_str()) == 0) return Error();
    return Error::New("remove " + path + ": " + std::strerror(errno));
  }
  Error err = RemoveContents(fd, path);
  close(fd);
  if (err) return err;
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return Error::New("remove " + path + ": " + std::strerror(errno));
  }
  return Error();
}

std::string ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = sigdescr_np(info.si_status);
  std::string text = "signal: ";
  if (name == nullptr) return text + std::to_string(info.si_status);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text + lower;
}

class MachineTask final : public driver::Task {
 public:
  MachineTask(const Options& options, driver::TaskConfig task, Clock* clock,
              ProcessLauncher* launcher)
      : working_dir_(task.job.working_directory.empty() ? options.work_dir
                                                        : task.job.working_directory),
        cleanup_working_dir_(options.cleanup_work_dir),
        disable_isolated_ssh_dir_(options.use_home_ssh_dir_for_checkout_keys),
        command_prefix_(options.command_prefix),
        ssh_advertise_addr_(options.ssh_advertise_addr),
        task_(std::move(task)),
        clock_(clock),
        launcher_(launcher) {}

  ~MachineTask() override {
    if (pidfd_ >= 0) close(pidfd_);
  }

  Error Start(const Context&, TaskLifecycleLogger, TaskAgents agents) override {
    if (!task_.job.containers.empty()) {
      return Error::New(
          "cannot run a docker job with machine runner. Please use kubernetes runner instead");
    }
    auto path = agents.GetAgentPath("linux", "amd64");
    if (!path.ok()) return path.error();
    agent_path_ = *path;
    if (cleanup_working_dir_) {
      if (Error err = RemoveTree(working_dir_)) {
        return Error::New("failed to remove working directory before starting task: " +
                          Quoted(err.Message()));
      }
    }
    return Error();
  }

  Error Run(const Context& ctx, const std::string& base_url, Duration max_run_time) override {
    std::string path_env = PathEnv(agent_path_);
    std::vector<std::string> argv;
    if (!command_prefix_.empty()) {
      argv = ExpandCommandPrefix(command_prefix_, path_env);
      if (argv.empty()) {
        return Error::New("failed to start the task agent: " +
                          Quoted("the command prefix expands to no words"));
      }
    }
    argv.push_back(agent_path_);
    for (auto& a : AgentArguments(base_url, task_.claim.allocation, disable_isolated_ssh_dir_,
                                  max_run_time, working_dir_, ssh_advertise_addr_)) {
      argv.push_back(std::move(a));
    }
    return Spawn(ctx, argv, path_env);
  }

  Error Cleanup(const Context&) override {
    Error stop;
    if (pid_.load() != 0 && !TakeResult()) {
      {
        MutexLock lock(mu_);
        int rc = result_ ? 0 : SignalAgent(SIGTERM);
        if (rc != 0 && rc != -ESRCH)
          stop = Errorf("failed to send SIGTERM: {}", std::strerror(-rc));
      }
      if (!stop && !WaitForResult(std::chrono::seconds(10))) {
        MutexLock lock(mu_);
        // The group leader is not reaped yet (its result would be there), so its pid, which is
        // the group id, cannot have been reused.
        int rc = result_ ? 0 : launcher_->Kill(-pid_.load(), SIGKILL);
        if (rc != 0 && rc != -ESRCH) {
          stop = Errorf("failed to send SIGKILL to the process group: {}", std::strerror(-rc));
        }
      }
    }
    if (!cleanup_working_dir_) return Error();
    Error removed = RemoveTree(working_dir_);
    if (Error err = Join({stop, removed})) {
      return Error::New("failed to remove working directory while cleaning up task: " +
                        Quoted(err.Message()));
    }
    return Error();
  }

 private:
  Error Spawn(const Context& ctx, const std::vector<std::string>& argv,
              const std::string& path_env) {
    std::vector<std::string> env_strings;
    const std::string token_entry = std::string(kResourceClassTokenEnv) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) == 0) continue;
      if (std::strncmp(*e, token_entry.c_str(), token_entry.size()) == 0) continue;
      env_strings.emplace_back(*e);
    }
    env_strings.push_back("PATH=" + path_env);

    // Made before the child exists: without it the child could not be stopped when the run
    // context ends.
    Result<std::unique_ptr<WakeupFd>> opened = WakeupFd::Open(ctx);
    if (!opened.ok()) {
      return Error::New("failed to start the task agent: " + Quoted(opened.error().Message()));
    }
    std::unique_ptr<WakeupFd> wake = std::move(opened).value();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      return Error::New("failed to start the task agent: " + Quoted(std::strerror(errno)));
    }
    pid_t pid = launcher_->Spawn({argv, std::move(env_strings), in[0]});
    close(in[0]);
    if (pid < 0) {
      close(in[1]);
      return Error::New("failed to start the task agent: " +
                        Quoted("fork/exec " + argv[0] + ": " + std::strerror(-pid)));
    }
    // The child is not reaped before we do, so its pid cannot be reused under this pidfd. Without
    // one (older kernels, some sandboxes) the wait falls back to looking every kExitPollPeriod.
    int pidfd = launcher_->OpenPidfd(pid);
    pidfd_ = pidfd >= 0 ? pidfd : -1;
    pid_.store(pid);
    // The token goes to standard input only: never onto the command line or into the
    // environment.
    const std::string& token = task_.claim.task_token.Value();
    size_t written = 0;
    while (written < token.size()) {
      ssize_t n = write(in[1], token.data() + written, token.size() - written);
      if (n <= 0) break;  // the child closed its input early; it will fail on its own
      written += static_cast<size_t>(n);
    }
    close(in[1]);

    bool still_ours = true;
    Error failed = AwaitExit(ctx, *wake, still_ours);
    wake.reset();

    MutexLock lock(mu_);
    siginfo_t info{};
    int rc = 0;
    if (failed && still_ours) {
      // It can no longer be watched: end it rather than leave it running unobserved.
      launcher_->Kill(-pid, SIGKILL);
    }
    if (still_ours) rc = launcher_->Wait(pid, &info, WEXITED);
    if (failed) {
      result_ = failed;
    } else if (rc < 0) {
      result_ = Errorf("wait: {}", std::strerror(-rc));
    } else if (info.si_code == CLD_EXITED && info.si_status == 0) {
      result_ = Error();
    } else {
      result_ = Error::New(ExitText(info));
    }
    done_.NotifyAll();
    return *result_;
  }

  // The group leader's signal: through the pidfd when there is one, else by its pid, which
  // stays ours while it is unreaped. Returns 0 or minus the error number.
  int SignalAgent(int sig) {
    return pidfd_ >= 0 ? launcher_->SignalPidfd(pidfd_, sig) : launcher_->Kill(pid_.load(), sig);
  }

  // Returns once the child has exited, leaving it to be reaped, and kills it when ctx ends. An
  // error means the wait itself failed; still_ours then says whether the child is known to be
  // unreaped, and so safe to signal and reap.
  Error AwaitExit(const Context& ctx, WakeupFd& wake, bool& still_ours) {
    bool killed = false;
    std::unique_ptr<Timer> tick;  // without a pidfd: the next look; stopped before wake goes
    for (;;) {
      if (pidfd_ < 0) {
        // WNOWAIT leaves the child unreaped, so its pid cannot be reused under our signals.
        siginfo_t info{};
        int rc = launcher_->Wait(pid_.load(), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0) {
          still_ours = false;
          return Errorf("wait: {}", std::strerror(-rc));
        }
        if (info.si_pid != 0) return Error();
        tick = clock_->AfterFunc(kExitPollPeriod, [&wake] { wake.Wake(); });
      }
      pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
      int n = launcher_->Poll(fds, pidfd_ >= 0 ? 2 : 1, -1);
      if (n == -EINTR) continue;
      if (n < 0) return Errorf("wait: {}", std::strerror(-n));
      if (pidfd_ >= 0 && fds[1].revents != 0) return Error();
      // Drained, or the poll would return at once from now on until the child is gone.
      if (fds[0].revents != 0) wake.Drain();
      if (!killed && ctx.Done()) {
        SignalAgent(SIGKILL);
        killed = true;
      }
    }
  }

  // Whether the child's outcome is already there (checked without waiting).
  bool TakeResult() {
    MutexLock lock(mu_);
    return result_.has_value();
  }

  // Waits on the clock for the result; true when it came.
  bool WaitForResult(Duration d) {
    auto expired = std::make_shared<bool>(false);
    auto timer = clock_->AfterFunc(d, [this, expired] {
      MutexLock lock(mu_);
      *expired = true;
      done_.NotifyAll();
    });
    MutexLock lock(mu_);
    while (!result_.has_value() && !*expired) done_.Wait(mu_);
    bool arrived = result_.has_value();
    lock.Unlock();
    timer->Stop();
    return arrived;
  }

  std::string agent_path_;
  std::string working_dir_;
  bool cleanup_working_dir_;
  bool disable_isolated_ssh_dir_;
  std::vector<std::string> command_prefix_;
  std::string ssh_advertise_addr_;
  driver::TaskConfig task_;
  Clock* clock_;
  ProcessLauncher* launcher_;

  std::atomic<pid_t> pid_{0};
  int pidfd_ = -1;  // -1 when unavailable; set before pid_ is published; closed by the destructor

  Mutex mu_;
  CondVar done_;
  std::optional<Error> result_ GUARDED_BY(mu_);  // the child's outcome, once reaped
};

}  // namespace

Driver::Driver(Options options, Clock* clock, ProcessLauncher* launcher)
    : options_(std::move(options)), clock_(clock), launcher_(launcher), platform_(HostPlatform()) {}

std::shared_ptr<ConstraintCheck> Driver::MakeConstraintCheck(const std::string&) {
  return std::make_shared<AlwaysPasses>();
}

std::unique_ptr<driver::Task> Driver::MakeTask(driver::TaskConfig config, const std::string&) {
  return std::make_unique<MachineTask>(options_, std::move(config), clock_, launcher_);
}

std::vector<std::string> AgentArguments(const std::string& base_url, const std::string& allocation,
                                        bool disable_isolated_ssh, Duration max_run_time,
                                        const std::string& work_dir,
                                        const std::string& ssh_advertise_addr) {
  std::vector<std::string> args = {
      "_internal",
      "agent-runner",
      "--verbose",
      "--runnerAPIBaseURL=" + base_url,
      "--allocation=" + allocation,
      "--disableSpinUpStep",
      std::string("--disableIsolatedSSHDir=") + (disable_isolated_ssh ? "true" : "false"),
      "--maxRunTime=" + FormatDuration(max_run_time),
      "--workDir=" + work_dir,
  };
  if (!ssh_advertise_addr.empty()) args.push_back("--sshAdvertiseAddr=" + ssh_advertise_addr);
  return args;
}

std::string PathEnv(const std::string& agent_path) {
  std::string dir = std::filesystem::path(agent_path).parent_path().string();
  return dir + ":" + GetEnv("PATH").value_or("");
}

std::vector<std::string> ExpandCommandPrefix(const std::vector<std::string>& prefix,
                                             const std::string& path_env) {
  Lookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PATH") return path_env;
    return GetEnv(name);
  };
  std::vector<std::string> out;
  for (const auto& element : prefix) {
    auto words = SplitWords(element, lookup);
    if (!words.ok()) continue;
    for (auto& w : *words) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace quillbay::driver::machine
