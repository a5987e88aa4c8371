/*
 * Implements the core of the observability layer. This covers the text form of field Values and a
 * do-nothing Provider used whenever a Context carries none. It also covers free functions that
 * forward to the Context's provider, warnings marked by a shared sentinel error, descriptions of
 * caught exceptions, and parsing of baggage and propagation headers. The provider and the baggage
 * live in the Context under two private keys, set by WithProvider and WithBaggage. Because
 * FromContext falls back to the no-op provider, any call made on a Context without a provider does
 * nothing.
 */
#include "common/o11y/o11y.h"

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <typeinfo>

#include "common/o11y/metrics.h"

namespace quillbay::o11y {

// ---- Value ----------------------------------------------------------------------------------

Value::Value(const Error& e) {
  // A null Error leaves v_ default-constructed; otherwise the value holds only the message text.
  if (e) v_ = e.Message();
}

// The value keeps the text ToString returns, so it prints like any other string field.
Value::Value(const secret::String& s) : v_(s.ToString()) {}

namespace {

// The shortest text that reads back as v, in the %g style with exponent threshold 6
// (1e+06, 0.0001, 1e-05, 123456, 0.05).
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // like "-1.2345e+06"
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // The exponent's leading '+' is skipped because from_chars rejects it. A '-' is kept and parsed
  // as part of the number.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent is padded to at least two digits, as in "1e+06" or "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // For 123456, exp is 5 and dp is 6, equal to the digit count, so the digits are printed whole.
  // For 100, digits is "1" and dp is 3, so two zeros are appended.
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out += '.';
    out.append(digits, dp, std::string::npos);
  }
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "<nil>"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) {
      // 24 bytes holds the longest 64-bit value, 20 digits plus a sign.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof(buf), i);
      out.append(buf, res.ptr);
    }
    void operator()(uint64_t i) {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof(buf), i);
      out.append(buf, res.ptr);
    }
    void operator()(double d) { AppendFloat(out, d); }
    void operator()(const std::string& s) { out += s; }
    void operator()(Duration d) { out += FormatDuration(d); }
  };
  std::visit(Visitor{out}, v_);
}

std::string Value::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

// ---- no-op provider -------------------------------------------------------------------------

namespace {

class NoopSpan final : public Span {
 public:
  void AddField(std::string_view, Value) override {}
  void AddRawField(std::string_view, Value) override {}
  void End() override {}
  void RecordMetric(Metric) override {}
};

// One instance is created on first use and shared by every no-op span request, so callers get the
// same pointer each time.
const SpanPtr& TheNoopSpan() {
  static const SpanPtr span = std::make_shared<NoopSpan>();
  return span;
}

class NoopHelpers final : public Helpers {
 public:
  PropagationContext ExtractPropagation(const Context&) const override { return {}; }
  std::pair<Context, SpanPtr> InjectPropagation(const Context& ctx,
                                                const PropagationContext&) const override {
    return {ctx, TheNoopSpan()};
  }
  std::pair<std::string, std::string> TraceIDs(const Context&) const override { return {}; }
};

class Noop final : public Provider {
 public:
  void AddField(const Context&, std::string_view, Value) override {}
  void AddFieldToTrace(const Context&, std::string_view, Value) override {}
  void AddGlobalField(std::string_view, Value) override {}
  void Close(const Context&) override {}
  SpanPtr GetSpan(const Context&) override { return TheNoopSpan(); }
  const o11y::Helpers& Helpers() override { return helpers_; }
  void Log(const Context&, std::string_view, const std::vector<Pair>&) override {}
  o11y::MetricsProvider& MetricsProvider() override { return *metrics_; }
  std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view) override {
    return {ctx, TheNoopSpan()};
  }

 private:
  NoopHelpers helpers_;
  // A discarding client is held here, so MetricsProvider() can always return a reference that
  // stays valid.
  std::shared_ptr<ClosableMetricsProvider> metrics_ = NewDiscardingMetrics();
};

const ContextKey<ProviderPtr> kProviderKey("o11y.provider");
const ContextKey<Baggage> kBaggageKey("o11y.baggage");

}  // namespace

Provider& NoopProvider() {
  // The function-local static is built on first call and lives for the rest of the program.
  static Noop noop;
  return noop;
}

Provider& FromContext(const Context& ctx) {
  const ProviderPtr* p = ctx.Value(kProviderKey);
  // A key present with a null pointer also falls back to the no-op provider, while GetProvider
  // reports it as nullptr.
  return p && *p ? **p : NoopProvider();
}

ProviderPtr GetProvider(const Context& ctx) {
  const ProviderPtr* p = ctx.Value(kProviderKey);
  return p ? *p : nullptr;
}

Context WithProvider(const Context& ctx, ProviderPtr provider) {
  return WithValue(ctx, kProviderKey, std::move(provider));
}

// ---- module operations ----------------------------------------------------------------------

std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name) {
  return FromContext(ctx).StartSpan(ctx, name);
}

// A warning is checked first. So an error that is both a warning and a context error records
// "success" with a warning rather than "canceled".
void AddResultToSpan(Span& span, const Error& err) {
  if (IsWarning(err)) {
    span.AddRawField("warning", err.Message());
    span.AddRawField("result", "success");
  } else if (IsContextError(err)) {
    span.AddRawField("result", "canceled");
    span.AddRawField("warning", err.Message());
  } else if (err) {
    span.AddRawField("result", "error");
    span.AddRawField("error", err.Message());
  } else {
    span.AddRawField("result", "success");
  }
}

void End(const SpanPtr& span, const Error* err) {
  // A null span is ignored, and a null err records success.
  if (!span) return;
  AddResultToSpan(*span, err ? *err : Error());
  span->End();
}

void AddField(const Context& ctx, std::string_view key, Value value) {
  FromContext(ctx).AddField(ctx, key, std::move(value));
}

void AddFieldToTrace(const Context& ctx, std::string_view key, Value value) {
  FromContext(ctx).AddFieldToTrace(ctx, key, std::move(value));
}

void Log(const Context& ctx, std::string_view message, const std::vector<Pair>& pairs) {
  FromContext(ctx).Log(ctx, message, pairs);
}

void LogError(const Context& ctx, std::string_view name, const Error& err,
              const std::vector<Pair>& pairs) {
  // The span is started and ended at once, only to emit the error. The child context is discarded,
  // so later calls do not run inside this span.
  auto [unused, span] = StartSpan(ctx, name);
  for (const Pair& p : pairs) span->AddField(p.key, p.value);
  AddResultToSpan(*span, err);
  span->End();
}

// ---- warnings -------------------------------------------------------------------------------

namespace {

class MarkerError final : public ErrorNode {
 public:
  std::string Message() const override { return std::string(); }
};

}  // namespace

const Error& WarningMarker() {
  // IsWarning and IsWarningNoUnwrap compare against this one object. Only errors built from this
  // marker count as warnings, whatever their message.
  static const Error marker = Error::Make<MarkerError>();
  return marker;
}

Error NewWarning(std::string message) {
  // The message goes on a new error whose kind is the marker. IsWarning finds the marker through
  // Is, while IsWarningNoUnwrap matches only the marker itself.
  return WithKind(Error::New(std::move(message)), WarningMarker());
}

bool IsWarning(const Error& err) { return Is(err, WarningMarker()); }

bool IsWarningNoUnwrap(const Error& err) { return err && err == WarningMarker(); }

Metric Incr(std::string name, std::vector<std::string> tag_fields) {
  // The field is empty, so each event the metric is recorded on counts 1.
  return Metric{std::string(kMetricCount), std::move(name), "", std::nullopt,
                std::move(tag_fields)};
}

Metric Timing(std::string name, std::vector<std::string> tag_fields) {
  // A timer reads the event's "duration_ms" field, which may hold milliseconds or a Duration.
  return Metric{std::string(kMetricTimer), std::move(name), "duration_ms", std::nullopt,
                std::move(tag_fields)};
}

// ---- crashes --------------------------------------------------------------------------------

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // If demangling fails, the mangled name is returned unchanged. On success the demangler's buffer
  // is allocated with malloc, hence std::free.
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);  // NOLINT: allocated by the demangler
  return text;
}

}  // namespace

std::string DescribePanic(const std::exception_ptr& panic) {
  if (!panic) return "<nil>";
  try {
    // Rethrowing is the only way to see the held exception. The catch order tries std::string and
    // C strings first, then std::exception with its dynamic type name, and finally asks the ABI
    // for the type of anything else.
    std::rethrow_exception(panic);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("<nil>");
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : std::string("unknown exception");
  }
}

Error HandlePanic(const Context&, Span& span, const std::exception_ptr& panic) {
  std::string value = DescribePanic(panic);
  Error err = Error::New("panic handled: " + value);
  span.AddRawField("panic", value);
  span.AddRawField("has_panicked", "true");
  std::ostringstream stack;
  // The trace is captured here in the handler, so it shows where the exception was caught, not
  // where it was thrown.
  stack << boost::stacktrace::stacktrace();
  span.AddRawField("stack", stack.str());
  // Counts "panics", tagged from the span's "name" field when present.
  span.RecordMetric(Metric{std::string(kMetricCount), "panics", "", std::nullopt, {"name"}});
  return err;
}

// ---- baggage and propagation ----------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a form-encoded query ("+" is a blank).
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both characters after '%' must be hex digits, so "%2" at the end or "%zz" fails. The error
      // quotes up to three characters starting at the '%'.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape \"{}\"", bad);
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Commas become '&', so both work as separators: "a=1,b=2&a=3" gives {a: 1, b: 2}. A part without
// '=' gets an empty value, and empty parts are skipped. Parsing continues past bad parts, but the
// first error is returned and the whole result is discarded.
Result<Baggage> DeserializeBaggage(std::string_view text) {
  std::string query(text);
  for (char& c : query) {
    if (c == ',') c = '&';
  }
  Baggage out;
  Error first_err;
  std::string_view rest(query);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The semicolon check runs before the empty check, and any part containing ';' is an error,
    // not a separator.
    if (part.find(';') != std::string_view::npos) {
      if (!first_err) first_err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    if (!key.ok()) {
      if (!first_err) first_err = key.error();
      continue;
    }
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value.ok()) {
      if (!first_err) first_err = value.error();
      continue;
    }
    out.emplace(std::move(*key), std::move(*value));  // keeps the first value of a key
  }
  if (first_err) return first_err;
  return out;
}

// Each entry becomes a trace field with '-' replaced by '_', so "user-id" is added as "user_id".
// The baggage stored in the Context keeps its original keys.
Context WithBaggage(const Context& ctx, const Baggage& baggage) {
  Provider& provider = FromContext(ctx);
  for (const auto& [key, value] : baggage) {
    std::string field(key);
    for (char& c : field) {
      if (c == '-') c = '_';
    }
    provider.AddFieldToTrace(ctx, field, value);
  }
  return WithValue(ctx, kBaggageKey, baggage);
}

const Baggage* BaggageFromContext(const Context& ctx) { return ctx.Value(kBaggageKey); }

Baggage GetBaggage(const Context& ctx, std::string_view header) {
  // An empty header yields empty baggage without logging. A malformed one is logged with the raw
  // header and also yields empty baggage.
  if (header.empty()) return {};
  auto parsed = DeserializeBaggage(header);
  if (!parsed.ok()) {
    Log(ctx, "malformed baggage", {Field("baggage", std::string(header))});
    return {};
  }
  return std::move(*parsed);
}

// The first letter and every letter after '-' become uppercase, and all others lowercase. So
// "content-type" and "CONTENT-TYPE" both give "Content-Type", and "x-1a" gives "X-1a".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

PropagationContext PropagationContextFromHeader(const HeaderList& headers) {
  PropagationContext out;
  for (const auto& [name, value] : headers) {
    // Names that differ only in case collapse to one key here.
    out.headers.emplace(CanonicalHeaderKey(name), value);  // first value wins
  }
  return out;
}

}  // namespace quillbay::o11y
