// Mirrors the layout of kubectl's pod describer (k8s.io/kubectl/pkg/describe): every line goes
// through one TabWriter (minimum width 0, padding 2, spaces), each level indents by two spaces.
#include "driver/kubernetes/pod_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include "driver/kubernetes/describer.h"
#include "driver/kubernetes/fields.h"
#include "driver/kubernetes/tabwriter.h"
#include "kube/timestamp.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// Like kubectl, control characters that would drive the terminal are shown, not obeyed.
std::string EscapeTerminal(std::string_view in) {
  // Only ESC and carriage return are rewritten; every other byte, including other control
  // characters, passes through unchanged. For example, "\x1b[31m" becomes "^[[31m", and "a\rb"
  // becomes "a\\rb".
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '\x1b') {
      out += "^[";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Every line of a description goes through one TabWriter, so tab-separated columns line up across
// the whole output, not just within one section. Flush returns the aligned text.
class Writer {
 public:
  // Indents by two spaces per level: level 3 gives six spaces. Only the start of the text is
  // indented, so a text holding several lines must carry its own indentation after each newline.
  // Escaping comes after indentation and covers the whole line.
  void Write(int level, std::string_view text) {
    std::string line(static_cast<size_t>(level) * 2, ' ');
    line += text;
    tw_.Write(EscapeTerminal(line));
  }
  std::string Flush() { return tw_.Flush(); }

 private:
  TabWriter tw_;
};

// A scalar as Go's %v prints it; "" for absent.
std::string Scalar(const json& v) {
  // Unsigned is tested before signed because nlohmann's is_number_integer is also true for
  // unsigned values, and get<int64_t> would wrap one above INT64_MAX. Floats use dump(). Objects,
  // arrays and null give "".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return v.dump();
  return "";
}

std::string Scalar(const json& obj, const char* key) { return Scalar(Member(obj, key)); }

// A missing or non-numeric value gives 0. A float is truncated toward zero, so 2.9 gives 2 and
// -2.9 gives -2.
int64_t Int(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return 0;
  // A fraction where an integer belongs; one beyond int64 (or NaN) would be undefined to convert.
  const double d = v.get<double>();
  // NaN fails both comparisons and gives 0.
  return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

// Only a JSON true counts; the string "true", a number or absence all give false.
bool Bool(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

std::string GoBool(bool b) { return b ? "true" : "false"; }

// A missing or non-array member yields a shared static empty array. Callers can then iterate and
// call empty() without checks, and the returned reference stays valid for the life of the program.
const json& Array(const json& obj, const char* key) {
  static const json kEmpty = json::array();
  const json& v = Member(obj, key);
  return v.is_array() ? v : kEmpty;
}

// Always returns at least one part, and n separators give n+1 parts: "" gives {""}, and "a\n"
// gives {"a", ""}. A trailing newline therefore produces an empty last line where callers print
// each part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A string of only whitespace, or an empty one, gives "". Otherwise it cuts the span from the
// first to the last non-whitespace character.
std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// RFC 3339 with optional fraction and offset; nullopt when unreadable or out of Time's range.
std::optional<Time> ParseTime(const std::string& s) { return k8s::ParseTimestamp(s); }

// time.RFC1123Z in UTC: "Mon, 02 Jan 2006 15:04:05 +0000".
std::string FormatRFC1123Z(const std::string& rfc3339) {
  // An unreadable or absent time prints the fixed Go zero-time text rather than failing. gmtime_r
  // breaks the seconds down in UTC, so the offset is always "+0000".
  std::optional<Time> t = ParseTime(rfc3339);
  if (!t) return "Mon, 01 Jan 0001 00:00:00 +0000";  // Go's zero time
  // to_time_t keeps whole seconds; any fraction is dropped before formatting.
  std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The age of a timestamp relative to now, as HumanDuration text. A time in the future gives a
// negative duration: one second ahead prints "0s", and more prints "<invalid>".
std::string Since(const std::string& rfc3339, Time now) {
  std::optional<Time> t = ParseTime(rfc3339);
  if (!t) return "<unknown>";
  // Two times centuries apart overflow a difference in nanoseconds; 200 years is age enough.
  constexpr Duration kLongest = std::chrono::hours(24 * 365 * 200);
  // A time 300 years before now is clamped to 200 years and prints "200y"; the clamp keeps now -
  // *t from overflowing.
  if (*t < now - kLongest) return HumanDuration(kLongest);
  if (*t > now + kLongest) return HumanDuration(-kLongest);
  return HumanDuration(now - *t);
}

// Go's "[a b c]" for a list of strings.
std::string GoList(const json& list) {
  // A non-array gives "[]". Elements go through Scalar, so a nested object or array shows as an
  // empty entry.
  std::vector<std::string> parts;
  if (list.is_array()) {
    for (const json& v : list) parts.push_back(Scalar(v));
  }
  return "[" + Join(parts, " ") + "]";
}

void Multiline(Writer& w, const std::string& title, const json& map) {
  w.Write(0, title + ":\t");
  std::vector<std::string> keys;
  if (map.is_object()) {
    for (const auto& item : map.items()) keys.push_back(item.key());
  }
  if (keys.empty()) {
    w.Write(0, "<none>\n");
    return;
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) w.Write(0, "\t");
    w.Write(0, keys[i] + "=" + Scalar(map[keys[i]]) + "\n");
  }
}

// Works like Multiline but skips the last-applied-configuration annotation and drops one trailing
// newline from each value. A value that has newlines, or whose key plus value plus two exceeds
// 140, is printed as a block: the key and a colon, then each value line indented and cut to 138
// characters plus "...". A 10-byte key with a 130-byte value gives 142, so it takes the block
// form.
void Annotations(Writer& w, const json& map) {
  constexpr size_t kMaxLen = 140;
  w.Write(0, "Annotations:\t");
  std::vector<std::string> keys;
  if (map.is_object()) {
    for (const auto& item : map.items()) {
      if (item.key() != "kubectl.kubernetes.io/last-applied-configuration") {
        keys.push_back(item.key());
      }
    }
  }
  if (keys.empty()) {
    w.Write(0, "<none>\n");
    return;
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) w.Write(0, "\t");
    std::string value = Scalar(map[keys[i]]);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value.size() + keys[i].size() + 2 > kMaxLen || value.find('\n') != std::string::npos) {
      w.Write(0, keys[i] + ":\n");
      for (const std::string& s : Split(value, '\n')) {
        std::string shown = s.size() > kMaxLen - 2 ? s.substr(0, kMaxLen - 2) + "..." : s;
        w.Write(0, "\t  " + shown + "\n");
      }
    } else {
      w.Write(0, keys[i] + ": " + value + "\n");
    }
  }
}

// Sorted by key with a stable sort, so entries with equal keys keep their spec order. Each entry
// prints as key[=value][:effect]. " op=Exists" is added only for Exists with no value, and it
// loses its leading space when both key and effect are empty. For {key:"k", operator:"Exists",
// effect:"NoSchedule", tolerationSeconds:300} this gives "k:NoSchedule op=Exists for 300s".
void Tolerations(Writer& w, const json& list) {
  w.Write(0, "Tolerations:\t");
  if (!list.is_array() || list.empty()) {
    w.Write(0, "<none>\n");
    return;
  }
  std::vector<json> sorted(list.begin(), list.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json& a, const json& b) { return Text(a, "key") < Text(b, "key"); });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json& t = sorted[i];
    std::string line = i != 0 ? "\t" : "";
    const std::string key = Text(t, "key");
    const std::string value = Text(t, "value");
    const std::string effect = Text(t, "effect");
    line += key;
    if (!value.empty()) line += "=" + value;
    if (!effect.empty()) line += ":" + effect;
    if (Text(t, "operator") == "Exists" && value.empty()) {
      line += !key.empty() || !effect.empty() ? " op=Exists" : "op=Exists";
    }
    if (Member(t, "tolerationSeconds").is_number()) {
      line += fmt::format(" for {}s", Int(t, "tolerationSeconds"));
    }
    w.Write(0, line + "\n");
  }
}

// Reads the container's "ports" list and formats each entry as "<number>/<protocol>", joined by ",
// ". The key picks containerPort or hostPort; a missing number prints 0 and a missing protocol
// prints nothing. Two TCP ports 80 and 443 give "80/TCP, 443/TCP".
std::string Ports(const json& ports, const char* key) {
  std::vector<std::string> parts;
  for (const json& p : Array(ports, "ports")) {
    parts.push_back(fmt::format("{}/{}", Int(p, key), Text(p, "protocol")));
  }
  return Join(parts, ", ");
}

std::string OrNone(const std::string& s) { return s.empty() ? "<none>" : s; }

std::string Probe(const json& probe) {
  const std::string attrs = fmt::format(
      "delay={}s timeout={}s period={}s #success={} #failure={}", Int(probe, "initialDelaySeconds"),
      Int(probe, "timeoutSeconds"), Int(probe, "periodSeconds"), Int(probe, "successThreshold"),
      Int(probe, "failureThreshold"));
  if (const json& exec = Member(probe, "exec"); exec.is_object()) {
    return fmt::format("exec {} {}", GoList(Member(exec, "command")), attrs);
  }
  if (const json& http = Member(probe, "httpGet"); http.is_object()) {
    std::string scheme = Text(http, "scheme");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string host = Text(http, "host");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string url = scheme.empty() ? "//" : scheme + "://";
    url += host + ":" + Scalar(http, "port");
    url += Text(http, "path");
    return fmt::format("http-get {} {}", url, attrs);
  }
  if (const json& tcp = Member(probe, "tcpSocket"); tcp.is_object()) {
    return fmt::format("tcp-socket {}:{} {}", Text(tcp, "host"), Scalar(tcp, "port"), attrs);
  }
  if (const json& grpc = Member(probe, "grpc"); grpc.is_object()) {
    return fmt::format("grpc <pod>:{} {} {}", Int(grpc, "port"), Text(grpc, "service"), attrs);
  }
  return "unknown " + attrs;
}

// Prints limits, then requests, each skipped when absent or empty, with resource names sorted. The
// level lets the same code print pod-level resources (level 1) and container resources (level 2).
void Resources(Writer& w, const json& resources, int level) {
  for (const char* kind : {"limits", "requests"}) {
    const json& list = Member(resources, kind);
    if (!list.is_object() || list.empty()) continue;
    // kind is a const char*, so it is compared through std::string rather than by pointer.
    w.Write(level, kind == std::string("limits") ? "Limits:\n" : "Requests:\n");
    std::vector<std::string> names;
    for (const auto& item : list.items()) names.push_back(item.key());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      w.Write(level + 1, name + ":\t" + Scalar(list[name]) + "\n");
    }
  }
}

void State(Writer& w, const std::string& name, const json& state) {
  // The first state present wins: running, then waiting, then terminated. A status with none of
  // them still prints "Waiting", with no reason. The levels are fixed at 2 and 3 because states
  // only appear inside a container block.
  if (const json& running = Member(state, "running"); running.is_object()) {
    w.Write(2, name + ":\tRunning\n");
    w.Write(3, "Started:\t" + FormatRFC1123Z(Text(running, "startedAt")) + "\n");
  } else if (const json& waiting = Member(state, "waiting"); waiting.is_object()) {
    w.Write(2, name + ":\tWaiting\n");
    if (!Text(waiting, "reason").empty()) w.Write(3, "Reason:\t" + Text(waiting, "reason") + "\n");
  } else if (const json& term = Member(state, "terminated"); term.is_object()) {
    w.Write(2, name + ":\tTerminated\n");
    if (!Text(term, "reason").empty()) w.Write(3, "Reason:\t" + Text(term, "reason") + "\n");
    if (!Text(term, "message").empty()) w.Write(3, "Message:\t" + Text(term, "message") + "\n");
    w.Write(3, fmt::format("Exit Code:\t{}\n", Int(term, "exitCode")));
    // A signal line appears only for a positive signal; 0 or absent prints nothing.
    if (Int(term, "signal") > 0) w.Write(3, fmt::format("Signal:\t{}\n", Int(term, "signal")));
    w.Write(3, "Started:\t" + FormatRFC1123Z(Text(term, "startedAt")) + "\n");
    w.Write(3, "Finished:\t" + FormatRFC1123Z(Text(term, "finishedAt")) + "\n");
  } else {
    w.Write(2, name + ":\tWaiting\n");
  }
}

// A resource quantity ("500m", "1Gi", "1.5", "2e3") in base units; nullopt when unreadable.
std::optional<long double> Quantity(const json& q) {
  // A JSON number is taken as is. A string is parsed as a leading number (stold also takes an
  // exponent), and whatever follows must be exactly one known suffix. "500m" gives 0.5, "1Gi"
  // gives 1073741824, "2e3" gives 2000 with an empty suffix, and "1.5x" gives nullopt.
  if (q.is_number()) return q.get<long double>();
  if (!q.is_string()) return std::nullopt;
  const std::string s = q.get<std::string>();
  size_t end = 0;
  long double number = 0;
  try {
    number = std::stold(s, &end);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  static const std::map<std::string, long double> kSuffixes = {
      {"", 1},         {"n", 1e-9L},    {"u", 1e-6L},    {"m", 1e-3L},
      {"k", 1e3L},     {"M", 1e6L},     {"G", 1e9L},     {"T", 1e12L},
      {"P", 1e15L},    {"E", 1e18L},    {"Ki", 0x1p10L}, {"Mi", 0x1p20L},
      {"Gi", 0x1p30L}, {"Ti", 0x1p40L}, {"Pi", 0x1p50L}, {"Ei", 0x1p60L}};
  auto it = kSuffixes.find(s.substr(end));
  if (it == kSuffixes.end()) return std::nullopt;
  return number * it->second;
}

// The value a resourceFieldRef gives, as the kubelet computes it: the container's quantity over
// the divisor, rounded up (CPU in thousandths first); "" for a resource it does not know.
std::string ResourceValue(const json& container, const std::string& resource,
                          const json& divisor_json) {
  // resource must be "limits.<name>" or "requests.<name>", where name is cpu, memory,
  // ephemeral-storage or hugepages-*. Otherwise the result is "". An unreadable or zero divisor
  // counts as 1, and a missing quantity counts as 0. For limits.cpu "250m" with no divisor:
  // ceil(250)/ceil(1000) = 0.25, rounded up to "1". For memory "1Gi" over "1Mi", the result is
  // "1024".
  const size_t dot = resource.find('.');
  if (dot == std::string::npos) return "";
  const std::string kind = resource.substr(0, dot);
  const std::string name = resource.substr(dot + 1);
  if ((kind != "limits" && kind != "requests") ||
      (name != "cpu" && name != "memory" && name != "ephemeral-storage" &&
       name.rfind("hugepages-", 0) != 0)) {
    return "";
  }
  long double divisor = Quantity(divisor_json).value_or(0);
  if (divisor == 0) divisor = 1;
  const long double q =
      Quantity(Member(Member(Member(container, "resources"), kind.c_str()), name.c_str()))
          .value_or(0);
  long double value = 0;
  if (name == "cpu") {
    value = std::ceil(std::ceil(q * 1000) / std::ceil(divisor * 1000));
  } else {
    value = std::ceil(std::ceil(q) / std::ceil(divisor));
  }
  return std::to_string(static_cast<int64_t>(value));
}

// The value kubectl shows for a field reference: its client scheme converts only the name and
// namespace of a pod (every other path, even ones the kubelet resolves, shows empty).
std::string FieldValue(const json& pod, const std::string& path) {
  if (path == "metadata.name") return Text(Member(pod, "metadata"), "name");
  if (path == "metadata.namespace") return Text(Member(pod, "metadata"), "namespace");
  return "";
}

void EnvFrom(Writer& w, const json& container) {
  // Each source prints as name, kind and the optional flag. A source with neither configMapRef nor
  // secretRef prints an empty name and kind.
  w.Write(2, "Environment Variables from:\n");
  for (const json& e : Array(container, "envFrom")) {
    std::string from;
    std::string name;
    bool optional = false;
    if (const json& cm = Member(e, "configMapRef"); cm.is_object()) {
      from = "ConfigMap";
      name = Text(cm, "name");
      optional = Bool(cm, "optional");
    } else if (const json& s = Member(e, "secretRef"); s.is_object()) {
      from = "Secret";
      name = Text(s, "name");
      optional = Bool(s, "optional");
    }
    const std::string prefix = Text(e, "prefix");
    if (prefix.empty()) {
      w.Write(3, fmt::format("{}\t{}\tOptional: {}\n", name, from, GoBool(optional)));
    } else {
      w.Write(3, fmt::format("{}\t{} with prefix '{}'\tOptional: {}\n", name, from, prefix,
                             GoBool(optional)));
    }
  }
}

void Env(Writer& w, const json& pod, const json& container) {
  // A literal value is split on newlines. The first line carries "NAME:\t", and later lines start
  // with a tab so they stay in the value column: "a\nb" gives "NAME:\ta" then "\tb". For
  // valueFrom, the sources are tried in the order fieldRef, resourceFieldRef, secretKeyRef,
  // configMapKeyRef. A valueFrom with none of them prints nothing for that variable.
  const json& env = Array(container, "env");
  w.Write(2, env.empty() ? "Environment:\t<none>\n" : "Environment:\n");
  for (const json& e : env) {
    const std::string name = Text(e, "name");
    const json& from = Member(e, "valueFrom");
    if (!from.is_object()) {
      std::vector<std::string> lines = Split(Text(e, "value"), '\n');
      for (size_t i = 0; i < lines.size(); ++i) {
        w.Write(3, (i == 0 ? name + ":\t" : "\t") + lines[i] + "\n");
      }
      continue;
    }
    if (const json& field = Member(from, "fieldRef"); field.is_object()) {
      w.Write(3, fmt::format("{}:\t{} ({}:{})\n", name, FieldValue(pod, Text(field, "fieldPath")),
                             Text(field, "apiVersion"), Text(field, "fieldPath")));
    } else if (const json& res = Member(from, "resourceFieldRef"); res.is_object()) {
      const std::string resource = Text(res, "resource");
      std::string value = ResourceValue(container, resource, Member(res, "divisor"));
      // A limit that is unset, or zero, computes to "0". For CPU and memory limits it is then
      // shown as "node allocatable".
      if (value == "0" && (resource == "limits.cpu" || resource == "limits.memory")) {
        value = "node allocatable";
      }
      w.Write(3, fmt::format("{}:\t{} ({})\n", name, value, resource));
    } else if (const json& secret = Member(from, "secretKeyRef"); secret.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' in secret '{}'>\tOptional: {}\n", name,
                             Text(secret, "key"), Text(secret, "name"),
                             GoBool(Bool(secret, "optional"))));
    } else if (const json& cm = Member(from, "configMapKeyRef"); cm.is_object()) {
      w.Write(3, fmt::format("{}:\t<set to the key '{}' of config map '{}'>\tOptional: {}\n", name,
                             Text(cm, "key"), Text(cm, "name"), GoBool(Bool(cm, "optional"))));
    }
  }
}

void Mounts(Writer& w, const json& container) {
  // Mounts are sorted by mountPath with a stable sort. Each shows "rw" or "ro", plus the subPath,
  // quoted and escaped by JSON dump: {mountPath:"/data", name:"vol", readOnly:true, subPath:"x"}
  // gives "/data from vol (ro,path=\"x\")". The device section is printed only when volumeDevices
  // is non-empty, sorted by devicePath.
  std::vector<json> mounts(Array(container, "volumeMounts").begin(),
                           Array(container, "volumeMounts").end());
  w.Write(2, mounts.empty() ? "Mounts:\t<none>\n" : "Mounts:\n");
  std::stable_sort(mounts.begin(), mounts.end(), [](const json& a, const json& b) {
    return Text(a, "mountPath") < Text(b, "mountPath");
  });
  for (const json& m : mounts) {
    std::vector<std::string> flags = {Bool(m, "readOnly") ? "ro" : "rw"};
    if (!Text(m, "subPath").empty()) flags.push_back("path=" + json(Text(m, "subPath")).dump());
    w.Write(3, fmt::format("{} from {} ({})\n", Text(m, "mountPath"), Text(m, "name"),
                           Join(flags, ",")));
  }
  std::vector<json> devices(Array(container, "volumeDevices").begin(),
                            Array(container, "volumeDevices").end());
  if (!devices.empty()) {
    w.Write(2, mounts.empty() ? "Devices:\t<none>\n" : "Devices:\n");
    std::stable_sort(devices.begin(), devices.end(), [](const json& a, const json& b) {
      return Text(a, "devicePath") < Text(b, "devicePath");
    });
    for (const json& d : devices) {
      w.Write(3, fmt::format("{} from {}\n", Text(d, "devicePath"), Text(d, "name")));
    }
  }
}

void Containers(Writer& w, const std::string& label, const json& pod, const json& containers,
                const json& statuses) {
  // Each container is matched to its status by name. Without a status, the Container ID, Image ID,
  // state, readiness and restart lines are all left out. Sections come in a fixed order: identity,
  // ports, seccomp, command and args, state, resources, probes, environment, mounts.
  w.Write(0, label + (containers.empty() ? ": <none>\n" : ":\n"));
  for (const json& c : containers) {
    const std::string name = Text(c, "name");
    const json* status = nullptr;
    for (const json& s : statuses) {
      if (Text(s, "name") == name) status = &s;  // the last of a name, as kubectl's map keeps
    }
    w.Write(1, name + ":\n");
    if (status != nullptr) w.Write(2, "Container ID:\t" + Text(*status, "containerID") + "\n");
    w.Write(2, "Image:\t" + Text(c, "image") + "\n");
    if (status != nullptr) w.Write(2, "Image ID:\t" + Text(*status, "imageID") + "\n");
    const std::string ports = Ports(c, "containerPort");
    w.Write(2,
            (ports.find(',') != std::string::npos ? "Ports:\t" : "Port:\t") + OrNone(ports) + "\n");
    const std::string host_ports = Ports(c, "hostPort");
    w.Write(2, (host_ports.find(',') != std::string::npos ? "Host Ports:\t" : "Host Port:\t") +
                   OrNone(host_ports) + "\n");
    const json& seccomp = Member(Member(c, "securityContext"), "seccompProfile");
    if (seccomp.is_object()) {
      w.Write(2, "SeccompProfile:\t" + Text(seccomp, "type") + "\n");
      if (Text(seccomp, "type") == "Localhost") {
        w.Write(3, "LocalhostProfile:\t" + Text(seccomp, "localhostProfile") + "\n");
      }
    }
    for (const char* key : {"command", "args"}) {
      const json& list = Array(c, key);
      if (list.empty()) continue;
      w.Write(2, key == std::string("command") ? "Command:\n" : "Args:\n");
      for (const json& part : list) {
        // Each command or argument element is split on newlines and printed one line per part at
        // level 3.
        for (const std::string& s : Split(Scalar(part), '\n')) w.Write(3, s + "\n");
      }
    }
    if (status != nullptr) {
      State(w, "State", Member(*status, "state"));
      const json& last = Member(*status, "lastState");
      if (Member(last, "terminated").is_object()) State(w, "Last State", last);
      w.Write(2, std::string("Ready:\t") + (Bool(*status, "ready") ? "True" : "False") + "\n");
      w.Write(2, fmt::format("Restart Count:\t{}\n", Int(*status, "restartCount")));
    }
    Resources(w, Member(c, "resources"), 2);
    const std::pair<const char*, const char*> probes[] = {{"livenessProbe", "Liveness"},
                                                          {"readinessProbe", "Readiness"},
                                                          {"startupProbe", "Startup"}};
    for (const auto& probe : probes) {
      const json& p = Member(c, probe.first);
      if (p.is_object()) w.Write(2, std::string(probe.second) + ":\t" + Probe(p) + "\n");
    }
    if (!Array(c, "envFrom").empty()) EnvFrom(w, c);
    Env(w, pod, c);
    Mounts(w, c);
  }
}

void Volumes(Writer& w, const json& volumes) {
  // Each volume gets a block under its name. The first source type found in the order checked
  // decides what is printed. The detail lines of one type go out in a single Write, and the "    "
  // after each embedded newline supplies the indentation that Writer gives only to the first line.
  if (volumes.empty()) {
    w.Write(0, "Volumes:\t<none>\n");
    return;
  }
  w.Write(0, "Volumes:\n");
  for (const json& v : volumes) {
    w.Write(1, Text(v, "name") + ":\n");
    const json& host_path = Member(v, "hostPath");
    const json& empty_dir = Member(v, "emptyDir");
    const json& secret = Member(v, "secret");
    const json& config_map = Member(v, "configMap");
    const json& claim = Member(v, "persistentVolumeClaim");
    const json& projected = Member(v, "projected");
    const json& downward = Member(v, "downwardAPI");
    if (host_path.is_object()) {
      w.Write(2, fmt::format("Type:\tHostPath (bare host directory volume)\n"
                             "    Path:\t{}\n"
                             "    HostPathType:\t{}\n",
                             Text(host_path, "path"), OrNone(Text(host_path, "type"))));
    } else if (empty_dir.is_object()) {
      std::string limit = Scalar(empty_dir, "sizeLimit");
      // An absent size limit and "0" both count as unset.
      if (limit.empty() || limit == "0") limit = "<unset>";
      w.Write(2, fmt::format("Type:\tEmptyDir (a temporary directory that shares a pod's "
                             "lifetime)\n"
                             "    Medium:\t{}\n"
                             "    SizeLimit:\t{}\n",
                             Text(empty_dir, "medium"), limit));
    } else if (secret.is_object()) {
      w.Write(2, fmt::format("Type:\tSecret (a volume populated by a Secret)\n"
                             "    SecretName:\t{}\n"
                             "    Optional:\t{}\n",
                             Text(secret, "secretName"), GoBool(Bool(secret, "optional"))));
    } else if (config_map.is_object()) {
      w.Write(2, fmt::format("Type:\tConfigMap (a volume populated by a ConfigMap)\n"
                             "    Name:\t{}\n"
                             "    Optional:\t{}\n",
                             Text(config_map, "name"), GoBool(Bool(config_map, "optional"))));
    } else if (claim.is_object()) {
      w.Write(2, fmt::format("Type:\tPersistentVolumeClaim (a reference to a PersistentVolumeClaim "
                             "in the same namespace)\n"
                             "    ClaimName:\t{}\n"
                             "    ReadOnly:\t{}\n",
                             Text(claim, "claimName"), GoBool(Bool(claim, "readOnly"))));
    } else if (projected.is_object()) {
      w.Write(2, "Type:\tProjected (a volume that contains injected data from multiple sources)\n");
      // kubectl prints the Optional pointers themselves: "<nil>" when unset.
      auto optional = [](const json& ref) {
        const json& o = Member(ref, "optional");
        return o.is_boolean() ? GoBool(o.get<bool>()) : std::string("<nil>");
      };
      // Each projected source prints its own lines, in the order secret, downwardAPI, configMap,
      // serviceAccountToken. A source of any other kind prints nothing.
      for (const json& source : Array(projected, "sources")) {
        if (const json& sec = Member(source, "secret"); sec.is_object()) {
          w.Write(2, fmt::format("SecretName:\t{}\n    SecretOptionalName:\t{}\n",
                                 Text(sec, "name"), optional(sec)));
        } else if (Member(source, "downwardAPI").is_object()) {
          w.Write(2, "DownwardAPI:\ttrue\n");
        } else if (const json& cm = Member(source, "configMap"); cm.is_object()) {
          w.Write(2, fmt::format("ConfigMapName:\t{}\n    ConfigMapOptional:\t{}\n",
                                 Text(cm, "name"), optional(cm)));
        } else if (const json& sa = Member(source, "serviceAccountToken"); sa.is_object()) {
          w.Write(2, fmt::format("TokenExpirationSeconds:\t{}\n", Int(sa, "expirationSeconds")));
        }
      }
    } else if (downward.is_object()) {
      w.Write(2, "Type:\tDownwardAPI (a volume populated by information about the pod)\n");
      w.Write(2, "Items:\n");
      for (const json& item : Array(downward, "items")) {
        if (const json& f = Member(item, "fieldRef"); f.is_object()) {
          w.Write(3, Text(f, "fieldPath") + " -> " + Text(item, "path") + "\n");
        }
        if (const json& r = Member(item, "resourceFieldRef"); r.is_object()) {
          w.Write(3, Text(r, "resource") + " -> " + Text(item, "path") + "\n");
        }
      }
    } else {
      // A volume whose source is none of the kinds above gets "<unknown>" at level 1, one level
      // shallower than the other type lines.
      w.Write(1, "<unknown>\n");
    }
  }
}

// A label selector as kubectl prints one: requirements sorted by key, "<none>" for none.
std::string Selector(const json& selector) {
  // matchLabels become "key=value". Expressions become "key", "!key" or "key in (...)", with
  // values sorted; any operator other than NotIn, Exists or DoesNotExist prints as "in". A stable
  // sort by key keeps a label before an expression on the same key. {matchLabels:{app:"web"},
  // matchExpressions:[{key:"tier", operator:"In", values:["b","a"]}]} gives "app=web,tier in
  // (a,b)".
  std::vector<std::pair<std::string, std::string>> reqs;  // key, text
  const json& labels = Member(selector, "matchLabels");
  if (labels.is_object()) {
    for (const auto& item : labels.items()) {
      reqs.emplace_back(item.key(), item.key() + "=" + Scalar(item.value()));
    }
  }
  for (const json& e : Array(selector, "matchExpressions")) {
    const std::string key = Text(e, "key");
    const std::string op = Text(e, "operator");
    std::vector<std::string> values;
    for (const json& v : Array(e, "values")) values.push_back(Scalar(v));
    std::sort(values.begin(), values.end());
    if (op == "Exists") {
      reqs.emplace_back(key, key);
    } else if (op == "DoesNotExist") {
      reqs.emplace_back(key, "!" + key);
    } else {
      reqs.emplace_back(key,
                        key + (op == "NotIn" ? " notin (" : " in (") + Join(values, ",") + ")");
    }
  }
  std::stable_sort(reqs.begin(), reqs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  for (const auto& r : reqs) texts.push_back(r.second);
  return texts.empty() ? "<none>" : Join(texts, ",");
}

void TopologySpread(Writer& w, const json& constraints) {
  if (constraints.empty()) return;
  std::vector<json> sorted(constraints.begin(), constraints.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
    return Text(a, "topologyKey") < Text(b, "topologyKey");
  });
  w.Write(0, "Topology Spread Constraints:\t");
  for (size_t i = 0; i < sorted.size(); ++i) {
    const json& c = sorted[i];
    std::string line = i != 0 ? "\t" : "";
    line += fmt::format("{}:{} when max skew {} is exceeded", Text(c, "topologyKey"),
                        Text(c, "whenUnsatisfiable"), Int(c, "maxSkew"));
    if (Member(c, "labelSelector").is_object()) {
      line += " for selector " + Selector(Member(c, "labelSelector"));
    }
    w.Write(0, line + "\n");
  }
}

std::string QosClass(const json& pod) {
  // A qosClass reported in the status is used as is. Otherwise the class is computed over both
  // regular and init containers. No requests and no limits anywhere gives BestEffort. Guaranteed
  // needs cpu and memory limits on every container, with any cpu or memory request equal to its
  // limit as JSON values, so "1" and "1000m" count as different. Limits {cpu:"1", memory:"1Gi"}
  // with no requests give Guaranteed; adding a cpu request of "500m" gives Burstable.
  const std::string given = Text(Member(pod, "status"), "qosClass");
  if (!given.empty()) return given;
  size_t requests = 0;
  size_t limits = 0;
  bool guaranteed = true;
  const json& spec = Member(pod, "spec");
  for (const char* key : {"containers", "initContainers"}) {
    for (const json& c : Array(spec, key)) {
      const json& req = Member(Member(c, "resources"), "requests");
      const json& lim = Member(Member(c, "resources"), "limits");
      requests += req.is_object() ? req.size() : 0;
      limits += lim.is_object() ? lim.size() : 0;
      for (const char* res : {"cpu", "memory"}) {
        const json& l = Member(lim, res);
        const json& r = Member(req, res);
        if (l.is_null() || (!r.is_null() && r != l)) guaranteed = false;
      }
    }
  }
  if (requests == 0 && limits == 0) return "BestEffort";
  return guaranteed ? "Guaranteed" : "Burstable";
}

}  // namespace

std::string HumanDuration(Duration d) {
  // Durations are truncated to whole seconds. -1s gives "0s", and anything below gives
  // "<invalid>". The units coarsen as the duration grows: 90s gives "90s", 150s gives "2m30s", 3h
  // gives "3h", 50h gives "2d2h", and 400 days gives "400d".
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return fmt::format("{}s", seconds);
  const int64_t minutes = seconds / 60;
  if (minutes < 10) {
    const int64_t s = seconds % 60;
    return s == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, s);
  }
  if (minutes < 60 * 3) return fmt::format("{}m", minutes);
  const int64_t hours = minutes / 60;
  if (hours < 8) {
    const int64_t m = minutes % 60;
    return m == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, m);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  if (hours < 24 * 8) {
    const int64_t h = hours % 24;
    return h == 0 ? fmt::format("{}d", hours / 24) : fmt::format("{}d{}h", hours / 24, h);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", hours / 24);
  // From two to eight years, days left over beyond whole 365-day years are shown: 1105 days gives
  // "3y10d".
  if (hours < 24 * 365 * 8) {
    const int64_t dy = (hours / 24) % 365;
    return dy == 0 ? fmt::format("{}y", hours / 24 / 365)
                   : fmt::format("{}y{}d", hours / 24 / 365, dy);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

// Events are sorted by lastTimestamp with a stable sort, oldest first; an unreadable timestamp
// sorts as the earliest and keeps its input order. The age comes from eventTime, falling back to
// firstTimestamp. A series, or a count above 1, adds the last-seen age and the count: count 3,
// last seen 10s ago and first seen 300s ago give "10s (x3 over 5m)". The source is
// source.component, falling back to reportingComponent, and the message is trimmed.
std::string DescribeEvents(const std::vector<nlohmann::json>& events, Time now) {
  Writer w;
  if (events.empty()) {
    w.Write(0, "Events:\t<none>\n");
    return w.Flush();
  }
  std::vector<const json*> sorted;
  for (const json& e : events) sorted.push_back(&e);
  auto last = [](const json* e) {
    return ParseTime(Text(*e, "lastTimestamp")).value_or(Time::min());
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const json* a, const json* b) { return last(a) < last(b); });
  // The column header is written at level 0 with two literal spaces, so it starts where the
  // level-1 rows do and the shared TabWriter aligns it with them.
  w.Write(0, "Events:\n  Type\tReason\tAge\tFrom\tMessage\n");
  w.Write(1, "----\t------\t----\t----\t-------\n");
  for (const json* e : sorted) {
    std::string first = Since(Text(*e, "eventTime"), now);
    if (!ParseTime(Text(*e, "eventTime"))) first = Since(Text(*e, "firstTimestamp"), now);
    std::string interval;
    if (const json& series = Member(*e, "series"); series.is_object()) {
      interval = fmt::format("{} (x{} over {})", Since(Text(series, "lastObservedTime"), now),
                             Int(series, "count"), first);
    } else if (Int(*e, "count") > 1) {
      interval = fmt::format("{} (x{} over {})", Since(Text(*e, "lastTimestamp"), now),
                             Int(*e, "count"), first);
    } else {
      interval = first;
    }
    std::string source = Text(Member(*e, "source"), "component");
    if (source.empty()) source = Text(*e, "reportingComponent");
    w.Write(1, fmt::format("{}\t{}\t{}\t{}\t{}\n", Text(*e, "type"), Text(*e, "reason"), interval,
                           source, TrimSpace(Text(*e, "message"))));
  }
  return w.Flush();
}

std::string DescribePod(const nlohmann::json& pod) {
  Writer w;
  const json& meta = Member(pod, "metadata");
  const json& spec = Member(pod, "spec");
  const json& status = Member(pod, "status");
  w.Write(0, "Name:\t" + Text(meta, "name") + "\n");
  w.Write(0, "Namespace:\t" + Text(meta, "namespace") + "\n");
  if (Member(spec, "priority").is_number()) {
    w.Write(0, fmt::format("Priority:\t{}\n", Int(spec, "priority")));
  }
  if (!Text(spec, "priorityClassName").empty()) {
    w.Write(0, "Priority Class Name:\t" + Text(spec, "priorityClassName") + "\n");
  }
  if (!Text(spec, "runtimeClassName").empty()) {
    w.Write(0, "Runtime Class Name:\t" + Text(spec, "runtimeClassName") + "\n");
  }
  if (!Text(spec, "serviceAccountName").empty()) {
    w.Write(0, "Service Account:\t" + Text(spec, "serviceAccountName") + "\n");
  }
  if (Text(spec, "nodeName").empty()) {
    w.Write(0, "Node:\t<none>\n");
  } else {
    // A scheduled pod shows "node/hostIP". The host IP may still be empty, which leaves a trailing
    // slash.
    w.Write(0, "Node:\t" + Text(spec, "nodeName") + "/" + Text(status, "hostIP") + "\n");
  }
  if (!Text(status, "startTime").empty()) {
    w.Write(0, "Start Time:\t" + FormatRFC1123Z(Text(status, "startTime")) + "\n");
  }
  Multiline(w, "Labels", Member(meta, "labels"));
  Annotations(w, Member(meta, "annotations"));
  const std::string phase = Text(status, "phase");
  // A pod with a deletion timestamp shows as Terminating unless it has already failed or
  // succeeded. Its age reads the system clock here, unlike DescribeEvents, which is given now.
  if (!Text(meta, "deletionTimestamp").empty() && phase != "Failed" && phase != "Succeeded") {
    w.Write(0, "Status:\tTerminating (lasts " +
                   Since(Text(meta, "deletionTimestamp"), std::chrono::system_clock::now()) +
                   ")\n");
    w.Write(0, fmt::format("Termination Grace Period:\t{}s\n",
                           Int(meta, "deletionGracePeriodSeconds")));
  } else {
    w.Write(0, "Status:\t" + phase + "\n");
  }
  if (!Text(status, "reason").empty()) w.Write(0, "Reason:\t" + Text(status, "reason") + "\n");
  if (!Text(status, "message").empty()) w.Write(0, "Message:\t" + Text(status, "message") + "\n");
  const json& seccomp = Member(Member(spec, "securityContext"), "seccompProfile");
  if (seccomp.is_object()) {
    w.Write(0, "SeccompProfile:\t" + Text(seccomp, "type") + "\n");
    if (Text(seccomp, "type") == "Localhost") {
      w.Write(0, "LocalhostProfile:\t" + Text(seccomp, "localhostProfile") + "\n");
    }
  }
  w.Write(0, "IP:\t" + Text(status, "podIP") + "\n");
  const json& ips = Array(status, "podIPs");
  if (ips.empty()) {
    w.Write(0, "IPs:\t<none>\n");
  } else {
    w.Write(0, "IPs:\n");
    for (const json& ip : ips) w.Write(1, "IP:\t" + Text(ip, "ip") + "\n");
  }
  // Only the first owner reference marked as controller is shown.
  for (const json& owner : Array(meta, "ownerReferences")) {
    if (Bool(owner, "controller")) {
      w.Write(0, "Controlled By:\t" + Text(owner, "kind") + "/" + Text(owner, "name") + "\n");
      break;
    }
  }
  if (!Text(status, "nominatedNodeName").empty()) {
    w.Write(0, "NominatedNodeName:\t" + Text(status, "nominatedNodeName") + "\n");
  }
  if (const json& res = Member(spec, "resources"); res.is_object()) {
    w.Write(0, "Resources:\n");
    Resources(w, res, 1);
  }
  if (!Array(spec, "initContainers").empty()) {
    Containers(w, "Init Containers", pod, Array(spec, "initContainers"),
               Array(status, "initContainerStatuses"));
  }
  Containers(w, "Containers", pod, Array(spec, "containers"), Array(status, "containerStatuses"));
  if (!Array(spec, "ephemeralContainers").empty()) {
    Containers(w, "Ephemeral Containers", pod, Array(spec, "ephemeralContainers"),
               Array(status, "ephemeralContainerStatuses"));
  }
  const json& gates = Array(spec, "readinessGates");
  if (!gates.empty()) {
    w.Write(0, "Readiness Gates:\n  Type\tStatus\n");
    for (const json& g : gates) {
      std::string value = "<none>";
      for (const json& c : Array(status, "conditions")) {
        if (Text(c, "type") == Text(g, "conditionType")) {
          value = Text(c, "status");
          break;
        }
      }
      w.Write(1, Text(g, "conditionType") + " \t" + value + " \n");
    }
  }
  const json& conditions = Array(status, "conditions");
  if (!conditions.empty()) {
    w.Write(0, "Conditions:\n  Type\tStatus\n");
    for (const json& c : conditions) {
      w.Write(1, Text(c, "type") + " \t" + Text(c, "status") + " \n");
    }
  }
  Volumes(w, Array(spec, "volumes"));
  // The QoS class is always printed, either from the status or computed from the container
  // resources.
  w.Write(0, "QoS Class:\t" + QosClass(pod) + "\n");
  Multiline(w, "Node-Selectors", Member(spec, "nodeSelector"));
  Tolerations(w, Member(spec, "tolerations"));
  TopologySpread(w, Array(spec, "topologySpreadConstraints"));
  return w.Flush();
}

}  // namespace quillbay::driver::kubernetes
