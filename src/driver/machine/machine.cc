#include "driver/machine/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/machine/platform.h"
#include "driver/machine/shellwords.h"

extern char** environ;

namespace quillbay::driver::machine {

namespace {

// Through the system calls: the C library's declarations lack C++ linkage in this release.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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
  MachineTask(const Options& options, driver::TaskConfig task, Clock* clock)
      : working_dir_(task.job.working_directory.empty() ? options.work_dir
                                                        : task.job.working_directory),
        cleanup_working_dir_(options.cleanup_work_dir),
        disable_isolated_ssh_dir_(options.use_home_ssh_dir_for_checkout_keys),
        command_prefix_(options.command_prefix),
        ssh_advertise_addr_(options.ssh_advertise_addr),
        task_(std::move(task)),
        clock_(clock) {}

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
        std::lock_guard lock(mu_);
        if (!result_ && PidfdSignal(pidfd_, SIGTERM) != 0 && errno != ESRCH) {
          stop = Errorf("failed to send SIGTERM: {}", std::strerror(errno));
        }
      }
      if (!stop && !WaitForResult(std::chrono::seconds(10))) {
        std::lock_guard lock(mu_);
        // The group leader is not reaped yet (its result would be there), so its pid, which is
        // the group id, cannot have been reused.
        if (!result_ && kill(-pid_.load(), SIGKILL) != 0 && errno != ESRCH) {
          stop = Errorf("failed to send SIGKILL to the process group: {}", std::strerror(errno));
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
    std::vector<char*> envp, args;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      return Error::New("failed to start the task agent: " + Quoted(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      return Error::New("failed to start the task agent: " +
                        Quoted(std::string("fork/exec ") + args[0] + ": " + std::strerror(rc)));
    }
    // The child is not reaped before we do, so its pid cannot be reused under this pidfd.
    pidfd_ = PidfdOpen(pid);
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

    // Wait for the exit, killing the child at once when the run context ends.
    int wake = eventfd(0, EFD_CLOEXEC);
    AfterFuncHandle on_end = ctx.AfterFunc([wake] {
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof(one));
    });
    bool killed = false;
    while (true) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0 && !killed) {
        PidfdSignal(pidfd_, SIGKILL);
        killed = true;
      }
    }
    on_end.Stop();
    close(wake);

    std::lock_guard lock(mu_);
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
      result_ = Errorf("wait: {}", std::strerror(errno));
    } else if (info.si_code == CLD_EXITED && info.si_status == 0) {
      result_ = Error();
    } else {
      result_ = Error::New(ExitText(info));
    }
    done_.notify_all();
    return *result_;
  }

  // Whether the child's outcome is already there (checked without waiting).
  bool TakeResult() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

  // Waits on the clock for the result; true when it came.
  bool WaitForResult(Duration d) {
    auto expired = std::make_shared<bool>(false);
    auto timer = clock_->AfterFunc(d, [this, expired] {
      std::lock_guard lock(mu_);
      *expired = true;
      done_.notify_all();
    });
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return result_.has_value() || *expired; });
    bool arrived = result_.has_value();
    lock.unlock();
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

  std::atomic<pid_t> pid_{0};
  int pidfd_ = -1;  // set before pid_ is published; closed by the destructor

  std::mutex mu_;
  std::condition_variable done_;
  std::optional<Error> result_;  // guarded by mu_: the child's outcome, once reaped
};

}  // namespace

Driver::Driver(Options options, Clock* clock)
    : options_(std::move(options)), clock_(clock), platform_(HostPlatform()) {}

std::shared_ptr<ConstraintCheck> Driver::MakeConstraintCheck(const std::string&) {
  return std::make_shared<AlwaysPasses>();
}

std::unique_ptr<driver::Task> Driver::MakeTask(driver::TaskConfig config, const std::string&) {
  return std::make_unique<MachineTask>(options_, std::move(config), clock_);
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
