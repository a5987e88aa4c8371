#include "common/context.h"

#include <map>
#include <vector>

#include "common/mutex.h"

namespace quillbay {

namespace context_internal {

// When a context ends by itself. The timer runs on the monotonic reading, so comparing deadlines
// does too: a wall-clock step between two WithTimeout calls must not reorder them. Readings of
// different clocks are not compared.
struct DeadlineInfo {
  Time wall;  // what Deadline() reports
  MonoTime mono;
  const Clock* clock;
};

// The cancellation of one WithCancel/WithDeadline context, shared by its value-only children.
struct CancelState {
  std::optional<DeadlineInfo> deadline;  // immutable after construction

  Mutex mu;
  Error err GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> waiters GUARDED_BY(mu);
  std::unique_ptr<Timer> timer GUARDED_BY(mu);

  // The registration in the parent that cancels us.
  std::shared_ptr<CancelState> parent;  // set before the registration, then immutable
  uint64_t parent_id GUARDED_BY(mu) = 0;

  ~CancelState() {
    if (parent && parent_id != 0) parent->Remove(parent_id);
  }

  Error Get() {
    MutexLock lock(mu);
    return err;
  }

  // Registers fn; returns 0 (and does not keep fn) when already ended: the caller runs it.
  uint64_t Add(std::function<void()> fn) {
    MutexLock lock(mu);
    if (err) return 0;
    uint64_t id = next_id++;
    waiters.emplace(id, std::move(fn));
    return id;
  }

  bool Remove(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    MutexLock lock(mu);
    auto it = waiters.find(id);
    if (it == waiters.end()) return false;
    dropped = std::move(it->second);
    waiters.erase(it);
    return true;
  }

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> to_call;
    std::unique_ptr<Timer> to_stop;
    uint64_t registration;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      to_call.swap(waiters);
      to_stop = std::move(timer);
      registration = parent_id;
      parent_id = 0;
    }
    for (auto& [id, fn] : to_call) fn();
    if (to_stop) to_stop->Stop();
    // No need to hear from the parent any more.
    if (registration != 0) parent->Remove(registration);
  }
};

struct Node {
  std::shared_ptr<const Node> parent;  // for value lookup
  const void* key = nullptr;           // with value: one entry of this node
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null: never ends
};

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::DeadlineInfo;
using context_internal::Node;

const Error& Canceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

bool IsContextError(const Error& err) { return Is(err, Canceled()) || Is(err, DeadlineExceeded()); }

bool AfterFuncHandle::Stop() {
  auto state = state_.lock();
  return state && id_ != 0 && state->Remove(id_);
}

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<const Node>();
  return Context(root);
}

Error Context::Err() const { return node_->cancel ? node_->cancel->Get() : Error(); }

std::optional<Time> Context::Deadline() const {
  if (!node_->cancel || !node_->cancel->deadline) return std::nullopt;
  return node_->cancel->deadline->wall;
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  const auto& state = node_->cancel;
  if (!state) return AfterFuncHandle();
  uint64_t id = state->Add(fn);
  if (id == 0) {
    fn();
    return AfterFuncHandle();
  }
  return AfterFuncHandle(state, id);
}

namespace {

struct Signal {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;
  void Fire() {
    MutexLock lock(mu);
    fired = true;
    cv.NotifyAll();
  }
  void Wait() {
    MutexLock lock(mu);
    while (!fired) cv.Wait(mu);
  }
  // False when d passed first.
  bool WaitFor(Duration d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock lock(mu);
    while (!fired) {
      if (!cv.WaitUntil(mu, deadline)) return fired;
    }
    return true;
  }
};

}  // namespace

void Context::Wait() const {
  if (!node_->cancel) {
    // Cannot end: block for good, as waiting on a channel that is never closed would.
    Signal never;
    never.Wait();
    return;
  }
  auto signal = std::make_shared<Signal>();
  AfterFuncHandle handle = AfterFunc([signal] { signal->Fire(); });
  signal->Wait();
}

bool Context::WaitFor(Duration d) const {
  auto signal = std::make_shared<Signal>();
  AfterFuncHandle handle = AfterFunc([signal] { signal->Fire(); });
  const bool ended = signal->WaitFor(d);
  handle.Stop();
  return ended;
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = parent.node_->cancel;
  return Context(std::move(node));
}

namespace {

// A child node whose cancellation follows the parent's.
std::pair<std::shared_ptr<Node>, std::shared_ptr<CancelState>> NewCancellable(
    const std::shared_ptr<const Node>& parent, std::optional<DeadlineInfo> deadline) {
  auto state = std::make_shared<CancelState>();
  state->deadline = deadline;
  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->cancel = state;
  if (const auto& up = parent->cancel) {
    state->parent = up;
    std::weak_ptr<CancelState> weak = state;
    CancelState* raw_up = up.get();  // alive while it calls its waiters
    uint64_t id = up->Add([weak, raw_up] {
      if (auto s = weak.lock()) s->End(raw_up->Get());
    });
    if (id == 0) {
      state->End(up->Get());
    } else {
      MutexLock lock(state->mu);
      if (!state->err) {
        state->parent_id = id;
        id = 0;
      }
    }
    if (id != 0) up->Remove(id);  // ended meanwhile by the parent's own call
  }
  return {node, state};
}

CancelFunc MakeCancel(const std::shared_ptr<CancelState>& state) {
  std::weak_ptr<CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
}

std::optional<DeadlineInfo> DeadlineOf(const std::shared_ptr<const Node>& node) {
  return node->cancel ? node->cancel->deadline : std::nullopt;
}

// A child that ends `left` from now on clock (mono being that instant's monotonic reading),
// unless the parent ends first.
std::pair<std::shared_ptr<Node>, std::shared_ptr<CancelState>> NewWithDeadline(
    const std::shared_ptr<const Node>& parent, DeadlineInfo deadline, Duration left, Clock& clock) {
  auto [node, state] = NewCancellable(parent, deadline);
  if (left <= Duration(0)) {
    state->End(DeadlineExceeded());
  } else {
    std::weak_ptr<CancelState> weak = state;
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->End(DeadlineExceeded());
    });
    MutexLock lock(state->mu);
    if (!state->err) state->timer = std::move(timer);
  }
  return {node, state};
}

// Whether the parent's own deadline comes no later than `mono` on the same clock.
bool ParentEndsFirst(const std::shared_ptr<const Node>& parent, MonoTime mono, const Clock& clock) {
  auto up = DeadlineOf(parent);
  return up && up->clock == &clock && up->mono <= mono;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, state] = NewCancellable(parent.node_, DeadlineOf(parent.node_));
  return {Context(node), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  // A wall deadline is what the caller asked for; from here on it is a distance from now.
  const Duration left = deadline - clock.Now();
  const MonoTime mono = clock.Monotonic() + left;
  if (ParentEndsFirst(parent.node_, mono, clock)) return WithCancel(parent);
  auto [node, state] = NewWithDeadline(parent.node_, {deadline, mono, &clock}, left, clock);
  return {Context(node), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  const MonoTime mono = clock.Monotonic() + timeout;
  if (ParentEndsFirst(parent.node_, mono, clock)) return WithCancel(parent);
  auto [node, state] =
      NewWithDeadline(parent.node_, {clock.Now() + timeout, mono, &clock}, timeout, clock);
  return {Context(node), MakeCancel(state)};
}

Context Detached(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

Error SleepFor(const Context& ctx, Duration d, Clock& clock) {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration(0)) return Error();
  auto signal = std::make_shared<Signal>();
  auto timer = clock.AfterFunc(d, [signal] { signal->Fire(); });
  AfterFuncHandle handle = ctx.AfterFunc([signal] { signal->Fire(); });
  signal->Wait();
  handle.Stop();
  timer->Stop();
  // The context wins a tie: a caller that is being stopped should see it.
  return ctx.Err();
}

}  // namespace quillbay
