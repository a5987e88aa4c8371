/*
 * Health registries. Register collects named checks, each with its own timeout. Measure starts one
 * thread per check, waits for each in registration order up to its own deadline, and turns the
 * results into a Report: Unavailable if any non-skippable check failed, Partially Available if
 * only skippable ones did, and OK otherwise. Threads still running when Measure returns move to
 * the registry's late_ list and are joined by the destructor. Results land in a block shared with
 * those threads, so a late thread never writes into freed memory.
 */
#include "common/healthcheck/health.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/o11y/senders.h"

namespace quillbay::healthcheck {

std::string Report::ToJSON() const {
  nlohmann::ordered_json body;
  body["status"] = status;
  std::string stamp;
  o11y::AppendRfc3339(stamp, timestamp);
  body["timestamp"] = stamp;
  if (!failures.empty()) body["failures"] = failures;
  // The component's name and version are written as empty strings in every report.
  body["component"] = {{"name", ""}, {"version", ""}};
  return body.dump();
}

Registry::~Registry() {
  std::list<std::thread> late;
  {
    MutexLock lock(mu_);
    // The list is swapped out under the lock and joined without it, so destruction blocks until
    // every late check has returned.
    late.swap(late_);
  }
  for (auto& t : late) t.join();
}

Error Registry::Register(const std::string& name, system::Check check, Duration timeout,
                         bool skip_on_error) {
  if (name.empty()) return Error::New("health check must have a name to be registered");
  // Names are checked for duplicates by a linear scan; entries_ is not locked, so registration
  // must finish before any Measure.
  for (const Entry& e : entries_) {
    if (e.name == name) return Errorf("health check \"{}\" is already registered", name);
  }
  entries_.push_back({name, std::move(check), timeout, skip_on_error});
  return Error();
}

Report Registry::Measure(const Context& ctx) {
  // One slot per check, filled by its thread; shared so that a check outliving its timeout
  // writes into memory that is still there.
  struct Slot {
    bool done = false;
    bool late = false;  // returned after its time was up
    Error err;
  };
  struct Shared {
    explicit Shared(size_t n) : slots(n) {}
    Mutex mu;
    CondVar cv;
    std::vector<Slot> slots GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Shared>(entries_.size());

  std::vector<std::thread> threads;
  std::vector<CancelFunc> cancels;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Each check gets its own child context and timeout; its deadline counts from the common
    // start, so a 50ms check has start + 50ms.
    auto [cctx, cancel] = WithTimeout(ctx, entries_[i].timeout);
    cancels.push_back(cancel);
    deadlines.push_back(start + entries_[i].timeout);
    // The thread copies the check and holds the shared block rather than this, so a late thread
    // depends neither on Measure's stack nor on entries_.
    threads.emplace_back([shared, i, check = entries_[i].check, cctx = cctx] {
      Error err;
      try {
        err = check(cctx);
      } catch (...) {
        err = Error::New("health check crashed: " + o11y::DescribePanic(std::current_exception()));
      }
      // A check whose context had already hit its deadline when it returned is marked late, and is
      // later reported as a timeout even though it finished.
      bool late = Is(cctx.Err(), DeadlineExceeded());
      MutexLock lock(shared->mu);
      shared->slots[i].done = true;
      shared->slots[i].late = late;
      shared->slots[i].err = err;
      shared->cv.NotifyAll();
    });
  }

  Report report;
  report.timestamp = std::chrono::system_clock::now();
  bool failed = false;
  bool failed_skippable = false;
  MutexLock lock(shared->mu);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The loop ends once slot i is done or the wait returns false at deadline i. Deadlines share
    // one start, so the total wait is bounded by the largest timeout, not by their sum.
    while (!shared->slots[i].done && shared->cv.WaitUntil(shared->mu, deadlines[i])) {
    }
    bool done = shared->slots[i].done;
    std::string failure;
    // A timeout takes precedence over the check's own error, so the failure text is kTimeoutText
    // in both the unfinished and the late case.
    if (!done || shared->slots[i].late) {
      failure = kTimeoutText;
    } else if (shared->slots[i].err) {
      failure = shared->slots[i].err.Message();
    }
    if (failure.empty()) continue;
    report.failures[entries_[i].name] = failure;
    (entries_[i].skip_on_error ? failed_skippable : failed) = true;
  }
  std::vector<bool> finished;
  // The done flags are copied under the lock, so the choice between join and hand-off matches what
  // the report recorded; a thread that finishes after the unlock still goes to late_.
  for (const Slot& s : shared->slots) finished.push_back(s.done);
  lock.Unlock();

  for (size_t i = 0; i < threads.size(); ++i) {
    // Every child context is cancelled, finished or not; for an unfinished check this tells it to
    // stop.
    cancels[i]();
    if (finished[i]) {
      threads[i].join();
    } else {
      // Measure may run for several requests at once, so late_ is appended under mu_.
      MutexLock late_lock(mu_);
      late_.push_back(std::move(threads[i]));
    }
  }
  // For example, a failure in only a skippable check gives Partially Available, and any other
  // failure gives Unavailable.
  report.status = failed ? kStatusUnavailable : failed_skippable ? kStatusPartial : kStatusOK;
  return report;
}

}  // namespace quillbay::healthcheck
