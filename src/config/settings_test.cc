/*
 * Tests the settings parser end to end through a fixture that builds a two-command Parser around a
 * Record whose Bind declares one setting of each kind plus an embedded Inner. Each test calls the
 * fixture's Parse, which reads environment variables from the vars map, uses fixed home and
 * working directories, and writes help or version text into out. Configuration files go into a
 * temporary directory created in SetUp and removed in TearDown, and are read from disk because Env
 * leaves read_file empty. Results are checked on the record's fields, and failures by their exact
 * message text.
 */
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quillbay::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Embedded under the "inner." and "INNER_" prefixes, so its one setting is reached as
// --inner.addr, as APP_INNER_ADDR, and as the key addr inside the file's inner map.
struct Inner {
  std::string addr;
  void Bind(Binder& b) {
    b.Flag(&addr, {.field = "Addr", .name = "addr", .env = "ADDR", .yaml = "addr"});
  }
};

// A record with one setting of each kind.
struct Record {
  std::string name;
  std::string mode;
  secret::String token;
  bool flag = false;
  Duration timeout{0};
  std::string path;
  std::vector<std::string> list;
  std::string hidden;
  Inner inner;
  std::string config_path;

  // Name has a default and a short flag, mode is limited to "a" or "b", token is required and
  // secret, and path is expanded; the tests below rely on each of these marks.
  void Bind(Binder& b) {
    b.Flag(&name, {.field = "Name",
                   .name = "name",
                   .short_name = 'n',
                   .help = "The name.",
                   .env = "NAME",
                   .default_value = "dflt",
                   .yaml = "name"});
    b.Flag(&mode, {.field = "Mode",
                   .name = "mode",
                   .env = "MODE",
                   .default_value = "a",
                   .enum_values = {"a", "b"},
                   .yaml = "mode"});
    b.Flag(&token,
           {.field = "Token", .name = "token", .env = "TOKEN", .required = true, .yaml = "token"});
    b.Flag(
        &flag,
        {.field = "Flag", .name = "flag", .env = "FLAG", .default_value = "false", .yaml = "flag"});
    b.Flag(&timeout, {.field = "Timeout",
                      .name = "timeout",
                      .env = "TIMEOUT",
                      .default_value = "5h",
                      .yaml = "timeout"});
    b.Flag(&path,
           {.field = "Path", .name = "path", .env = "PATH_DIR", .path = true, .yaml = "path"});
    b.Flag(&list, {.field = "List", .name = "list", .env = "LIST", .yaml = "list"});
    // It has no environment name and is hidden, so only a flag or the file can set it, and help
    // must not list it.
    b.Flag(&hidden, {.field = "Hidden", .name = "hidden", .hidden = true, .yaml = "hidden"});
    b.Embed({.field = "Inner", .prefix = "inner.", .env_prefix = "INNER_", .yaml = "inner"},
            [this](Binder& i) { inner.Bind(i); });
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> vars;
  Record record;
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "settings_test";
  std::ostringstream out;

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A name absent from vars gives nullopt, which differs from a name set to the empty text; the
  // precedence rules treat those two cases differently.
  Environment Env() {
    Environment env;
    env.get = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.working_dir = "/work/dir";
    env.home_dir = "/home/me";
    return env;
  }

  // Every call writes the same config.yaml, so each call replaces the previous file.
  std::string WriteFile(const std::string& text) {
    auto p = dir / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }

  // A new Parser is built on each call, but the record is shared, so values can carry over from
  // one call to the next.
  Result<ParseOutcome> Parse(std::vector<std::string> args) {
    Parser parser({.name = "app", .description = "An app.", .version = "app version 1"});
    parser.AddCommand({.name = "other", .help = "Other.", .is_default = true});
    parser.AddCommand({.name = "run",
                       .help = "Run it.",
                       .bind =
                           [this](Binder& b) {
                             // Only an environment prefix is added here, so flags stay unprefixed
                             // (--name) while environment variables gain "APP_" (APP_NAME).
                             b.Embed({.env_prefix = "APP_"}, [this](Binder& i) { record.Bind(i); });
                           },
                       .validate = [this]() -> Error {
                         // The parser prefixes this message with the command's name, which gives
                         // "run: name is bad".
                         if (record.name == "bad") return Error::New("name is bad");
                         return Error();
                       },
                       .config_flag = FlagSpec{.field = "ConfigPath",
                                               .name = "config",
                                               .short_name = 'c',
                                               .help = "Config file.",
                                               .path = true},
                       .config_path = &record.config_path});
    return parser.Parse(args, Env(), out);
  }
};

TEST_F(SettingsTest, DefaultsAndTypedValues) {
  // Mode is not given, so it falls back to its default "a". "--flag" takes no value, and "~/p"
  // expands against the home "/home/me".
  auto r = Parse({"run", "--token=t", "-n", "x", "--flag", "--timeout", "90s", "--list=a,b",
                  "--path=~/p", "--inner.addr", "h:1"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->command, "run");
  EXPECT_EQ(record.name, "x");
  EXPECT_EQ(record.mode, "a");
  EXPECT_EQ(record.token.Value(), "t");
  EXPECT_TRUE(record.flag);
  EXPECT_EQ(record.timeout, 90s);
  EXPECT_EQ(record.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record.path, "/home/me/p");
  EXPECT_EQ(record.inner.addr, "h:1");
}

TEST_F(SettingsTest, PathExpansion) {
  Environment env = Env();
  EXPECT_EQ(ExpandPath("/abs/x", env), "/abs/x");
  EXPECT_EQ(ExpandPath("~/x", env), "/home/me/x");
  EXPECT_EQ(ExpandPath("rel/x", env), "/work/dir/rel/x");
  // Dot segments are removed as well: "./x" and "." resolve inside the working directory without a
  // trailing "./" or ".".
  EXPECT_EQ(ExpandPath("./x", env), "/work/dir/x");
  EXPECT_EQ(ExpandPath(".", env), "/work/dir");
  EXPECT_EQ(ExpandPath("-", env), "-");
}

// Command line, then non-empty environment, then file, then empty environment, then default.
TEST_F(SettingsTest, Precedence) {
  std::string file = WriteFile("name: from-file\ntoken: t\n");
  struct Case {
    const char* what;
    std::optional<std::string> env;
    bool file;
    bool flag;
    const char* want;
  } cases[] = {
      {"flag over everything", "from-env", true, true, "from-flag"},
      {"non-empty env over file", "from-env", true, false, "from-env"},
      {"file over empty env", "", true, false, "from-file"},
      {"empty env over default", "", false, false, ""},
      {"default last", std::nullopt, false, false, "dflt"},
      {"env alone", "from-env", false, false, "from-env"},
  };
  // APP_TOKEN is set in every case so that the required token never causes a failure. With
  // APP_NAME="" and no file, the empty text wins over the default "dflt".
  for (const auto& c : cases) {
    vars.clear();
    vars["APP_TOKEN"] = "t";
    if (c.env) vars["APP_NAME"] = *c.env;
    std::vector<std::string> args = {"run"};
    if (c.file) args.insert(args.end(), {"--config", file});
    if (c.flag) args.push_back("--name=from-flag");
    auto r = Parse(args);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
    EXPECT_EQ(record.name, c.want) << c.what;
  }
}

TEST_F(SettingsTest, ConfigFileRules) {
  // First document only, unknown keys ignored, nested keys, secrets in clear, lists, paths.
  std::string file = WriteFile(
      "name: n1\nunknown: 1\ntoken: secret-t\nflag: true\ntimeout: 30m\npath: rel\n"
      "list: [x, y]\ninner:\n  addr: h:2\n  other: z\n---\nname: second\n");
  // The second document after "---" is ignored, and so are the unknown keys "unknown" and
  // inner.other. The relative path "rel" is expanded against the working directory.
  auto r = Parse({"run", "-c", file});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(record.name, "n1");
  EXPECT_EQ(record.token.Value(), "secret-t");
  EXPECT_TRUE(record.flag);
  EXPECT_EQ(record.timeout, 30min);
  EXPECT_EQ(record.path, "/work/dir/rel");
  EXPECT_EQ(record.list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(record.inner.addr, "h:2");
  // The file path is already absolute, so expanding the config flag leaves it unchanged.
  EXPECT_EQ(record.config_path, file);

  // Zero values never override a default.
  vars["APP_TOKEN"] = "t";
  // This file has no token, so APP_TOKEN supplies it. Its '', false and 0s are zero values, and
  // because name and timeout have defaults they resolve to nothing, leaving "dflt" and 5h in
  // place.
  file = WriteFile("name: ''\nflag: false\ntimeout: 0s\n");
  r = Parse({"run", "--config=" + file});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(record.name, "dflt");
  EXPECT_EQ(record.timeout, 5h);
}

// Flags placed before the command name are rejected as unknown. APP_MODE="" beats the default, so
// the empty text fails the enum check. A missing required flag is shown with its type placeholder,
// and a file holding only a comment fails with "EOF".
TEST_F(SettingsTest, Failures) {
  std::string missing = (dir / "missing.yaml").string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;  // written to the config file when not empty
    std::string message;
  } cases[] = {
      {{"run", "--nope"}, {}, "", "unknown flag --nope"},
      {{"--token=t", "run"}, {}, "", "unknown flag --token"},
      {{"run", "extra"}, {}, "", "unexpected argument extra"},
      {{"bogus"}, {}, "", "unexpected argument bogus"},
      {{"run", "--token"}, {}, "", "--token: expected a value"},
      {{"run", "--token=t", "--mode=c"}, {}, "", "--mode must be one of \"a\",\"b\" but got \"c\""},
      {{"run", "--token=t"},
       {{"APP_MODE", ""}},
       "",
       "--mode must be one of \"a\",\"b\" but got \"\""},
      {{"run", "--token=t", "--timeout=5"},
       {},
       "",
       "--timeout: time: missing unit in duration \"5\""},
      {{"run", "--token=t"},
       {{"APP_TIMEOUT", "xyz"}},
       "",
       "--timeout: time: invalid duration \"xyz\" (from envar APP_TIMEOUT=\"xyz\")"},
      {{"run", "--token=t", "--flag=maybe"},
       {},
       "",
       "--flag: bool value must be true, 1, yes, false, 0 or no but got \"maybe\""},
      {{"run"}, {}, "", "missing flags: --token=STRING"},
      {{"run", "--token=t", "--name=bad"}, {}, "", "run: name is bad"},
      {{"run", "--token=t", "-c", missing},
       {},
       "",
       "open " + missing + ": No such file or directory"},
      {{"run", "--token=t", "-c", "FILE"},
       {},
       "\n# only a comment\n",
       "error parsing config file: EOF"},
      {{"run", "--token=t", "-c", "FILE"},
       {},
       "name: [unclosed\n",
       "error parsing config file: yaml: line 2: end of sequence flow not found"},
      {{"run", "--token=t", "-c", "FILE"},
       {},
       "timeout: soon\n",
       "error parsing config file: yaml: line 1: cannot unmarshal !!str `soon` into a duration"},
      {{"run", "--token=t", "-c", "FILE"},
       {},
       "- a\n- b\n",
       "error parsing config file: yaml: line 1: cannot unmarshal !!seq into the configuration"},
  };
  // vars is replaced by each case's environment, and the literal argument "FILE" is swapped for
  // the written path.
  for (const auto& c : cases) {
    vars = c.env;
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) {
      std::string path = WriteFile(c.file);
      for (auto& a : args) {
        if (a == "FILE") a = path;
      }
    }
    auto r = Parse(args);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_F(SettingsTest, HelpAndVersionExitBeforeValidation) {
  // Help is printed even though "--unknown" comes before it and the required token is missing. The
  // usage line shows the required flag, and each entry shows its environment name and default.
  auto r = Parse({"run", "--unknown", "--help"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exit);
  EXPECT_THAT(out.str(), HasSubstr("Usage: app run --token=STRING [flags]"));
  EXPECT_THAT(out.str(), HasSubstr("($APP_NAME)"));
  EXPECT_THAT(out.str(), HasSubstr("(default: dflt)"));
  EXPECT_THAT(out.str(), HasSubstr("-c, --config=PATH"));
  EXPECT_THAT(out.str(), Not(HasSubstr("--hidden")));
  out.str("");
  r = Parse({"run", "-v"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exit);
  EXPECT_EQ(out.str(), "app version 1\n");
  out.str("");
  // At application level, help lists the commands, with the default one marked.
  r = Parse({"-h"});
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(out.str(), HasSubstr("other (default)"));
  EXPECT_THAT(out.str(), HasSubstr("An app."));
}

TEST_F(SettingsTest, NoCommandSelectsTheDefault) {
  // With no arguments, the command marked is_default is selected.
  auto r = Parse({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->command, "other");
}

TEST_F(SettingsTest, DumpRedactsSecrets) {
  vars["APP_TOKEN"] = "hunter2";
  // The first parse fills the shared record. The second Parser binds that record without the
  // "APP_" embed, and its Dump prints the current field values, so timeout shows its default 5h in
  // the 5h0m0s form.
  ASSERT_TRUE(Parse({"run", "--inner.addr=h:3"}).ok());
  Parser parser({.name = "app"});
  parser.AddCommand({.name = "run", .bind = [this](Binder& b) { record.Bind(b); }});
  std::string dump = parser.Dump("run", "Record");
  EXPECT_THAT(dump, Not(HasSubstr("hunter2")));
  EXPECT_THAT(dump, HasSubstr("Token: REDACTED,"));
  EXPECT_THAT(dump, HasSubstr("  Inner: {\n    Addr: \"h:3\",\n  },"));
  EXPECT_THAT(dump, HasSubstr("Timeout: 5h0m0s,"));
}

TEST(FormatErrorTest, IndentsFurtherLines) {
  // The second line is indented by 12 spaces, the width of "app: error: ", so it lines up under
  // the first line's message.
  EXPECT_EQ(FormatError("app", "one\ntwo"), "app: error: one\n            two");
}

}  // namespace
}  // namespace quillbay::config
