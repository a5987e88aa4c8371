/*
 * Records spans in memory. StartSpan hands out Span objects that share the Trace of the span found
 * in the context, or start a new trace when there is none. Each Span collects fields and metrics
 * under its own lock. On End it copies them, merges trace and global fields under the provider's
 * lock, and appends the result, which wakes AwaitSpans. Spans hold the provider weakly, so a span
 * ended after the provider is gone records nothing.
 */
#include "common/o11y/testing.h"

#include <chrono>

namespace quillbay::o11y::testing {

std::string RecordedSpan::Text(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? "<absent>" : it->second.ToString();
}

class RecordingProvider::Span final : public o11y::Span {
 public:
  Span(std::weak_ptr<RecordingProvider> owner, std::shared_ptr<Trace> trace, std::string name,
       std::string id, std::string parent)
      : owner_(std::move(owner)), trace_(std::move(trace)) {
    rec_.name = std::move(name);
    rec_.trace_id = trace_->id;
    rec_.parent_id = std::move(parent);
    id_ = std::move(id);
  }
  void AddField(std::string_view key, Value v) override {
    MutexLock lock(mu_);
    std::string k(key);
    // Keys already starting with "app." are kept as they are, so "x" and "app.x" write the same
    // field.
    rec_.fields[k.rfind("app.", 0) == 0 ? k : "app." + k] = std::move(v);
  }
  void AddRawField(std::string_view key, Value v) override {
    MutexLock lock(mu_);
    rec_.fields[std::string(key)] = std::move(v);
  }
  void RecordMetric(Metric m) override {
    MutexLock lock(mu_);
    rec_.metrics.push_back(std::move(m));
  }
  void End() override {
    auto owner = owner_.lock();
    if (!owner) return;
    RecordedSpan rec;
    {
      MutexLock lock(mu_);
      // A second End returns here, so each span is recorded at most once.
      if (ended_) return;
      ended_ = true;
      rec = rec_;
    }
    {
      MutexLock lock(owner->mu_);
      // Trace fields overwrite span fields of the same key, while globals use emplace and never
      // replace a span or trace field.
      for (const auto& [k, v] : trace_->fields) rec.fields[k] = v;
      for (const auto& [k, v] : owner->globals_) rec.fields.emplace(k, v);
    }
    owner->Record(std::move(rec));
  }
  const std::shared_ptr<Trace>& trace() const { return trace_; }
  const std::string& id() const { return id_; }

 private:
  std::weak_ptr<RecordingProvider> owner_;
  std::shared_ptr<Trace> trace_;
  std::string id_;
  Mutex mu_;
  RecordedSpan rec_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

namespace {
const ContextKey<std::shared_ptr<o11y::Span>> kSpanKey("o11y.testing.span");
}  // namespace

std::pair<Context, SpanPtr> RecordingProvider::StartSpan(const Context& ctx,
                                                         std::string_view name) {
  std::shared_ptr<Trace> trace;
  std::string parent;
  if (auto* current = ctx.Value(kSpanKey)) {
    // kSpanKey is private to this file and only StartSpan stores under it, always a Span of this
    // class, so the cast holds.
    auto* span = static_cast<Span*>(current->get());
    trace = span->trace();
    parent = span->id();
  }
  std::string id;
  {
    MutexLock lock(mu_);
    // Span ids come from one counter and a new trace is named after its root, e.g. the first root
    // span has id "1" in trace "trace-1".
    id = std::to_string(next_id_++);
    if (!trace) {
      trace = std::make_shared<Trace>();
      trace->id = "trace-" + id;
    }
  }
  // weak_from_this gives an empty pointer unless the provider is owned by a shared_ptr; in that
  // case End records nothing.
  auto span = std::make_shared<Span>(weak_from_this(), trace, std::string(name), id, parent);
  std::shared_ptr<o11y::Span> base = span;
  return {WithValue(ctx, kSpanKey, base), span};
}

SpanPtr RecordingProvider::GetSpan(const Context& ctx) {
  auto* current = ctx.Value(kSpanKey);
  return current ? *current : nullptr;
}

void RecordingProvider::AddField(const Context& ctx, std::string_view key, Value value) {
  // Absent values are dropped here, whereas AddFieldToTrace stores any value.
  if (auto span = GetSpan(ctx); span && !value.absent()) span->AddField(key, std::move(value));
}

void RecordingProvider::AddFieldToTrace(const Context& ctx, std::string_view key, Value value) {
  auto* current = ctx.Value(kSpanKey);
  if (!current) return;
  auto* span = static_cast<Span*>(current->get());
  std::string k(key);
  MutexLock lock(mu_);
  // Trace fields are guarded by the provider's mutex rather than the span's, since spans of one
  // trace share them.
  span->trace()->fields[k.rfind("app.", 0) == 0 ? k : "app." + k] = std::move(value);
}

void RecordingProvider::AddGlobalField(std::string_view key, Value value) {
  MutexLock lock(mu_);
  globals_[std::string(key)] = std::move(value);
}

void RecordingProvider::Log(const Context& ctx, std::string_view message,
                            const std::vector<Pair>& pairs) {
  // A log is a childless span: it opens under the current span, takes the pairs as app fields, and
  // ends at once.
  auto [unused, span] = StartSpan(ctx, message);
  for (const auto& p : pairs) span->AddField(p.key, p.value);
  span->End();
}

void RecordingProvider::Record(RecordedSpan span) {
  {
    MutexLock lock(mu_);
    spans_.push_back(std::move(span));
  }
  // Notified after the lock is released; waiters recount under the lock.
  ended_.NotifyAll();
}

std::vector<RecordedSpan> RecordingProvider::Spans() const {
  MutexLock lock(mu_);
  return spans_;
}

std::vector<RecordedSpan> RecordingProvider::SpansNamed(const std::string& name) const {
  std::vector<RecordedSpan> out;
  for (auto& s : Spans()) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

bool RecordingProvider::AwaitSpans(const std::string& name, size_t n, Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  // The first pass counts without waiting. After a wait that reaches the deadline the spans are
  // counted once more before giving up, so a span recorded just before the deadline still counts.
  for (bool timed_out = false;; timed_out = !ended_.WaitUntil(mu_, deadline)) {
    size_t count = 0;
    for (const auto& s : spans_) count += s.name == name;
    if (count >= n) return true;
    if (timed_out) return false;
  }
}

std::map<std::string, Value> RecordingProvider::GlobalFields() const {
  MutexLock lock(mu_);
  return globals_;
}

}  // namespace quillbay::o11y::testing
