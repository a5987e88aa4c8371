/*
 * Checks ExpandText, ExpandOrEmpty, GlobMatch and Environment against fixed tables. Every
 * expansion reads variables from the lookup that TestEnv builds. Each accepted text must give its
 * exact result. Each refused text must fail with its exact message, and ExpandOrEmpty must give ""
 * for it. NeverRunsCommands checks that no refused substitution has a side effect on the file
 * system.
 */
#include "job/envvars/expand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillbay::job::envvars {
namespace {

// The map is static so the lambda, which captures nothing, can still reach it after TestEnv
// returns. Names not in the map give nullopt. EMPTY is set but empty, which is what the "-" versus
// ":-" cases tell apart.
Lookup TestEnv() {
  static const std::map<std::string, std::string> vars = {
      {"IMG", "ubuntu:22.04"}, {"EMPTY", ""}, {"PATHS", "a/b/c.tar.gz"}, {"WORDS", "hello world"}};
  return [](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "${A:-${A:-...}}", n deep.
std::string Nested(int n) {
  // Nested(2) gives "${A:-${A:-}}". A is unset, so each level falls through to its inner default
  // and the whole text expands to "".
  std::string t;
  for (int i = 0; i < n; ++i) t += "${A:-";
  return t + std::string(n, '}');
}

TEST(ExpandTextTest, Expands) {
  // Traced examples: "${#IMG}${#NOPE}" is "12" (the length of ubuntu:22.04) followed by "0" for
  // the unset NOPE. "${IMG:2:-3}" starts at offset 2 and a negative length drops 3 characters from
  // the end, giving "untu:22". "${IMG: -5}" needs its space, or it would read as ":-".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"$IMG", "ubuntu:22.04"},
      {"${IMG}_x", "ubuntu:22.04_x"},
      {"$IMG_x", ""},  // the name runs on
      {"$NOPE", ""},
      {"a$ $", "a$ $"},
      {"$1 $@ $$ ${IMG}", "$1 $@ $$ ubuntu:22.04"},  // no special parameters
      // Unset versus empty.
      {"${NOPE-def}|${EMPTY-def}|${EMPTY:-def}|${IMG:-def}", "def||def|ubuntu:22.04"},
      {"${NOPE+alt}|${EMPTY+alt}|${EMPTY:+alt}|${IMG:+alt}", "|alt||alt"},
      {"${IMG?x}${EMPTY?x}", "ubuntu:22.04"},
      {"${NOPE:-${EMPTY:-$IMG}}", "ubuntu:22.04"},
      {"${NOPE:=x}-$NOPE-${NOPE=y}", "x-x-x"},
      {"${#IMG}${#NOPE}", "120"},
      {"${PATHS#*/}|${PATHS##*/}|${PATHS%.*}|${PATHS%%.*}", "b/c.tar.gz|c.tar.gz|a/b/c.tar|a/b/c"},
      {"${IMG#[a-u]*[!a-z]}|${PATHS#\\*}|${IMG#u?u}", "22.04|a/b/c.tar.gz|ntu:22.04"},
      {"${IMG/:/@}|${PATHS//\\//_}|${IMG/#ubu/Ubu}|${IMG/%.04}",
       "ubuntu@22.04|a_b_c.tar.gz|Ubuntu:22.04|ubuntu:22"},
      {"${IMG:0:6}|${IMG: -5}|${IMG:7}|${IMG:2:-3}|${IMG:99}", "ubuntu|22.04|22.04|untu:22|"},
      {"${WORDS^}|${WORDS^^}|${IMG,,}", "Hello world|HELLO WORLD|ubuntu:22.04"},
      // Quotes are ordinary characters; a backslash escapes only $ ` \ and a line break.
      {"'$IMG' \"$NOPE\"", "'ubuntu:22.04' \"\""},
      {"\\$IMG \\` a\\b \\\\ x\\\ny", "$IMG ` a\\b \\ xy"},
      {"${NOPE:-a\\}b}", "a}b"},
      {Nested(30), ""},
  };
  // The lookup's map is const, yet "$NOPE" gives x after "${NOPE:=x}". An assignment therefore
  // shows in later references of the same text without going through the lookup.
  for (const auto& [text, want] : cases) {
    Result<std::string> got = ExpandText(text, TestEnv());
    // ASSERT stops at the first refused text, so *got is only read when got holds a value.
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

// Every case here is refused outright. There is no partial result: ExpandOrEmpty gives "" for each
// one. The ":?" message names only the variable and leaves out the word text, which may hold
// secret values.
TEST(ExpandTextTest, RefusesWhatItCannotExpand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$(id)", "command substitution is not supported"},
      {"a`id`b", "command substitution is not supported"},
      {"${IMG:-$(id)}", "command substitution is not supported"},  // even where unused
      {"$(id", "command substitution is not supported"},
      {"$((1+2))", "arithmetic expansion is not supported"},
      {"${", "unexpected end of text in ${...}"},
      {"${IMG", "unexpected end of text in ${...}"},
      {"${IMG:-x", "unexpected end of text in ${...}"},
      {"${NOPE:-${IMG}", "unexpected end of text in ${...}"},
      {"${}", "bad substitution"},
      {"${1}", "bad substitution"},
      {"${A B}", "bad substitution"},
      {"${IMG!}", "bad substitution"},
      {"${IMG^^x}", "bad substitution"},
      {"${IMG:x}", "bad substring offset"},
      {"${EMPTY:?the secret hunter2 is missing}", "EMPTY: parameter null or not set"},
      {"${NOPE?}", "NOPE: parameter null or not set"},
      {Nested(40), "bad substitution: nested too deeply"},
      // Each level squares the length: 10^8 bytes at D, from a text of 60.
      {"${A:=xxxxxxxxxx}${B:=${A//?/$A}}${C:=${B//?/$B}}${D:=${C//?/$C}}",
       "expansion is too large"},
      // Every part of the value is tried at every position: n^3 steps.
      {"${V:=" + std::string(3000, 'a') + "}${V//*b/x}", "pattern matching is too costly"},
  };
  for (const auto& [text, want] : cases) {
    Result<std::string> got = ExpandText(text, TestEnv());
    // got.value() is only streamed when the assertion fails, that is when got holds a value.
    ASSERT_FALSE(got.ok()) << text << " gave " << got.value();
    EXPECT_EQ(got.error().Message(), want) << text;
    EXPECT_EQ(ExpandOrEmpty(text, TestEnv()), "") << text;
  }
}

TEST(ExpandTextTest, NeverRunsCommands) {
  char dir_template[] = "/tmp/expand_test.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so dir_template holds the created directory's path
  // afterwards.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  // If any text ran its command, touch would create this file, and the check after the loop would
  // fail.
  const std::string marker = std::string(dir_template) + "/ran";
  for (const std::string& text :
       {"$(touch " + marker + ")", "`touch " + marker + "`", "${NOPE:-$(touch " + marker + ")}",
        "$((`touch " + marker + "`))"}) {
    EXPECT_EQ(ExpandOrEmpty(text, TestEnv()), "") << text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir_template);
}

// "[]]" shows that a ] right after the opening [ is a member of the set. "[" with no closing
// bracket matches itself literally.
TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*", "", true},         {"a*c", "abbc", true},  {"a*c", "abcd", false},
      {"?", "", false},        {"[abc]x", "bx", true}, {"[!abc]x", "bx", false},
      {"[a-c]*", "cat", true}, {"[]]", "]", true},     {"\\*", "*", true},
      {"\\*", "a", false},     {"[", "[", true},       {"*.tar.gz", "x.tar.gz", true},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern;
}

// A name in both maps takes the secret value. A null map pointer, or a default Environment, counts
// as an absent map rather than an error.
TEST(EnvironmentTest, SecretBeforeBuiltInAndAbsentMaps) {
  const std::map<std::string, secret::String> secrets = {{"IMAGE", secret::String("secret/img")}};
  const std::map<std::string, std::string> built_in = {{"IMAGE", "builtin/img"}, {"JOB", "build"}};
  const Environment env{&secrets, &built_in};
  EXPECT_EQ(env.Get("IMAGE"), "secret/img");
  EXPECT_EQ(env.Get("JOB"), "build");
  EXPECT_EQ(env.Get("NOPE"), std::nullopt);
  EXPECT_EQ(Environment{}.Get("IMAGE"), std::nullopt);
  EXPECT_EQ((Environment{nullptr, &built_in}.Get("IMAGE")), "builtin/img");
}

}  // namespace
}  // namespace quillbay::job::envvars
