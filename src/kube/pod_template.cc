/*
 * Reads the task pod config in three stages: FirstDocument cuts the first YAML document out of the
 * stream, yaml-cpp parses it, and ToJson turns the node tree into nlohmann JSON, resolving plain
 * scalars by YAML 1.2's core schema and refusing text that is not UTF-8. Decode then fits that
 * JSON to TaskPodConfig, checking each resource class's pod members with ValidateStrict and
 * filling in labels and a container. One Budget is shared across the whole ToJson recursion and
 * caps both visited values and nesting. Conversion errors come from YamlError with a 1-based line;
 * fit errors are wrapped with kDecodePrefix and carry a SchemaError path.
 */
#include "kube/pod_template.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <istream>
#include <system_error>

#include "kube/schema.h"

namespace quillbay::k8s {
namespace {

using nlohmann::json;

// Both error families start with this text, and kDecodePrefix repeats it so that decode errors
// read as one chain.
constexpr std::string_view kParsePrefix = "error parsing task pod config";
constexpr std::string_view kDecodePrefix =
    "error parsing task pod config: error unmarshaling JSON: while decoding JSON";

// A document ends at a line that starts with "---" followed by nothing but blanks or a comment.
// Separators before any content are skipped; the first document with any bytes is the one read.
bool IsSeparator(const std::string& line) {
  // A line shorter than three characters compares unequal and so counts as content; "----" also
  // stays content, because the character after the three dashes is neither a blank nor '#'.
  if (line.compare(0, 3, "---") != 0) return false;
  // Example: "--- # next" finds '#' and "---\r" finds nothing, so both separate documents; "--- a"
  // finds 'a' and is kept as a content line.
  size_t rest = line.find_first_not_of(" \t\r", 3);
  return rest == std::string::npos || line[rest] == '#';
}

// Each kept line gets a newline, so a last line without one still ends in one. A blank line counts
// as content: for "\n---\nresourceClasses: ..." doc is "\n" when the separator is met, so that
// blank document is returned and the classes after it are never read.
Result<std::string> FirstDocument(std::istream& in) {
  std::string doc;
  std::string line;
  // Cleared so that a failed read reports its own errno, not one left over from an earlier call.
  errno = 0;
  while (std::getline(in, line)) {
    if (IsSeparator(line)) {
      if (!doc.empty()) return doc;
      continue;
    }
    doc += line;
    doc += '\n';
  }
  // getline stops at the end of input by setting eof and fail, which is normal here; only badbit
  // marks a failed read. When errno was not set, the cause is "read failed".
  if (in.bad()) {
    std::string cause = errno != 0 ? std::generic_category().message(errno) : "read failed";
    return Errorf("error reading task pod config: {}", cause);
  }
  return doc;
}

// text as a JSON string; bytes that are not UTF-8 become U+FFFD rather than an exception.
std::string Quote(const std::string& text) {
  // Used for keys in messages and paths: indent -1 gives one line and ensure_ascii false keeps
  // UTF-8 as it is, so the key a renders as "a".
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

Error YamlError(const YAML::Mark& mark, std::string_view what) {
  return Errorf("{}: error converting YAML to JSON: yaml: line {}: {}", kParsePrefix, mark.line + 1,
                what);
}

// The core schema's patterns, matched by hand: std::regex recurses per character and would
// overflow the stack on a long scalar.
size_t SkipWhile(std::string_view s, size_t i, int (*pred)(int)) {
  while (i < s.size() && pred(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}
size_t SkipSign(std::string_view s, size_t i) {
  // At most one sign is taken; in "+-1" the second sign is left for the digit scan, which rejects
  // it.
  return i < s.size() && (s[i] == '-' || s[i] == '+') ? i + 1 : i;
}
int IsDigit(int c) { return c >= '0' && c <= '9'; }
int IsOctalDigit(int c) { return c >= '0' && c <= '7'; }
int IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?[0-9]+, 0o[0-7]+ and 0x[0-9a-fA-F]+.
bool IsDecimal(std::string_view s) {
  // A lone sign fails: for "-" start is 1, equal to the size, so no digit follows.
  size_t start = SkipSign(s, 0);
  return s.size() > start && SkipWhile(s, start, IsDigit) == s.size();
}
bool IsPrefixed(std::string_view s, std::string_view prefix, int (*pred)(int)) {
  // At least one digit must follow the prefix, the prefix is matched in lower case only, and no
  // sign may precede it, so "0x", "0X10" and "-0x1" are not integers here.
  return s.size() > prefix.size() && s.substr(0, prefix.size()) == prefix &&
         SkipWhile(s, prefix.size(), pred) == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = SkipSign(s, 0);
  size_t int_end = SkipWhile(s, i, IsDigit);
  bool int_digits = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    size_t frac_end = SkipWhile(s, i + 1, IsDigit);
    // Here the text had no integer digits, so the dot needs a digit after it: "." fails and ".5"
    // passes, while "1." passes because its integer part had digits.
    if (!int_digits && frac_end == i + 1) return false;
    i = frac_end;
  } else if (!int_digits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t exp_start = SkipSign(s, i + 1);
    i = SkipWhile(s, exp_start, IsDigit);
    // An exponent marker needs digits after its optional sign, so "1e" and "1e+" are not floats
    // and end up as strings.
    if (i == exp_start) return false;
  }
  return i == s.size();
}

// A plain scalar resolved as YAML 1.2's core schema does.
Result<json> PlainScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // An empty plain scalar resolves to null, as do the tilde and these three spellings of null;
  // other spellings such as "nULL" fall through to text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json(true);
  if (s == "false" || s == "False" || s == "FALSE") return json(false);
  // Parses the unsigned magnitude, then applies the sign. Non-negative values up to INT64_MAX
  // become int64 and larger ones up to UINT64_MAX uint64; a negative magnitude up to 2^63 becomes
  // int64, so "-9223372036854775808" gives INT64_MIN through unsigned wrap-around. Overflow, or a
  // negative magnitude past 2^63, gives nullopt and the text is tried as a float next.
  auto integer = [&](std::string_view digits, int base) -> std::optional<json> {
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) {
      if (n <= static_cast<uint64_t>(INT64_MAX)) return json(static_cast<int64_t>(n));
      return json(n);
    }
    if (n <= static_cast<uint64_t>(INT64_MAX) + 1) return json(static_cast<int64_t>(0 - n));
    return std::nullopt;
  };
  std::optional<json> n;
  // The three tests exclude each other, since a prefixed form holds a letter that IsDecimal
  // rejects; "0o17" gives 15 and "0x1F" gives 31.
  if (IsDecimal(s)) n = integer(s, 10);
  if (IsPrefixed(s, "0o", IsOctalDigit)) n = integer(std::string_view(s).substr(2), 8);
  if (IsPrefixed(s, "0x", IsHexDigit)) n = integer(std::string_view(s).substr(2), 16);
  if (n) return *n;
  // Example: "1e3" becomes the double 1000.0, not the integer 1000, and a 30-digit integer becomes
  // 1.2345678901234568e+29.
  if (IsFloat(s)) {  // also integers too large for 64 bits
    std::string_view text = s;
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // For "1e400" from_chars reports result_out_of_range, which becomes a conversion error rather
    // than an infinity.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return YamlError(node.Mark(), "number out of range: " + s);
    }
    return json(d);
  }
  // One sign is stripped for the infinity test, and the sign in the message comes from s[0], so
  // ".inf" and "+.inf" both report +Inf; NaN below is matched only without a sign.
  std::string_view unsigned_s = std::string_view(s).substr(SkipSign(s, 0));
  if (unsigned_s == ".inf" || unsigned_s == ".Inf" || unsigned_s == ".INF") {
    return YamlError(node.Mark(), s[0] == '-' ? "json: unsupported value: -Inf"
                                              : "json: unsupported value: +Inf");
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return YamlError(node.Mark(), "json: unsupported value: NaN");
  }
  // Anything left, such as "yes", "1_000" or "0X10", stays a string.
  return json(s);
}

// The length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Lead bytes C0, C1 and F5 to FF could only start overlong or out-of-range forms, and 80 to BF
  // are continuation bytes; all of them reach the final else and give 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrower second-byte bounds drop overlong three-byte forms after E0 and the surrogates
    // U+D800 to U+DFFF after ED.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 the bound drops overlong four-byte forms; after F4 it stops the range at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length check comes before any later byte is read, so a truncated sequence at the end gives
  // 0 instead of reading past s. Example: "\xc3(" has lead C3, so n is 2, and '(' lies below 0x80,
  // giving 0.
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsUtf8(std::string_view s) {
  // Advances by each sequence's length, so a continuation byte is never taken as a lead byte.
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if ((n = Utf8Length(s, i)) == 0) return false;
  }
  return true;
}

// Aliases let a small file stand for a huge value, or an endless one when an anchor's value
// refers to itself; the conversion stops at these bounds instead of exhausting memory or stack.
// Without aliases a document has fewer values than bytes, so only aliasing meets the first.
struct Budget {
  // Counts down once per node visit, so each expansion of an alias is paid for again.
  size_t values_left;
  // Number of sequences and maps currently open on the recursion path.
  int depth = 0;
};
constexpr size_t kMaxAliasedValues = 100000;
constexpr int kMaxDepth = 1000;

// Every text must be UTF-8 (a raw byte, or a surrogate written as a "\u" escape, may not be):
// the template is sent on as JSON.
Result<json> ToJson(const YAML::Node& node, Budget& budget) {
  // Tested before the decrement, so the unsigned count never wraps below zero.
  if (budget.values_left == 0) {
    return YamlError(node.Mark(), "document contains excessive aliasing");
  }
  --budget.values_left;
  // Every node, scalars included, is checked, so a value nested 1000 containers deep fails. A
  // self-referring anchor nests one more map per step and meets this bound after 1000 steps, well
  // before the value budget.
  if (budget.depth >= kMaxDepth) {
    return YamlError(node.Mark(), fmt::format("exceeded max depth of {}", kMaxDepth));
  }
  switch (node.Type()) {
    // Undefined nodes and empty values both become JSON null.
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      // Checked before the tag test, so quoted, block and plain scalars are all refused when not
      // UTF-8.
      if (!IsUtf8(node.Scalar())) return YamlError(node.Mark(), "invalid UTF-8 in a scalar");
      // Quoted and block scalars ("!") and explicit strings stay text.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return json(node.Scalar());
      return PlainScalar(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      ++budget.depth;
      // Items are appended in order, and the first failing item's error is returned as it is.
      for (const YAML::Node& item : node) {
        Result<json> v = ToJson(item, budget);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
      --budget.depth;
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      ++budget.depth;
      for (const auto& pair : node) {
        // A sequence or map used as a key has no JSON form, so it is refused.
        if (!pair.first.IsScalar()) return YamlError(pair.first.Mark(), "invalid map key");
        const std::string& key = pair.first.Scalar();
        if (!IsUtf8(key)) return YamlError(pair.first.Mark(), "invalid UTF-8 in a scalar");
        if (out.contains(key)) {
          return YamlError(pair.first.Mark(), fmt::format("key {} already set in map", Quote(key)));
        }
        Result<json> v = ToJson(pair.second, budget);
        if (!v) return v.error();
        // nlohmann's default object keeps its keys sorted, so the file's key order is not kept.
        out[key] = std::move(*v);
      }
      --budget.depth;
      return out;
    }
  }
  // Reached only for a node type outside the cases above.
  return json(nullptr);
}

// The cause keeps its type through the wrapping, so As<SchemaError> still finds the path on the
// returned error.
Error DecodeError(Error err) { return Wrap(err, kDecodePrefix); }

Error TypeError(std::string_view what, std::string_view field, std::string_view go_type,
                std::string path) {
  // With an empty field the message names only the Go type, as for a top level that is not an
  // object; otherwise it names the field, e.g. ResourceClass.resourceClasses.token for a token of
  // the wrong kind.
  std::string message =
      field.empty()
          ? fmt::format("json: cannot unmarshal {} into Go value of type {}", what, go_type)
          : fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, field,
                        go_type);
  return DecodeError(Error::Make<SchemaError>(std::move(message), std::move(path)));
}

std::string JsonKind(const json& v) {
  // Every caller rules out null first, so whatever is not a string, bool, object or array is a
  // number.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "number";
}

Result<ResourceClass> DecodeEntry(const std::string& name, const json& entry) {
  // Example: class a gives resourceClasses["a"], the prefix of every path reported inside the
  // entry.
  std::string path = "resourceClasses[" + Quote(name) + "]";
  if (!entry.is_null() && !entry.is_object()) {
    return TypeError(JsonKind(entry), "TaskPodConfig.resourceClasses", "k8s.ResourceClass", path);
  }
  ResourceClass rc;
  // A null entry, as "a:" with no value, is treated as an empty object and so gets only the
  // defaults below.
  json pod = entry.is_object() ? entry : json::object();
  json token = nullptr;
  // The token is taken out before the schema check, so the rest of the entry is checked as a pod
  // template alone.
  if (auto it = pod.find("token"); it != pod.end()) {
    token = std::move(*it);
    pod.erase(it);
  }
  // The pod template's members sit inline in the entry, beside the token.
  ValuePlace place{.go_struct = "ResourceClass", .go_fields = "resourceClasses", .path = path};
  // Schema errors in the pod members are reported before a token of the wrong type is.
  if (Error err = ValidateStrict(pod, "V1PodTemplateSpec", place)) return DecodeError(err);
  // A missing or null token leaves rc.token empty; any other non-string, such as 123, is a type
  // error at the entry's path plus ".token".
  if (token.is_string()) {
    rc.token = secret::String(token.get<std::string>());
  } else if (!token.is_null()) {
    return TypeError(JsonKind(token), "ResourceClass.resourceClasses.token", "string",
                     path + ".token");
  }

  // operator[] on this non-const copy inserts a null member when absent, which is then replaced by
  // an object; metadata or labels that are present stay as the schema check accepted them.
  json& metadata = pod["metadata"];
  if (metadata.is_null()) metadata = json::object();
  if (json& labels = metadata["labels"]; labels.is_null()) labels = json::object();
  json& spec = pod["spec"];
  if (spec.is_null()) spec = json::object();
  // Null or empty containers become a single empty object, so "containers: []" gives [{}].
  if (json& containers = spec["containers"]; containers.is_null() || containers.empty()) {
    containers = json::array({json::object()});
  }
  rc.pod_template = std::move(pod);
  return rc;
}

Result<TaskPodConfig> Decode(const json& root) {
  TaskPodConfig config;
  // An empty file, or one holding only comments, parses to a null node and gives a config with no
  // classes, which Validate then refuses.
  if (root.is_null()) return config;
  if (!root.is_object()) return TypeError(JsonKind(root), "", "k8s.TaskPodConfig", "");
  for (const auto& [key, value] : root.items()) {
    // Only resourceClasses is known; an unknown key's path is the bare key, as "resourceclasses"
    // for a wrongly cased name.
    if (key != "resourceClasses") {
      return DecodeError(
          Error::Make<SchemaError>(fmt::format("json: unknown field {}", Quote(key)), key));
    }
    // "resourceClasses:" with no value is skipped like an absent key.
    if (value.is_null()) continue;
    if (!value.is_object()) {
      return TypeError(JsonKind(value), "TaskPodConfig.resourceClasses",
                       "map[string]k8s.ResourceClass", key);
    }
    for (const auto& [name, entry] : value.items()) {
      Result<ResourceClass> rc = DecodeEntry(name, entry);
      if (!rc) return rc.error();
      // Names are not checked here, so an empty name is kept; repeated names cannot reach this
      // point because ToJson already refused them.
      config.resource_classes.emplace(name, std::move(*rc));
    }
  }
  return config;
}

}  // namespace

Error TaskPodConfig::Validate() const {
  if (resource_classes.empty()) return Error::New("must set at least one resourceClass");
  for (const auto& [name, rc] : resource_classes) {
    // Names are map keys, so at most one can be empty, and that one fails.
    if (name.empty()) return Error::New("resourceClasses.name must be set");
  }
  return {};
}

Result<TaskPodConfig> ReadTaskPodConfig(std::istream& in) {
  Result<std::string> doc = FirstDocument(in);
  if (!doc) return doc.error();
  YAML::Node node;
  try {
    // Only the extracted document is given to yaml-cpp, so anything after the first separator,
    // even malformed text, is never parsed.
    node = YAML::Load(*doc);
  } catch (const YAML::Exception& e) {
    return YamlError(e.mark, e.msg);
  }
  // Example: a 300-byte file may visit at most 100300 values.
  Budget budget{.values_left = doc->size() + kMaxAliasedValues};
  Result<json> root = ToJson(node, budget);
  if (!root) return root.error();
  return Decode(*root);
}

Result<TaskPodConfig> ReadTaskPodConfigFile(const std::string& path) {
  // Cleared so the reason reflects this open alone.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    // When the open fails without setting errno, the reason is "cannot open".
    std::string reason = errno != 0 ? std::generic_category().message(errno) : "cannot open";
    return Errorf("failed to open task pod config file: open {}: {}", path, reason);
  }
  return ReadTaskPodConfig(in);
}

}  // namespace quillbay::k8s
