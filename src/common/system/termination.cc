#include "common/system/termination.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/o11y/o11y.h"

namespace quillbay::termination {

namespace {

// Receives the termination signals on its own thread through a signalfd.
class SignalHub {
 public:
  SignalHub() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) Fatal("pthread_sigmask");
    // A write to a pipe whose reader is gone (a task-agent that exited before reading its
    // standard input) must give EPIPE, not end the runner. Children get the default back.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) Fatal("signal");
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0) Fatal("signalfd");
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) Fatal("eventfd");
    thread_ = std::thread([this] { Loop(); });
  }

  ~SignalHub() {
    uint64_t one = 1;
    // Writing 1 to a fresh eventfd cannot fail.
    if (write(stop_fd_, &one, sizeof(one)) != sizeof(one)) Fatal("eventfd write");
    thread_.join();
    close(signal_fd_);
    close(stop_fd_);
  }

  std::shared_ptr<Chan<int>> Subscribe() {
    auto chan = std::make_shared<Chan<int>>(1);
    MutexLock lock(mu_);
    subscribers_.push_back(chan);
    if (pending_ != 0) {
      chan->TrySend(pending_);
      pending_ = 0;
    }
    return chan;
  }

 private:
  [[noreturn]] static void Fatal(const char* what) {
    std::perror(what);
    std::abort();
  }

  void Loop() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof(info)) != sizeof(info)) continue;
      MutexLock lock(mu_);
      // A signal during start-up, before the watcher listens, is kept for it.
      if (subscribers_.empty()) pending_ = static_cast<int>(info.ssi_signo);
      for (const auto& chan : subscribers_) chan->TrySend(static_cast<int>(info.ssi_signo));
    }
  }

  int signal_fd_ = -1;
  int stop_fd_ = -1;
  Mutex mu_;
  std::vector<std::shared_ptr<Chan<int>>> subscribers_ GUARDED_BY(mu_);
  int pending_ GUARDED_BY(mu_) = 0;  // a signal that arrived before any subscriber
  std::thread thread_;
};

SignalHub& Hub() {
  static SignalHub hub;
  return hub;
}

}  // namespace

void InstallSignalHandling() { Hub(); }

std::shared_ptr<Chan<int>> Subscribe() { return Hub().Subscribe(); }

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

const Error& Terminated() {
  static const Error err = o11y::NewWarning("terminated");
  return err;
}

Error Handle(const Context& ctx, Duration delay, Clock& clock) {
  auto signals = Subscribe();
  auto signo = signals->Receive(ctx);
  if (!signo.ok()) return Error();  // the context ended first
  o11y::Log(ctx, "system: shutdown signal received",
            {o11y::Field("signal", SignalName(*signo)), o11y::Field("delay", delay)});
  // Everything keeps running through the delay; nothing cuts it short.
  (void)SleepFor(Context::Background(), delay, clock);  // a background context never ends
  return Terminated();
}

}  // namespace quillbay::termination
