/*
 * Table tests for RunnerConfig::Validate's rule order and messages, and for CmdPrefix's text round
 * trip: each parsed prefix must print as the expected text and then parse back to the same words.
 */
#include "config/machine/runner.h"

#include <gtest/gtest.h>

namespace quillbay::config::machine {
namespace {

TEST(RunnerValidateTest, Rules) {
  struct Case {
    std::string name;
    std::string addr;
    std::string message;  // empty: valid
  } cases[] = {
      {"", "", "runner.name must be set"},
      {"  << AGENT_NAME >> ", "", "runner.name cannot have the value '<< AGENT_NAME >>'"},
      {"Runner_Name", "", "runner.name cannot have the value 'RUNNER_NAME', 'runner_name'"},
      {std::string(65, 'a'), "",
       "runner.name must contain only letters, numbers, .()_-, and spaces"},
      {"a/b", "", "runner.name must contain only letters, numbers, .()_-, and spaces"},
      {"me@host", "", "runner.name must contain only letters, numbers, .()_-, and spaces"},
      {"My Runner (1).x_y-z", "", ""},
      {std::string(64, 'a'), "", ""},
      {"r", "host", "runner.ssh.advertise_addr must be a host:port"},
      {"r", "a:b:22", "runner.ssh.advertise_addr must be a host:port"},
      {"r", "[::1", "runner.ssh.advertise_addr must be a host:port"},
      {"r", "host:", "runner.ssh.advertise_addr must have a host:port with a port of 54782"},
      {"r", "host:99999", "runner.ssh.advertise_addr must have a host:port with a port of 54782"},
      {"r", "host:ssh", "runner.ssh.advertise_addr must have a host:port with a port of 54782"},
      {"r", "host:2222", ""},
      {"r", "[::1]:22", ""},
      {"r", "host:0", ""},
  };
  // Each case starts from a default config, so only the name and the address vary. An empty
  // expected message stands for success.
  for (const auto& c : cases) {
    RunnerConfig config;
    config.name = c.name;
    config.ssh.advertise_addr = c.addr;
    EXPECT_EQ(config.Validate().Message(), c.message) << c.name << " " << c.addr;
  }
}

TEST(CmdPrefixTest, TextForms) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> words;
    const char* printed;
  } cases[] = {
      {"[sudo, -u, builder]", std::vector<std::string>{"sudo", "-u", "builder"},
       "['sudo','-u','builder']"},
      {"['sudo','-u','builder']", std::vector<std::string>{"sudo", "-u", "builder"},
       "['sudo','-u','builder']"},
      {"['']", std::vector<std::string>{}, "['']"},
      {"", std::nullopt, ""},
      {"[\"it's\"]", std::vector<std::string>{"it's"}, "['it''s']"},
  };
  // The cases cover flow and quoted forms, one empty word as the empty list, empty text as unset,
  // and a quote doubled on printing: it's prints as 'it''s' and still reads back unchanged.
  for (const auto& c : cases) {
    auto parsed = CmdPrefix::Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->words, c.words) << c.text;
    EXPECT_EQ(parsed->String(), c.printed) << c.text;
    // The printed form reads back as the same list.
    auto again = CmdPrefix::Parse(parsed->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->words, c.words) << c.text;
  }
  // A bare scalar, a nested list and a map are each rejected. The bare word's message quotes the
  // word with its one-based line.
  auto bare = CmdPrefix::Parse("sudo");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(
      bare.error().Message(),
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sudo` into a list of texts");
  EXPECT_FALSE(CmdPrefix::Parse("[a, [b]]").ok());
  EXPECT_FALSE(CmdPrefix::Parse("{a: b}").ok());
}

}  // namespace
}  // namespace quillbay::config::machine
