/*
 * Builds events from spans: a span keeps its fields, metrics and open children under its own lock
 * until End. Core::Send then merges in the process-wide fields, the trace ids and the trace-level
 * fields, records the span's metrics, lets the optional sampler drop the event and passes the rest
 * to the senders. Core is held by shared_ptr from the provider, its helpers and every span, so a
 * span can still send after the provider object is gone. All spans of one trace share a
 * TraceState. A parent holds its open children strongly and a child holds its parent only weakly.
 * The helpers turn the current span into a propagation header and back; a header received starts a
 * new local root in the remote trace.
 */
#include "common/o11y/provider.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "common/mutex.h"
#include "common/o11y/fields.h"
#include "common/o11y/metrics.h"
#include "common/o11y/trace.h"

namespace quillbay::o11y {

namespace {

using Steady = std::chrono::steady_clock;

std::string AppKey(std::string_view key) {
  std::string out;
  // "app." is 4 bytes, so one allocation is enough.
  out.reserve(key.size() + 4);
  out += "app.";
  out += key;
  return out;
}

// The key of an application field given to the provider: "app." is not doubled.
std::string ProviderAppKey(std::string_view key) {
  // Unlike SpanImpl::AddField, which always prefixes, a key passed to the provider keeps an "app."
  // it already has: "app.size" stays "app.size", while "size" becomes "app.size".
  return key.starts_with("app.") ? std::string(key) : AppKey(key);
}

// Returns an empty string when s is empty or all blank, so Core leaves the service name out. For
// example, " quillbay-runner " becomes "quillbay-runner".
std::string Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

std::string HostName() {
  // The buffer is one byte longer than gethostname is told, and it starts zeroed, so the name is
  // terminated even when it is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  // On failure the hostname is empty; meta.local_hostname is still set, only with an empty value.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
  return buf;
}

// One trace: shared by its spans.
struct TraceState {
  TraceState(std::string id, std::string remote_parent, Fields initial = {})
      : trace_id(std::move(id)), parent_id(std::move(remote_parent)), fields(std::move(initial)) {}
  const std::string trace_id;
  const std::string parent_id;  // the caller's span when continued from a header; else empty

  // Copies under the lock, so the propagation header can be built from the copy without holding
  // mu.
  Fields Snapshot() {
    MutexLock lock(mu);
    return fields;
  }

  Mutex mu;
  Fields fields GUARDED_BY(mu);  // trace-level fields, copied onto every span sent
};

class SpanImpl;

// What the provider and its spans share: configuration, senders and process-wide fields.
class Core {
 public:
  explicit Core(Config config);

  // A null clock_ means the real clocks: the system clock for start times and the steady clock for
  // durations.
  Time Now() const { return clock_ ? clock_->Now() : std::chrono::system_clock::now(); }
  MonoTime Monotonic() const { return clock_ ? clock_->Monotonic() : Steady::now(); }
  MetricsProvider& metrics() { return *metrics_; }

  // Copy-on-write: a new Fields is built from the current one and then swapped in. A reader that
  // already took the old pointer in Send keeps an unchanged snapshot while it merges without the
  // lock.
  void AddGlobal(std::string_view key, Value value) {
    MutexLock lock(globals_mu_);
    auto next = std::make_shared<Fields>(*globals_);
    next->Set(std::string(key), std::move(value));
    globals_ = std::move(next);
  }

  // Completes and writes the event of a span that has ended.
  void Send(const SpanImpl& span, Fields fields, const std::vector<Metric>& metrics,
            bool has_unsent_children);

  // The results of both are dropped, because the provider's Close returns nothing.
  void Close() {
    (void)sender_->Stop();
    (void)metrics_->Close();
  }

 private:
  Clock* const clock_;
  const std::shared_ptr<ClosableMetricsProvider> metrics_;
  const std::unique_ptr<MultiSender> sender_;
  // Empty when sampling is off; then every event goes on to the senders.
  const std::optional<TraceSampler> sampler_;

  Mutex globals_mu_;
  std::shared_ptr<const Fields> globals_ GUARDED_BY(globals_mu_);  // replaced, never changed
};

// One span. sent_ is set once, by the first End, and after that Set, RecordMetric and AddChild do
// nothing, so at most one event is sent per span.
class SpanImpl final : public Span {
 public:
  SpanImpl(std::shared_ptr<Core> core, std::shared_ptr<TraceState> trace,
           const std::shared_ptr<SpanImpl>& parent, bool async)
      : core_(std::move(core)),
        trace_(std::move(trace)),
        parent_(parent),
        span_id_(NewSpanID()),
        parent_id_(parent ? parent->span_id_ : trace_->parent_id),
        root_(parent == nullptr),
        async_(async),
        start_(core_->Now()),
        start_mono_(core_->Monotonic()) {
    fields_.reserve(32);  // room for the fields the event adds when sent
  }

  // MustValidateKey stops the process on a key with "-". Keys from this method always get the
  // "app." prefix, even if they already start with it.
  void AddField(std::string_view key, Value value) override {
    MustValidateKey(key);
    Set(AppKey(key), std::move(value));
  }

  void AddRawField(std::string_view key, Value value) override {
    MustValidateKey(key);
    Set(std::string(key), std::move(value));
  }

  // Metrics are only stored here; Send computes them from the finished event's fields, so they can
  // use duration_ms and result.
  void RecordMetric(Metric metric) override {
    MutexLock lock(mu_);
    if (!sent_) metrics_.push_back(std::move(metric));
  }

  void End() override {
    std::vector<std::shared_ptr<SpanImpl>> children;
    Fields fields;
    std::vector<Metric> metrics;
    {
      // State is moved out under the lock, and the lock is released before ending children: a
      // child's End calls RemoveChild on this span, which takes mu_ again.
      MutexLock lock(mu_);
      if (sent_) return;
      sent_ = true;
      children.swap(children_);
      fields = std::move(fields_);
      metrics.swap(metrics_);
    }
    // Leaving the parent's list means the parent's children_ holds only unsent children, and that
    // decides whether the parent is "mid" or "leaf".
    if (auto parent = parent_.lock()) parent->RemoveChild(this);
    // Synchronous children that are still open go out with their parent; asynchronous ones are
    // sent only by their own End.
    for (auto& child : children) {
      // Synchronous children end first, so their events are written before their parent's.
      if (!child->async_) child->End();
    }
    // has_unsent_children is true when any child was still open at End, including asynchronous
    // ones that stay open.
    core_->Send(*this, std::move(fields), metrics, !children.empty());
  }

  // Sets a field unless the span has been sent.
  void Set(std::string key, Value value) {
    MutexLock lock(mu_);
    if (!sent_) fields_.Set(std::move(key), std::move(value));
  }

  void AddChild(const std::shared_ptr<SpanImpl>& child) {
    MutexLock lock(mu_);
    if (!sent_) children_.push_back(child);
  }

  void RemoveChild(const SpanImpl* child) {
    // removed is declared before lock, so it is destroyed after the lock is released. If it held
    // the last reference, the child is destroyed outside mu_.
    std::shared_ptr<SpanImpl> removed;  // released outside the lock
    MutexLock lock(mu_);
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const auto& c) { return c.get() == child; });
    if (it == children_.end()) return;
    removed = std::move(*it);
    children_.erase(it);
  }

  const std::shared_ptr<TraceState>& trace() const { return trace_; }
  const std::string& span_id() const { return span_id_; }
  const std::string& parent_id() const { return parent_id_; }
  Time start() const { return start_; }

  // On the monotonic reading: a wall-clock step while the span is open must not show.
  Duration Elapsed() const { return core_->Monotonic() - start_mono_; }

  // Root status is checked first. A span with no local parent is "root", or "subroot" when it
  // continues a remote trace. Spans from StartSpan are "async". Only synchronous spans such as
  // Log's can be "mid" or "leaf".
  std::string_view SpanType(bool has_unsent_children) const {
    if (root_) return trace_->parent_id.empty() ? "root" : "subroot";
    if (async_) return "async";
    return has_unsent_children ? "mid" : "leaf";
  }

 private:
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<TraceState> trace_;
  // Weak, because the parent owns its children through children_; a strong link back would form a
  // cycle.
  const std::weak_ptr<SpanImpl> parent_;
  const std::string span_id_;
  const std::string parent_id_;  // the parent span's id, or the remote parent; may be empty
  const bool root_;              // first span of its trace in this process
  const bool async_;
  const Time start_;
  const MonoTime start_mono_;

  Mutex mu_;
  bool sent_ GUARDED_BY(mu_) = false;
  Fields fields_ GUARDED_BY(mu_);
  std::vector<Metric> metrics_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<SpanImpl>> children_ GUARDED_BY(mu_);  // started, not sent
};

using SpanImplPtr = std::shared_ptr<SpanImpl>;

// The Context key under which the current span travels; contexts from StartSpan and
// InjectPropagation carry it.
const ContextKey<SpanImplPtr> kSpanKey("o11y.span");

// Returns null when ctx holds no span, and callers treat that as "no trace".
SpanImplPtr SpanFrom(const Context& ctx) {
  const SpanImplPtr* span = ctx.Value(kSpanKey);
  return span ? *span : nullptr;
}

// Without a key function, every event gets the empty key, so they all share that key's rate from
// sample_rates.
Core::Core(Config config)
    : clock_(config.clock),
      metrics_(config.metrics ? std::move(config.metrics) : NewDiscardingMetrics()),
      sender_(NewSender(config.format, config.writer ? config.writer : StderrWriter())),
      sampler_(config.sample_traces
                   ? std::optional<TraceSampler>(
                         std::in_place,
                         config.sample_key_func ? std::move(config.sample_key_func)
                                                : [](const Fields&) { return std::string(); },
                         std::move(config.sample_rates))
                   : std::nullopt) {
  // The globals are built once here and then changed only through AddGlobal. The service name goes
  // under both keys, and only when the trimmed name is not empty.
  auto globals = std::make_shared<Fields>();
  globals->Set("meta.local_hostname", HostName());
  globals->Set(std::string(kTracerVersionKey), std::string(kTracerVersion));
  if (std::string name = Trim(config.service_name); !name.empty()) {
    globals->Set("service_name", name);
    globals->Set("service.name", name);
  }
  globals_ = std::move(globals);
  (void)sender_->Start();  // "no senders configured" only means format "none"
}

// Order matters. The span's fields come first, and the globals are merged under them. The trace
// ids are then set over whatever the span had. Trace-level fields are merged over everything
// before them, so they replace a span's own value of the same key. meta.span_type is set last and
// cannot be overridden.
void Core::Send(const SpanImpl& span, Fields fields, const std::vector<Metric>& metrics,
                bool has_unsent_children) {
  Event ev;
  ev.fields = std::move(fields);
  ev.timestamp = span.start();
  std::shared_ptr<const Fields> globals;
  {
    MutexLock lock(globals_mu_);
    // Only the pointer is copied under the lock; the merge below reads a snapshot that AddGlobal
    // replaces but never changes.
    globals = globals_;
  }
  ev.fields.MergeUnder(*globals);
  // The monotonic elapsed time in fractional milliseconds: 50 µs gives 0.05.
  ev.fields.Set("duration_ms", std::chrono::duration<double, std::milli>(span.Elapsed()).count());
  ev.fields.Set("trace.trace_id", span.trace()->trace_id);
  // A local root with no remote parent has an empty parent id, so the key is left out.
  if (!span.parent_id().empty()) ev.fields.Set("trace.parent_id", span.parent_id());
  ev.fields.Set("trace.span_id", span.span_id());
  {
    // The trace mutex is taken because AddFieldToTrace may write these fields from another thread.
    MutexLock lock(span.trace()->mu);
    ev.fields.MergeOver(span.trace()->fields);
  }
  ev.fields.Set("meta.span_type", span.SpanType(has_unsent_children));

  // Metrics are recorded before sampling, so an event the sampler drops still feeds its counts.
  ExtractMetrics(ev.fields, metrics, *metrics_);
  if (sampler_ && !sampler_->Hook(ev)) return;
  sender_->Add(ev);
}

class HelpersImpl final : public Helpers {
 public:
  explicit HelpersImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The header carries the trace id, this span's id (which becomes the receiver's parent) and a
  // copy of the trace-level fields. The same string goes into parent and into the header map.
  PropagationContext ExtractPropagation(const Context& ctx) const override {
    SpanImplPtr span = SpanFrom(ctx);
    if (!span) return {};
    PropagationContext out;
    out.parent =
        MarshalTraceHeader(span->trace()->trace_id, span->span_id(), span->trace()->Snapshot());
    out.headers.emplace(std::string(kTraceHeaderName), out.parent);
    return out;
  }

  std::pair<Context, SpanPtr> InjectPropagation(const Context& ctx,
                                                const PropagationContext& prop) const override;

  // The second value is the trace's remote parent, not this span's parent. Both are empty when ctx
  // has no span.
  std::pair<std::string, std::string> TraceIDs(const Context& ctx) const override {
    SpanImplPtr span = SpanFrom(ctx);
    if (!span) return {};
    return {span->trace()->trace_id, span->trace()->parent_id};
  }

 private:
  const std::shared_ptr<Core> core_;
};

class EventProvider final : public Provider {
 public:
  // helpers_ is declared after core_, so core_ is already built when helpers_ copies it.
  explicit EventProvider(Config config)
      : core_(std::make_shared<Core>(std::move(config))), helpers_(core_) {}

  void AddField(const Context& ctx, std::string_view key, Value value) override {
    MustValidateKey(key);
    SpanImplPtr span = SpanFrom(ctx);
    // Absent values and calls without a span are dropped. AddFieldToTrace, unlike this method,
    // stores absent values too.
    if (span && !value.absent()) span->Set(ProviderAppKey(key), std::move(value));
  }

  void AddFieldToTrace(const Context& ctx, std::string_view key, Value value) override {
    MustValidateKey(key);
    SpanImplPtr span = SpanFrom(ctx);
    if (!span) return;
    MutexLock lock(span->trace()->mu);
    span->trace()->fields.Set(ProviderAppKey(key), std::move(value));
  }

  void AddGlobalField(std::string_view key, Value value) override {
    MustValidateKey(key);
    core_->AddGlobal(key, std::move(value));
  }

  // The context is not used; the senders are stopped and the metrics client is closed.
  void Close(const Context&) override { core_->Close(); }

  SpanPtr GetSpan(const Context& ctx) override { return SpanFrom(ctx); }

  const o11y::Helpers& Helpers() override { return helpers_; }

  // A synchronous child of the current span that ends at once, so its event is written
  // immediately, normally as "leaf". With no span in ctx, it becomes the root of a new trace.
  void Log(const Context& ctx, std::string_view message, const std::vector<Pair>& pairs) override {
    SpanImplPtr span = NewSpan(SpanFrom(ctx), /*async=*/false, message);
    for (const Pair& p : pairs) span->AddField(p.key, p.value);
    span->End();
  }

  o11y::MetricsProvider& MetricsProvider() override { return core_->metrics(); }

  // Every span started here is asynchronous. The returned context carries it, so spans started
  // from that context become its children.
  std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name) override {
    SpanImplPtr span = NewSpan(SpanFrom(ctx), /*async=*/true, name);
    return {WithValue(ctx, kSpanKey, span), span};
  }

 private:
  // A child of parent, or the root span of a new trace when there is no parent.
  SpanImplPtr NewSpan(const SpanImplPtr& parent, bool async, std::string_view name) {
    SpanImplPtr span;
    if (parent) {
      // The child shares the parent's TraceState and is registered as an open child. If the parent
      // was already sent, AddChild ignores it.
      span = std::make_shared<SpanImpl>(core_, parent->trace(), parent, async);
      parent->AddChild(span);
    } else {
      // A new trace with no remote parent, so the span's type is "root".
      span = std::make_shared<SpanImpl>(
          core_, std::make_shared<TraceState>(NewTraceID(), std::string()), nullptr, false);
    }
    // "name" is stored as a raw key, with no "app." prefix.
    span->Set("name", std::string(name));
    return span;
  }

  std::shared_ptr<Core> core_;
  HelpersImpl helpers_;
};

std::pair<Context, SpanPtr> HelpersImpl::InjectPropagation(const Context& ctx,
                                                           const PropagationContext& prop) const {
  // A non-empty parent string takes precedence over the header map.
  std::string_view header = prop.parent;
  if (header.empty()) {
    auto it = prop.headers.find(std::string(kTraceHeaderName));
    if (it != prop.headers.end()) header = it->second;
  }
  TraceHeader parsed;
  if (!header.empty()) {
    auto result = ParseTraceHeader(header);
    if (result.ok()) parsed = std::move(*result);  // a malformed header starts a fresh trace
  }
  // A missing trace id starts a new trace, and any parent id is dropped, so "1;parent_id=x" gives
  // a plain root. A trace id alone keeps that id with an empty parent, so the span is "root"
  // rather than "subroot".
  if (parsed.trace_id.empty()) {
    parsed.trace_id = NewTraceID();
    parsed.parent_id.clear();
  }
  auto trace = std::make_shared<TraceState>(std::move(parsed.trace_id), std::move(parsed.parent_id),
                                            std::move(parsed.fields));
  // Any span in ctx is ignored: the new span is the local root of the trace named by the header.
  auto span = std::make_shared<SpanImpl>(core_, std::move(trace), nullptr, false);
  return {WithValue(ctx, kSpanKey, span), span};
}

}  // namespace

std::unique_ptr<MultiSender> NewSender(std::string_view format, SinkPtr w) {
  auto multi = std::make_unique<MultiSender>();
  // A MultiSender with no senders: Start reports an error, and Add writes nothing.
  if (format == "none") return multi;
  if (format == "text") {
    multi->AddSender(std::make_unique<TextSender>(std::move(w), false));
  } else if (format == "colour" || format == "color") {
    multi->AddSender(std::make_unique<TextSender>(std::move(w), true));
  } else {
    multi->AddSender(std::make_unique<JsonSender>(std::move(w)));
  }
  return multi;
}

ProviderPtr NewProvider(Config config) {
  return std::make_shared<EventProvider>(std::move(config));
}

}  // namespace quillbay::o11y
