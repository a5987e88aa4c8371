/*
 * Runs the settings engine. A Binder collects typed Settings with their flag, environment and YAML
 * names. Parser splits the arguments at the command name, and a ParseRun then applies sources in a
 * fixed order over the same settings: environment or default, then the configuration file, then
 * the command line, then validation. SettingTraits specializations convert text and YAML nodes for
 * each type. Help and Dump rebuild the binding from the command's bind callback each time, so Dump
 * reads whatever the last parse wrote into the bound fields.
 */
#include "config/settings.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "common/o11y/escape.h"

extern char** environ;

namespace quillbay::config {

// ---- names ----------------------------------------------------------------------------------

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Names combine the prefixes that the enclosing Embed calls built up. For example, with prefix
// "ssh." and environment prefix "X_SSH_", the name advertise-addr with env ADVERTISE_ADDR gives
// flag ssh.advertise-addr and variable X_SSH_ADVERTISE_ADDR. With no env name the setting is never
// read from the environment, and the YAML key defaults to the lower-cased field name.
void Binder::Add(std::unique_ptr<Setting> setting, FlagSpec spec) {
  setting->flag = prefix_ + spec.name;
  if (!spec.env.empty()) setting->env = env_prefix_ + spec.env;
  setting->yaml_path = yaml_path_;
  setting->yaml_path.push_back(spec.yaml.empty() ? Lower(spec.field) : spec.yaml);
  setting->record_path = record_path_;
  // A hidden embedding hides every setting inside it.
  setting->hidden = hidden_ || spec.hidden;
  setting->spec = std::move(spec);
  settings_.push_back(std::move(setting));
}

// Runs bind against a child binder that inherits and extends the prefixes and paths, then moves
// the child's settings here in declaration order. That order is the one the parse steps, Help and
// Dump all walk.
void Binder::Embed(const EmbedSpec& spec, const std::function<void(Binder&)>& bind) {
  Binder inner;
  inner.prefix_ = prefix_ + spec.prefix;
  inner.env_prefix_ = env_prefix_ + spec.env_prefix;
  inner.yaml_path_ = yaml_path_;
  inner.record_path_ = record_path_;
  // An embedding with neither field nor YAML key only adds name prefixes.
  if (!spec.field.empty() || !spec.yaml.empty()) {
    inner.yaml_path_.push_back(spec.yaml.empty() ? Lower(spec.field) : spec.yaml);
    inner.record_path_.push_back(spec.field);
  }
  inner.hidden_ = hidden_ || spec.hidden;
  bind(inner);
  for (auto& s : inner.settings_) settings_.push_back(std::move(s));
}

// ---- environment and paths ------------------------------------------------------------------

Environment Environment::Process() {
  Environment env;
  env.get = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // A working directory longer than the buffer, or any other getcwd failure, leaves working_dir
  // empty.
  char buf[4096];
  if (getcwd(buf, sizeof(buf)) != nullptr) env.working_dir = buf;
  // The home directory comes from the user database, as the shell's "~" does.
  struct passwd pw;
  struct passwd* result = nullptr;
  char pwbuf[4096];
  // If the lookup fails, home_dir stays empty.
  if (getpwuid_r(getuid(), &pw, pwbuf, sizeof(pwbuf), &result) == 0 && result != nullptr) {
    env.home_dir = result->pw_dir;
  }
  return env;
}

// Absolute paths, empty text and "-" stay as given. "~" and "~/" use the home directory, and
// anything else joins the working directory after leading "./" runs are dropped. With /work,
// "./././logs" gives "/work/logs" and "." gives "/work", but "../x" gives "/work/../x" because
// only "./" is stripped.
std::string ExpandPath(std::string_view path, const Environment& env) {
  if (path.empty() || path == "-" || path.front() == '/') return std::string(path);
  if (path == "~") return env.home_dir;
  if (path.substr(0, 2) == "~/") return env.home_dir + std::string(path.substr(1));
  std::string_view rest = path;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  if (rest == ".") rest = "";
  if (rest.empty()) return env.working_dir;
  return env.working_dir + "/" + std::string(rest);
}

// Continuation lines are indented to the width of the "app: error: " head, so a multi-line message
// lines up under its first line. For app "r" the indent is 10 spaces.
std::string FormatError(std::string_view app, std::string_view message) {
  std::string head = std::string(app) + ": error: ";
  std::string out = head;
  std::string indent(head.size(), ' ');
  for (char c : message) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// ---- traits ---------------------------------------------------------------------------------

namespace {

using o11y::Quote;  // the "%q" form of texts in messages

// Every scalar reports as !!str whatever its text, since the result is only used in error
// messages.
std::string YamlKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

Error YamlTypeError(const YAML::Node& node, std::string_view want) {
  std::string value = node.IsScalar() ? " `" + node.Scalar() + "`" : "";
  return Errorf("yaml: line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1,
                YamlKind(node), value, want);
}

// A null node, such as a key with no value, reads as empty text, which the duration and integer
// parsers below treat as zero.
Error ScalarText(const YAML::Node& node, std::string& out, std::string_view want) {
  if (node.IsNull()) {
    out.clear();
    return Error();
  }
  if (!node.IsScalar()) return YamlTypeError(node, want);
  out = node.Scalar();
  return Error();
}

}  // namespace

Error SettingTraits<std::string>::Parse(std::string_view text, std::string& out) {
  out = std::string(text);
  return Error();
}
std::string SettingTraits<std::string>::Display(const std::string& v) { return Quote(v); }
Error SettingTraits<std::string>::FromYaml(const YAML::Node& node, std::string& out) {
  return ScalarText(node, out, "a text");
}

Error SettingTraits<secret::String>::Parse(std::string_view text, secret::String& out) {
  out = secret::String(std::string(text));
  return Error();
}
Error SettingTraits<secret::String>::FromYaml(const YAML::Node& node, secret::String& out) {
  std::string text;
  if (Error err = ScalarText(node, text, "a text")) return err;
  out = secret::String(std::move(text));
  return Error();
}

// Only the exact spellings in the table are accepted, and the empty text reads as false.
Error SettingTraits<bool>::Parse(std::string_view text, bool& out) {
  static const std::map<std::string, bool, std::less<>> kWords = {
      {"", false},      {"1", true},      {"t", true},     {"T", true},  {"true", true},
      {"TRUE", true},   {"True", true},   {"0", false},    {"f", false}, {"F", false},
      {"false", false}, {"FALSE", false}, {"False", false}};
  auto it = kWords.find(text);
  if (it == kWords.end())
    return Errorf("bool value must be true, 1, yes, false, 0 or no but got {}", Quote(text));
  out = it->second;
  return Error();
}
// YAML values also accept yes, no, on and off, which the text parser does not. A scalar such as 1
// is rejected here.
Error SettingTraits<bool>::FromYaml(const YAML::Node& node, bool& out) {
  if (node.IsNull()) {
    out = false;
    return Error();
  }
  if (node.IsScalar()) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE" || s == "yes" || s == "on") {
      out = true;
      return Error();
    }
    if (s == "false" || s == "False" || s == "FALSE" || s == "no" || s == "off") {
      out = false;
      return Error();
    }
  }
  return YamlTypeError(node, "a boolean");
}

// Empty text means zero, so an empty environment variable sets a zero duration instead of failing.
Error SettingTraits<Duration>::Parse(std::string_view text, Duration& out) {
  if (text.empty()) {
    out = Duration(0);
    return Error();
  }
  auto d = ParseDuration(text);
  if (!d.ok()) return d.error();
  out = *d;
  return Error();
}
Error SettingTraits<Duration>::FromYaml(const YAML::Node& node, Duration& out) {
  std::string text;
  if (Error err = ScalarText(node, text, "a duration")) return err;
  // The duration parser's own message is replaced by a YAML type error that carries the node's
  // line.
  if (Error err = Parse(text, out)) return YamlTypeError(node, "a duration");
  return Error();
}

// from_chars must consume all of the text and fit in 64 bits, so "12x" and "99999999999999999999"
// both fail.
Error SettingTraits<int64_t>::Parse(std::string_view text, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return Error();
  }
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Errorf("expected an integer but got {}", Quote(text));
  }
  return Error();
}
Error SettingTraits<int64_t>::FromYaml(const YAML::Node& node, int64_t& out) {
  std::string text;
  if (Error err = ScalarText(node, text, "an integer")) return err;
  if (Parse(text, out)) return YamlTypeError(node, "an integer");
  return Error();
}

// Splits at every comma with no trimming: "a,,b" gives three items with an empty middle one, and
// empty text gives no items.
Error SettingTraits<std::vector<std::string>>::Parse(std::string_view text,
                                                     std::vector<std::string>& out) {
  out.clear();
  if (text.empty()) return Error();
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Error();
}
// Validate also uses this form when it checks a setting's value against enum_values.
std::string SettingTraits<std::vector<std::string>>::Format(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}
std::string SettingTraits<std::vector<std::string>>::Display(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Quote(v[i]);
  return out + "]";
}
// A nested item fails through ScalarText's type error, and a null item becomes empty text.
Error SettingTraits<std::vector<std::string>>::FromYaml(const YAML::Node& node,
                                                        std::vector<std::string>& out) {
  out.clear();
  if (node.IsNull()) return Error();
  if (!node.IsSequence()) return YamlTypeError(node, "a list of texts");
  for (const auto& item : node) {
    std::string text;
    if (Error err = ScalarText(item, text, "a text")) return err;
    out.push_back(std::move(text));
  }
  return Error();
}

// ---- parsing --------------------------------------------------------------------------------

namespace {

using settings_internal::Token;

// A configuration file's values by flag name, as texts the parser reads.
using Resolved = std::map<std::string, std::string>;

// A file holding only blank and '#' lines gets an EOF error below instead of being read as an
// empty configuration.
bool OnlyBlankOrComments(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t\r");
    if (i != std::string::npos && line[i] != '#') return false;
  }
  return true;
}

// The file is opened in binary mode so bytes reach YAML unchanged, and errno supplies the reason
// for an open or read failure.
Result<std::string> ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return buf.str();
}

// Walks each setting's YAML path from the root and stores the resolved text by flag name, so later
// steps apply file values through the same text parsers as the other sources. A missing key, or a
// null parent, skips the setting; a scalar or list where a map is needed fails. For path [runner,
// ssh, advertise_addr], "runner: 5" fails, while an empty "runner:" skips the setting.
Result<Resolved> LoadConfigFile(const std::string& path,
                                const std::vector<std::unique_ptr<Setting>>& settings,
                                const Environment& env) {
  // A read_file hook on the environment, when present, replaces the disk read.
  Result<std::string> read = env.read_file ? env.read_file(path) : ReadConfigFile(path);
  if (!read) return read.error();
  const std::string& text = *read;
  auto fail = [](const Error& err) { return Wrap(err, "error parsing config file"); };
  if (OnlyBlankOrComments(text)) return fail(Error::New("EOF"));

  YAML::Node root;
  try {
    root = YAML::Load(text);  // the first document only
  } catch (const YAML::Exception& e) {
    return fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // The root must be a map or empty, so a file holding only a list fails as !!seq into the
  // configuration.
  if (!root.IsNull() && !root.IsMap()) return fail(YamlTypeError(root, "the configuration"));

  Resolved out;
  try {
    for (const auto& s : settings) {
      YAML::Node node = root;
      bool found = true;
      for (const std::string& key : s->yaml_path) {
        if (!node.IsMap()) {
          if (!node.IsNull()) return fail(YamlTypeError(node, "a map"));
          found = false;
          break;
        }
        YAML::Node next = node[key];
        if (!next.IsDefined()) {
          found = false;
          break;
        }
        // reset rebinds node to the child. Plain assignment between yaml-cpp nodes writes into the
        // tree instead of rebinding.
        node.reset(next);
      }
      if (!found) continue;
      auto value = s->ResolveYaml(node);
      if (!value.ok()) return fail(value.error());
      // A successful resolution may carry no value, and then the setting is left to the other
      // sources.
      if (*value) out[s->flag] = **value;
    }
  } catch (const YAML::Exception& e) {
    return fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  return out;
}

std::string JoinQuoted(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + Quote(values[i]);
  return out;
}

// Bool flags show no "=VALUE" because they may stand alone. Other flags show the spec's
// placeholder, else PATH for path settings, else the type's placeholder.
std::string FlagUsage(const Setting& s) {
  std::string out = "--" + s.flag;
  if (s.IsBool()) return out;
  std::string placeholder = s.spec.placeholder;
  if (placeholder.empty()) placeholder = s.spec.path ? "PATH" : s.TypePlaceholder();
  return out + "=" + placeholder;
}

}  // namespace

const Command* Parser::Find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Each call runs the command's bind again, producing fresh settings bound to the same fields.
std::vector<std::unique_ptr<Setting>> Parser::SettingsOf(const Command& command) const {
  Binder binder;
  if (command.bind) command.bind(binder);
  return binder.Take();
}

namespace {

// One parse of a command line: the steps of Parser::Parse, in order, over shared state.
class ParseRun {
 public:
  ParseRun(const Command& command, std::vector<std::unique_ptr<Setting>> settings,
           const Environment& env)
      : command_(command), settings_(std::move(settings)), env_(env) {}

  // Splits the tokens after the command's name into (setting, value) pairs and the
  // configuration-file argument; nothing is applied yet.
  Error ReadCommandLine(const std::vector<Token>& rest);
  // Every setting from its first environment variable that is set, else its default.
  Error ApplyEnvironmentAndDefaults();
  // The configuration file's values, for settings not on the command line and without a
  // non-empty environment value.
  Error ApplyConfigFile();
  // The command line wins.
  Error ApplyCommandLine();
  // Allowed values, the command's own rules, then required settings.
  Error Validate();

 private:
  Setting* FindLong(std::string_view name) const;
  Setting* FindShort(char c) const;
  // Path settings are expanded before parsing, so "~/x" from any source becomes an absolute path.
  Error Apply(Setting& s, const std::string& text) {
    return s.Parse(s.spec.path ? ExpandPath(text, env_) : text);
  }
  // A variable that is set but empty returns an empty text, and that still counts as set.
  std::optional<std::string> EnvValue(const Setting& s) const {
    if (s.env.empty() || !env_.get) return std::nullopt;
    return env_.get(s.env);
  }

  const Command& command_;
  std::vector<std::unique_ptr<Setting>> settings_;
  const Environment& env_;
  // Command-line pairs in the order given. They are applied last, so a repeated flag's later value
  // wins.
  std::vector<std::pair<Setting*, std::string>> given_;
  // Holds the last --config value given; only that one file is read.
  std::optional<std::string> config_arg_;
  // Marks settings that any source applied. The required check reads it with operator[], which
  // inserts false for settings never seen.
  std::map<const Setting*, bool> assigned_;
};

Setting* ParseRun::FindLong(std::string_view name) const {
  for (const auto& s : settings_) {
    if (s->flag == name) return s.get();
  }
  return nullptr;
}

Setting* ParseRun::FindShort(char c) const {
  for (const auto& s : settings_) {
    if (s->spec.short_name == c) return s.get();
  }
  return nullptr;
}

// Long flags split at the first '='. Short flags take the rest of the token as their value, after
// an optional '=', so "-cfile" and "-c=file" both give "file". A flag without a value takes the
// next token unless that token looks like a flag; a lone "-" counts as a value. A bool flag given
// without a value is recorded as "true".
Error ParseRun::ReadCommandLine(const std::vector<Token>& rest) {
  const std::optional<FlagSpec>& config_flag = command_.config_flag;
  for (size_t i = 0; i < rest.size(); ++i) {
    const Token& t = rest[i];
    if (t.positional) return Errorf("unexpected argument {}", t.text);
    std::string name, value;
    bool has_value = false;
    bool is_config = false;
    Setting* s = nullptr;
    if (t.text.rfind("--", 0) == 0) {
      std::string body = t.text.substr(2);
      size_t eq = body.find('=');
      name = body.substr(0, eq);
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
        has_value = true;
      }
      is_config = config_flag && name == config_flag->name;
      if (!is_config) s = FindLong(name);
      name = "--" + name;
    } else {
      // Non-positional tokens start with '-' and are longer than "-", and "--" tokens take the
      // branch above, so t.text[1] always exists.
      char c = t.text[1];
      name = std::string("-") + c;
      if (t.text.size() > 2) {
        value = t.text.substr(t.text[2] == '=' ? 3 : 2);
        has_value = true;
      }
      is_config = config_flag && config_flag->short_name == c;
      if (!is_config) s = FindShort(c);
    }
    if (!is_config && s == nullptr) return Errorf("unknown flag {}", name);
    if (!has_value && !(s && s->IsBool())) {
      // The value is the next token, unless that is another flag.
      if (i + 1 >= rest.size() || (rest[i + 1].text.rfind("-", 0) == 0 && rest[i + 1].text != "-" &&
                                   !rest[i + 1].positional)) {
        return Errorf("{}: expected a value", name);
      }
      value = rest[++i].text;
      has_value = true;
    }
    if (is_config) {
      config_arg_ = value;
      continue;
    }
    given_.emplace_back(s, has_value ? value : "true");
  }
  // Settings are marked only after the whole line is read, so ApplyConfigFile skips them even
  // though their values are applied later.
  for (auto& [s, v] : given_) s->set_on_command_line = true;
  return Error();
}

// Reset runs first so that each parse starts over. An environment variable, even an empty one,
// wins over the default, so an empty variable for max-run-time gives a zero duration rather than
// 5h.
Error ParseRun::ApplyEnvironmentAndDefaults() {
  for (auto& s : settings_) {
    s->Reset();
    if (auto v = EnvValue(*s)) {
      if (Error err = Apply(*s, *v)) {
        return Errorf("--{}: {} (from envar {}={})", s->flag, err.Message(), s->env, Quote(*v));
      }
      assigned_[s.get()] = true;
    } else if (s->spec.default_value) {
      if (Error err = Apply(*s, *s->spec.default_value)) {
        return Errorf("--{}: invalid default: {}", s->flag, err.Message());
      }
      assigned_[s.get()] = true;
    }
  }
  return Error();
}

// A file value applies only when the setting is absent from the command line and its variable is
// unset or empty; an empty variable beats a default but loses to the file. config_path gets the
// expanded path before loading, so it is set even when loading fails.
Error ParseRun::ApplyConfigFile() {
  if (!config_arg_) return Error();
  std::string path = ExpandPath(*config_arg_, env_);
  if (command_.config_path) *command_.config_path = path;
  auto resolved = LoadConfigFile(path, settings_, env_);
  if (!resolved.ok()) return resolved.error();
  for (auto& s : settings_) {
    if (s->set_on_command_line) continue;
    auto it = resolved->find(s->flag);
    if (it == resolved->end()) continue;
    auto v = EnvValue(*s);
    if (v && !v->empty()) continue;
    if (Error err = Apply(*s, it->second)) return Errorf("--{}: {}", s->flag, err.Message());
    assigned_[s.get()] = true;
  }
  return Error();
}

Error ParseRun::ApplyCommandLine() {
  for (auto& [s, v] : given_) {
    if (Error err = Apply(*s, v)) return Errorf("--{}: {}", s->flag, err.Message());
    assigned_[s] = true;
  }
  return Error();
}

// Enum checks compare the formatted final value, so they cover defaults and every source alike.
// The command's own rules run before the required check, so a rule such as the empty runner name
// is reported, wrapped with the command's name, instead of "missing flags".
Error ParseRun::Validate() {
  for (auto& s : settings_) {
    const auto& allowed = s->spec.enum_values;
    if (allowed.empty()) continue;
    std::string v = s->Format();
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
      return Errorf("--{} must be one of {} but got {}", s->flag, JoinQuoted(allowed), Quote(v));
    }
  }
  if (command_.validate) {
    if (Error err = command_.validate()) return Wrap(err, command_.name);
  }
  std::string missing;
  for (auto& s : settings_) {
    // A setting counts as assigned if any source applied it, even with empty text.
    if (s->spec.required && !assigned_[s.get()]) {
      missing += (missing.empty() ? "" : ", ") + FlagUsage(*s);
    }
  }
  if (!missing.empty()) return Errorf("missing flags: {}", missing);
  return Error();
}

}  // namespace

// The first positional token before a command picks the command. An unknown command, or a flag
// before the command, is recorded rather than returned, so a later --help or --version still wins.
// Tokens after the command name are kept for ReadCommandLine, and with no command named the last
// default command in the list is used.
Result<Parser::Split> Parser::SplitAtCommand(const std::vector<std::string>& args,
                                             std::ostream& out) {
  // Root flags may appear anywhere, a command's flags only after its name.
  Split split;
  Error early;
  bool flags_done = false;
  for (const std::string& arg : args) {
    if (!flags_done && (arg == "--help" || arg == "-h")) {
      out << Help(split.command ? split.command->name : std::string());
      split.exit = true;
      return split;
    }
    if (!flags_done && (arg == "--version" || arg == "-v")) {
      out << app_.version << "\n";
      split.exit = true;
      return split;
    }
    if (!flags_done && arg == "--") {
      flags_done = true;
      continue;
    }
    // After "--" every token is positional, and "-" and the empty text are positional too.
    bool positional = flags_done || arg.empty() || arg[0] != '-' || arg == "-";
    if (split.command == nullptr && positional) {
      split.command = Find(arg);
      if (split.command == nullptr && !early) early = Errorf("unexpected argument {}", arg);
      continue;
    }
    if (split.command == nullptr && !early) {
      // Only the root flags exist before a command's name; help and version may still follow.
      early = Errorf("unknown flag {}", arg.substr(0, arg.find('=')));
    }
    split.rest.push_back(Token{arg, positional});
  }
  if (early) return early;
  if (split.command == nullptr) {
    for (const auto& c : commands_) {
      if (c.is_default) split.command = &c;
    }
    if (split.command == nullptr) return Error::New("expected a command");
  }
  return split;
}

// Each step reads what the earlier ones left. The command line is read before the environment, so
// the file step already knows which settings the command line will set.
Result<ParseOutcome> Parser::Parse(const std::vector<std::string>& args, const Environment& env,
                                   std::ostream& out) {
  Result<Split> split = SplitAtCommand(args, out);
  if (!split.ok()) return split.error();
  const std::string name = split->command ? split->command->name : std::string();
  // Help and version end the parse successfully with exit set, before any setting is touched.
  if (split->exit) return ParseOutcome{true, name};
  if (split->command == nullptr) return Error::New("expected a command");

  ParseRun run(*split->command, SettingsOf(*split->command), env);
  if (Error err = run.ReadCommandLine(split->rest)) return err;
  if (Error err = run.ApplyEnvironmentAndDefaults()) return err;
  if (Error err = run.ApplyConfigFile()) return err;
  if (Error err = run.ApplyCommandLine()) return err;
  if (Error err = run.Validate()) return err;
  return ParseOutcome{false, name};
}

// ---- help and dump --------------------------------------------------------------------------

namespace {

struct HelpRow {
  std::string left, right;
};

// The left column is padded to the widest left text plus two spaces. A row with both sides empty
// becomes a blank separator line.
void WriteRows(std::ostringstream& out, const std::vector<HelpRow>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (const auto& r : rows) {
    if (r.left.empty() && r.right.empty()) {
      out << "\n";
      continue;
    }
    out << "  " << r.left;
    if (!r.right.empty()) out << std::string(width - r.left.size() + 2, ' ') << r.right;
    out << "\n";
  }
}

}  // namespace

// An unknown or empty command name prints the root help with its list of commands. Otherwise the
// usage line lists the required visible flags, and the rows show help, version, the config flag
// and each visible setting with its allowed values, default, required mark and environment name.
std::string Parser::Help(const std::string& command_name) {
  std::ostringstream out;
  std::vector<HelpRow> rows = {{"-h, --help", "Show context-sensitive help."},
                               {"-v, --version", "Print version information and quit."}};
  const Command* command = Find(command_name);
  if (command == nullptr) {
    out << "Usage: " << app_.name << " <command> [flags]\n\n" << app_.description << "\n\n";
    out << "Flags:\n";
    WriteRows(out, rows);
    out << "\nCommands:\n";
    std::vector<HelpRow> cmds;
    for (const auto& c : commands_) {
      cmds.push_back({c.name + (c.is_default ? " (default)" : ""), c.help});
    }
    WriteRows(out, cmds);
    out << "\nRun \"" << app_.name << " <command> --help\" for more information on a command.\n";
    return out.str();
  }
  auto settings = SettingsOf(*command);
  std::string usage = "Usage: " + app_.name + " " + command->name;
  for (const auto& s : settings) {
    if (s->spec.required && !s->hidden) usage += " " + FlagUsage(*s);
  }
  out << usage << " [flags]\n\n" << command->help << "\n\nFlags:\n";
  rows.push_back({"", ""});
  if (command->config_flag) {
    const FlagSpec& c = *command->config_flag;
    // Without a short name the row starts with four spaces, so long names line up with rows that
    // have a short form.
    rows.push_back({std::string(c.short_name ? std::string("-") + c.short_name + ", " : "    ") +
                        "--" + c.name + "=" + (c.placeholder.empty() ? "PATH" : c.placeholder),
                    c.help});
  }
  for (const auto& s : settings) {
    if (s->hidden) continue;
    std::string left = s->spec.short_name ? std::string("-") + s->spec.short_name + ", " : "    ";
    left += FlagUsage(*s);
    std::string right = s->spec.help;
    auto add = [&](const std::string& part) {
      if (!right.empty()) right += " ";
      right += part;
    };
    if (!s->spec.enum_values.empty()) {
      std::string list;
      for (size_t i = 0; i < s->spec.enum_values.size(); ++i) {
        list += (i ? ", " : "") + s->spec.enum_values[i];
      }
      add("(one of: " + list + ")");
    }
    if (s->spec.default_value) add("(default: " + *s->spec.default_value + ")");
    if (s->spec.required) add("(required)");
    if (!s->env.empty()) add("($" + s->env + ")");
    rows.push_back({left, right});
  }
  WriteRows(out, rows);
  return out.str();
}

// Prints the record as nested braces, keeping a stack of open record-path parts. For each setting
// it closes the parts that no longer match and opens new ones, so going from path [A, B] to [A, C]
// closes B and opens C, indenting two spaces per level. An unknown command gives empty text.
std::string Parser::Dump(const std::string& command_name, const std::string& record_name) {
  const Command* command = Find(command_name);
  if (command == nullptr) return std::string();
  // Read the values through a fresh binding of the same record: the binding points at the live
  // fields, so nothing is parsed or changed here.
  auto settings = SettingsOf(*command);
  std::ostringstream out;
  out << record_name << "{\n";
  if (command->config_flag && command->config_path) {
    out << "  " << command->config_flag->field << ": " << Quote(*command->config_path) << ",\n";
  }
  std::vector<std::string> open;
  for (const auto& s : settings) {
    size_t common = 0;
    while (common < open.size() && common < s->record_path.size() &&
           open[common] == s->record_path[common]) {
      ++common;
    }
    while (open.size() > common) {
      open.pop_back();
      // The indent is computed after the pop, so each closing brace lines up with the line that
      // opened it.
      out << std::string(2 * (open.size() + 1), ' ') << "},\n";
    }
    while (open.size() < s->record_path.size()) {
      out << std::string(2 * (open.size() + 1), ' ') << s->record_path[open.size()] << ": {\n";
      open.push_back(s->record_path[open.size()]);
    }
    out << std::string(2 * (open.size() + 1), ' ') << s->spec.field << ": " << s->Display()
        << ",\n";
  }
  while (!open.empty()) {
    open.pop_back();
    out << std::string(2 * (open.size() + 1), ' ') << "},\n";
  }
  out << "}";
  return out.str();
}

}  // namespace quillbay::config
