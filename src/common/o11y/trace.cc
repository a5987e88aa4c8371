#include "common/o11y/trace.h"

#include <nlohmann/json.hpp>
#include <random>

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
  for (int i = 15; i >= 0; --i) {
    buf[i] = kHex[v & 0xF];
    v >>= 4;
  }
  out.append(buf, sizeof(buf));
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding, as the header's writers produce it.
Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Error::New("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : B64Value(in[i + k]);
      if (d < 0) return Errorf("illegal base64 data at input byte {}", i + k);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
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
  if (semi == std::string_view::npos) return Error::New("trace header without a version");
  std::string_view version = header.substr(0, semi);
  if (version != "1") return Errorf("unrecognized version for trace header {}", version);
  TraceHeader out;
  std::string_view context;
  std::string_view rest = header.substr(semi + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view clause = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = clause.find('=');
    std::string_view key = clause.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : clause.substr(eq + 1);
    bool known = key == "trace_id" || key == "parent_id" || key == "context";
    if (known && eq == std::string_view::npos)
      return Errorf("trace header member {} without a value", key);
    if (key == "trace_id") out.trace_id = value;
    if (key == "parent_id") out.parent_id = value;
    if (key == "context") context = value;
  }
  if (out.trace_id.empty() && !out.parent_id.empty()) {
    return Error::New("trace header has a parent_id but no trace_id");
  }
  if (!context.empty()) {
    auto json = Base64Decode(context);
    if (!json.ok()) return Wrap(json.error(), "trace header context");
    auto parsed = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error::New("trace header context is not JSON");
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
