// The settings engine: every setting is declared once, with its flag, short flag, environment
// variable, YAML key, default, allowed values, required/hidden marks, placeholder and path type.
// Records declare their settings in a Bind(Binder&) function; embedding a record adds flag,
// environment and YAML prefixes, which accumulate through nesting.
//
// Precedence for every setting: command line, environment variable set to a non-empty text,
// configuration file, environment variable set to the empty text, default.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"

namespace YAML {
class Node;
}

namespace quillbay::config {

// How one setting is named and handled. Names are given before prefixes.
struct FlagSpec {
  std::string field;  // the record's field name, for the debug dump ("MaxRunTime")
  std::string name;   // flag name ("max-run-time")
  char short_name = 0;
  std::string help;
  std::string env;                           // environment variable name; empty: none
  std::optional<std::string> default_value;  // parsed like a command-line value
  std::vector<std::string> enum_values;      // allowed values; empty: any
  bool required = false;
  bool hidden = false;
  std::string placeholder;  // value name in help; empty: from the type
  bool path = false;        // "~/" and relative paths are made absolute; "-" kept
  std::string yaml;         // key in the configuration file; empty: field in lower case
};

// A record embedded into the enclosing one.
struct EmbedSpec {
  std::string field;       // the record's field name, for the debug dump ("Runner")
  std::string prefix;      // flag name prefix ("runner.")
  std::string env_prefix;  // environment prefix ("SSH_")
  std::string yaml;        // key of the nested map in the configuration file
  bool hidden = false;     // hides every setting inside
};

// How a type of setting reads and prints itself. Specialise for each type of setting.
//   static Error Parse(std::string_view text, T& out);    a command-line or environment value
//   static std::string Format(const T& v);                text that Parse reads back
//   static std::string Display(const T& v);              for help and the debug dump
//   static bool IsZero(const T& v);
//   static Error FromYaml(const YAML::Node& node, T& out);
//   static constexpr bool kIsBool; static constexpr const char* kPlaceholder;
template <typename T>
struct SettingTraits;

// Storage of one setting, type-erased.
class Setting {
 public:
  virtual ~Setting() = default;
  virtual Error Parse(std::string_view text) = 0;
  virtual std::string Format() const = 0;
  virtual std::string Display() const = 0;
  virtual bool IsZero() const = 0;
  virtual bool IsBool() const = 0;
  virtual const char* TypePlaceholder() const = 0;
  // Decodes a YAML value into a fresh zero value and gives its text form, or nothing for an
  // absent or zero value when the setting has a default.
  virtual Result<std::optional<std::string>> ResolveYaml(const YAML::Node& node) const = 0;
  virtual void Reset() = 0;

  FlagSpec spec;
  std::string flag;                      // full flag name, with prefixes
  std::string env;                       // full environment variable name, or empty
  std::vector<std::string> yaml_path;    // keys from the top of the file
  std::vector<std::string> record_path;  // embedded record fields, for the dump
  bool hidden = false;
  bool set_on_command_line = false;
};

template <typename T>
class TypedSetting final : public Setting {
 public:
  explicit TypedSetting(T* target) : target_(target) {}
  Error Parse(std::string_view text) override { return SettingTraits<T>::Parse(text, *target_); }
  std::string Format() const override { return SettingTraits<T>::Format(*target_); }
  std::string Display() const override { return SettingTraits<T>::Display(*target_); }
  bool IsZero() const override { return SettingTraits<T>::IsZero(*target_); }
  bool IsBool() const override { return SettingTraits<T>::kIsBool; }
  const char* TypePlaceholder() const override { return SettingTraits<T>::kPlaceholder; }
  Result<std::optional<std::string>> ResolveYaml(const YAML::Node& node) const override {
    T value{};
    if (Error err = SettingTraits<T>::FromYaml(node, value)) return err;
    if (SettingTraits<T>::IsZero(value) && spec.default_value) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(SettingTraits<T>::Format(value));
  }
  void Reset() override { *target_ = T{}; }

 private:
  T* target_;
};

// Collects the settings of a record tree.
class Binder {
 public:
  template <typename T>
  void Flag(T* target, FlagSpec spec) {
    Add(std::make_unique<TypedSetting<T>>(target), std::move(spec));
  }
  void Embed(const EmbedSpec& spec, const std::function<void(Binder&)>& bind);

  std::vector<std::unique_ptr<Setting>> Take() { return std::move(settings_); }

 private:
  void Add(std::unique_ptr<Setting> setting, FlagSpec spec);

  std::string prefix_, env_prefix_;
  std::vector<std::string> yaml_path_, record_path_;
  bool hidden_ = false;
  std::vector<std::unique_ptr<Setting>> settings_;
};

// Where process-level facts come from; replaceable in tests.
struct Environment {
  std::function<std::optional<std::string>(const std::string&)> get;  // environment variable
  std::string working_dir;
  std::string home_dir;
  // Reads the configuration file: its text, or an error such as "open <path>: <reason>".
  // Empty: from the disk.
  std::function<Result<std::string>(const std::string& path)> read_file;
  static Environment Process();
};

// "~/x" -> home + "/x", relative -> absolute against the working directory, "-" and "" kept.
std::string ExpandPath(std::string_view path, const Environment& env);

struct Command {
  std::string name;  // "machine"
  std::string help;  // one line for the command list
  bool is_default = false;
  std::function<void(Binder&)> bind;
  std::function<Error()> validate;      // its message is prefixed with the command's name
  std::optional<FlagSpec> config_flag;  // a flag naming a YAML configuration file
  std::string* config_path = nullptr;   // where the config flag's value is stored
};

struct AppInfo {
  std::string name;         // "quillbay-runner"
  std::string description;  // paragraphs separated by a blank line
  std::string version;      // printed by --version
};

// The outcome of parsing: a selected command to run, or an exit (help or version printed).
struct ParseOutcome {
  bool exit = false;
  std::string command;
};

namespace settings_internal {
struct Token {
  std::string text;
  bool positional = false;
};
}  // namespace settings_internal

class Parser {
 public:
  explicit Parser(AppInfo app) : app_(std::move(app)) {}
  void AddCommand(Command command) { commands_.push_back(std::move(command)); }

  // Parses args (without the program name). Help and version are written to out. Every failure
  // is a message for the "<app>: error: " line.
  Result<ParseOutcome> Parse(const std::vector<std::string>& args, const Environment& env,
                             std::ostream& out);

  // The help text of a command (or of the application when command is empty).
  std::string Help(const std::string& command);
  // A field-by-field dump of a command's settings; secrets show as "REDACTED".
  std::string Dump(const std::string& command, const std::string& record_name);

 private:
  // The arguments split at the selected command's name.
  struct Split {
    bool exit = false;  // help or version was printed
    const Command* command = nullptr;
    std::vector<settings_internal::Token> rest;  // what follows, for the command's flags
  };
  Result<Split> SplitAtCommand(const std::vector<std::string>& args, std::ostream& out);
  const Command* Find(std::string_view name) const;
  std::vector<std::unique_ptr<Setting>> SettingsOf(const Command& command) const;

  AppInfo app_;
  std::vector<Command> commands_;
};

// Formats a failure the way the process reports it: "<app>: error: <message>" with further lines
// indented under the first.
std::string FormatError(std::string_view app, std::string_view message);

// ---- traits of the common types ----

template <>
struct SettingTraits<std::string> {
  static Error Parse(std::string_view text, std::string& out);
  static std::string Format(const std::string& v) { return v; }
  static std::string Display(const std::string& v);
  static bool IsZero(const std::string& v) { return v.empty(); }
  static Error FromYaml(const YAML::Node& node, std::string& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "STRING";
};

template <>
struct SettingTraits<secret::String> {
  static Error Parse(std::string_view text, secret::String& out);
  // The clear text: what the configuration file resolver hands to the parser.
  static std::string Format(const secret::String& v) { return v.Value(); }
  static std::string Display(const secret::String& v) { return v.ToString(); }
  static bool IsZero(const secret::String& v) { return v.empty(); }
  static Error FromYaml(const YAML::Node& node, secret::String& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "STRING";
};

template <>
struct SettingTraits<bool> {
  static Error Parse(std::string_view text, bool& out);
  static std::string Format(bool v) { return v ? "true" : "false"; }
  static std::string Display(bool v) { return Format(v); }
  static bool IsZero(bool v) { return !v; }
  static Error FromYaml(const YAML::Node& node, bool& out);
  static constexpr bool kIsBool = true;
  static constexpr const char* kPlaceholder = "";
};

template <>
struct SettingTraits<Duration> {
  static Error Parse(std::string_view text, Duration& out);
  static std::string Format(Duration v) { return FormatDuration(v); }
  static std::string Display(Duration v) { return FormatDuration(v); }
  static bool IsZero(Duration v) { return v.count() == 0; }
  static Error FromYaml(const YAML::Node& node, Duration& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "DURATION";
};

template <>
struct SettingTraits<int64_t> {
  static Error Parse(std::string_view text, int64_t& out);
  static std::string Format(int64_t v) { return std::to_string(v); }
  static std::string Display(int64_t v) { return Format(v); }
  static bool IsZero(int64_t v) { return v == 0; }
  static Error FromYaml(const YAML::Node& node, int64_t& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "INT";
};

// Lists take comma-separated values.
template <>
struct SettingTraits<std::vector<std::string>> {
  static Error Parse(std::string_view text, std::vector<std::string>& out);
  static std::string Format(const std::vector<std::string>& v);
  static std::string Display(const std::vector<std::string>& v);
  static bool IsZero(const std::vector<std::string>& v) { return v.empty(); }
  static Error FromYaml(const YAML::Node& node, std::vector<std::string>& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "STRING,...";
};

}  // namespace quillbay::config
