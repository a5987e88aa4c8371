/*
 * Generates random hex trace and span ids, and writes and reads the version-1 trace header
 * "1;trace_id=<id>,parent_id=<id>,context=<base64 JSON>". MarshalTraceHeader encodes the trace
 * fields as a JSON object. ParseTraceHeader splits the header on commas, keeps the three known
 * members, and turns the decoded object's members back into Values.
 */
#include "common/o11y/trace.h"

#include <nlohmann/json.hpp>
#include <random>

#include "common/base64.h"
#include "common/o11y/escape.h"

namespace quillbay::o11y {

namespace {

uint64_t Random64() {
  // One generator per thread: no lock on the span path. Seeded from the system's entropy.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen();
}

void AppendHex64(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  // Fills from the last digit backwards so the result is always 16 characters with leading zeros,
  // e.g. 255 gives "00000000000000ff".
  for (int i = 15; i >= 0; --i) {
    buf[i] = kHex[v & 0xF];
    v >>= 4;
  }
  out.append(buf, sizeof(buf));
}

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::null:
      return Value();
    default:  // objects and arrays have no Value of their own: keep their text
      return Value(j.dump());
  }
}

}  // namespace

// 32 hex characters from two separate 64-bit draws.
std::string NewTraceID() {
  std::string id;
  id.reserve(32);
  AppendHex64(id, Random64());
  AppendHex64(id, Random64());
  return id;
}

std::string NewSpanID() {
  std::string id;
  id.reserve(16);
  AppendHex64(id, Random64());
  return id;
}

std::string MarshalTraceHeader(std::string_view trace_id, std::string_view parent_id,
                               const Fields& trace_fields) {
  std::string json;
  AppendJsonObject(json, trace_fields);
  std::string out = "1;trace_id=";
  out += trace_id;
  out += ",parent_id=";
  out += parent_id;
  out += ",context=";
  out += Base64Encode(json);
  return out;
}

Result<TraceHeader> ParseTraceHeader(std::string_view header) {
  size_t semi = header.find(';');
  // A header with no ';' is rejected even if it holds a trace_id.
  if (semi == std::string_view::npos) return Error::New("trace header without a version");
  std::string_view version = header.substr(0, semi);
  if (version != "1") return Errorf("unrecognized version for trace header {}", version);
  TraceHeader out;
  std::string_view context;
  std::string_view rest = header.substr(semi + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view clause = rest.substr(0, comma);
    // With no further comma this clause was the last one, so the loop ends.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = clause.find('=');
    std::string_view key = clause.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : clause.substr(eq + 1);
    // Unknown members are skipped whether or not they have a value. A known one must contain '=',
    // though its value may be empty, e.g. "trace_id=" passes and leaves trace_id empty.
    bool known = key == "trace_id" || key == "parent_id" || key == "context";
    if (known && eq == std::string_view::npos)
      return Errorf("trace header member {} without a value", key);
    // A repeated member overwrites the earlier one.
    if (key == "trace_id") out.trace_id = value;
    if (key == "parent_id") out.parent_id = value;
    if (key == "context") context = value;
  }
  // A trace_id without a parent_id is allowed, but not the reverse.
  if (out.trace_id.empty() && !out.parent_id.empty()) {
    return Error::New("trace header has a parent_id but no trace_id");
  }
  if (!context.empty()) {
    auto json = Base64Decode(context);
    if (!json.ok()) return Wrap(json.error(), "trace header context");
    // Parsing without exceptions makes malformed JSON come back as a discarded value, which the
    // next line checks.
    auto parsed = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error::New("trace header context is not JSON");
    // A JSON null context is accepted and adds no fields.
    if (!parsed.is_object() && !parsed.is_null()) {
      return Error::New("trace header context is not a JSON object");
    }
    if (parsed.is_object()) {
      out.fields.reserve(parsed.size());
      for (const auto& [key, value] : parsed.items()) out.fields.Set(key, FromJson(value));
    }
  }
  return out;
}

}  // namespace quillbay::o11y
