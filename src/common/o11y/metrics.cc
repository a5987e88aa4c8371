/*
 * Provides a metrics client that drops everything, and the extraction of metrics from an event's
 * fields. ExtractMetrics first emits the standard failure, error and warning counts, which can add
 * a "failure" field to the event. It then walks the Metric definitions. For each one it resolves
 * tag and value fields through GetField, renders tags with Value::AppendTo, and calls the client's
 * Count, Gauge or TimeInMilliseconds. Errors the client returns are ignored, while a value of the
 * wrong kind ends the process through Fatal.
 */
#include "common/o11y/metrics.h"

#include <algorithm>

namespace quillbay::o11y {

namespace {

// Every method returns an empty Error, which means success.
class DiscardingMetrics final : public ClosableMetricsProvider {
 public:
  Error Count(std::string_view, int64_t, const std::vector<std::string>&, double) override {
    return Error();
  }
  Error Gauge(std::string_view, double, const std::vector<std::string>&, double) override {
    return Error();
  }
  Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override {
    return Error();
  }
  Error TimeInMilliseconds(std::string_view, double, const std::vector<std::string>&,
                           double) override {
    return Error();
  }
  Error Close() override { return Error(); }
};

constexpr std::string_view kErrorSuffix = "_error";

// A field by its name, or else under "app." + name.
const Value* GetField(const Fields& fields, std::string_view name) {
  // An exact name wins over its "app." form: with both "user" and "app.user" present, "user" is
  // used.
  if (const Value* v = fields.Find(name)) return v;
  std::string app = "app.";
  app += name;
  return fields.Find(app);
}

// For example, name "class" with string value "db" yields "class:db".
std::string TagText(std::string_view name, const Value& value) {
  std::string tag(name);
  tag += ':';
  value.AppendTo(tag);
  return tag;
}

void StandardErrorMetrics(Fields& fields, MetricsProvider& client) {
  // An event that already has "failure" keeps it and sends no failure count.
  if (!fields.Find("failure")) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [](const Fields::Entry& e) { return e.key.ends_with(kErrorSuffix); });
    if (it != fields.end()) {
      // "db_error" gives "db". A key that is exactly "_error" sets failure to "", and no count is
      // sent for it.
      std::string failure = it->key.substr(0, it->key.size() - kErrorSuffix.size());
      fields.Set("failure", failure);
      if (!failure.empty()) {
        (void)client.Count("failure", 1, {TagText("class", failure)}, 1);
      }
    }
  }
  if (fields.Find("error")) (void)client.Count("error", 1, {"type:o11y"}, 1);
  if (fields.Find("warning")) (void)client.Count("warning", 1, {"type:o11y"}, 1);
}

void ExtractOne(const Fields& fields, const Metric& m, MetricsProvider& client) {
  std::vector<std::string> tags;
  tags.reserve(m.tag_fields.size() + 1);
  // A missing tag field is dropped quietly, and the metric is still sent with fewer tags.
  for (const std::string& name : m.tag_fields) {
    if (const Value* v = GetField(fields, name)) tags.push_back(TagText(name, *v));
  }
  const auto& kind = m.type;
  if (kind == kMetricCount) {
    // With no value field, a count adds 1 for each event.
    int64_t n = 1;
    if (!m.field.empty()) {
      const Value* v = GetField(fields, m.field);
      if (!v) return;
      if (auto* i = std::get_if<int64_t>(&v->get())) {
        n = *i;
      } else if (auto* u = std::get_if<uint64_t>(&v->get())) {
        n = static_cast<int64_t>(*u);
      } else {
        Fatal(m.field + " can not be coerced to int");
      }
    }
    // The fixed tag is added after the field tags.
    if (m.fixed_tag) tags.push_back(TagText(m.fixed_tag->name, m.fixed_tag->value));
    (void)client.Count(m.name, n, tags, 1);
  } else if (kind == kMetricGauge || kind == kMetricTimer) {
    const Value* v = GetField(fields, m.field);
    if (!v) return;
    double x;
    const auto& var = v->get();
    if (auto* f = std::get_if<double>(&var)) {
      x = *f;
    } else if (auto* i = std::get_if<int64_t>(&var)) {
      x = static_cast<double>(*i);
    } else if (auto* u = std::get_if<uint64_t>(&var)) {
      x = static_cast<double>(*u);
    } else if (auto* d = std::get_if<Duration>(&var); d && kind == kMetricTimer) {
      // duration_cast truncates toward zero, so 1.9 ms is sent as 1.
      x = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
    } else {
      Fatal(m.field + (kind == kMetricGauge ? " can not be coerced to float"
                                            : " can not be coerced to milliseconds"));
    }
    if (kind == kMetricGauge) {
      (void)client.Gauge(m.name, x, tags, 1);
    } else {
      (void)client.TimeInMilliseconds(m.name, x, tags, 1);
    }
  }
  // Other types are not ours to know: ignored.
}

}  // namespace

std::shared_ptr<ClosableMetricsProvider> NewDiscardingMetrics() {
  return std::make_shared<DiscardingMetrics>();
}

// The standard metrics run first, so a definition that tags by "failure" sees the value derived
// from an "_error" field.
void ExtractMetrics(Fields& fields, const std::vector<Metric>& metrics, MetricsProvider& client) {
  StandardErrorMetrics(fields, client);
  for (const Metric& m : metrics) ExtractOne(fields, m, client);
}

}  // namespace quillbay::o11y
