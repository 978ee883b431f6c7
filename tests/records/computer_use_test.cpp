// The computer-use switch as `computer-use.json` holds it.
#include <gtest/gtest.h>

#include "records/computer_use.hpp"

namespace velka::records::computer_use {
namespace {

// Pins how the computer-use switch is read from text and written back. `outcome` folds one read
// into a single string, the error or "on "/"off " followed by the command, so that the table in
// the first test can state successes and failures in the same column. The second test goes the
// other way: it writes a config, checks the exact bytes, then feeds them to the reader and
// compares both members.
std::string outcome(std::string_view text) {
  auto config = computer_use_config_from_text(text);
  if (!config) return config.error();
  return (config->enabled ? "on " : "off ") + config->command;
}

// Columns point at the character where the reader gave up. `{"command":"/bin/cua"}` is 22
// characters long, and the missing `enabled` is noticed at its closing brace, column 22.
TEST(ComputerUseConfig, FileCases) {
  struct Row {
    std::string_view text, outcome;
  } rows[] = {
      {R"({"enabled":true,"command":"/opt/cua/cua-driver"})", "on /opt/cua/cua-driver"},
      {R"({"command":"","enabled":false,"extra":{"a":[1]}})", "off "},
      {"[true,\"/bin/cua\"]\n", "on /bin/cua"},
      {R"({})", "missing field `enabled` at line 1 column 2"},
      {R"({"command":"/bin/cua"})", "missing field `enabled` at line 1 column 22"},
      {R"({"enabled":true})", "missing field `command` at line 1 column 16"},
      {R"({"enabled":"true","command":"x"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
      {R"({"enabled":1,"command":"x"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"enabled":null,"command":"x"})",
       "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"enabled":true,"command":null})",
       "invalid type: null, expected a string at line 1 column 30"},
      {R"({"enabled":true,"enabled":true,"command":"x"})",
       "duplicate field `enabled` at line 1 column 25"},
      {R"([])", "invalid length 0, expected struct Config with 2 elements at line 1 column 2"},
      {R"([true])", "invalid length 1, expected struct Config with 2 elements at line 1 column 6"},
      {R"([true,"x",1])", "trailing characters at line 1 column 11"},
      {R"(true)", "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(row.text), row.outcome);
  }
}

TEST(ComputerUseConfig, WritesTheFileIndented) {
  const std::string text = serialize_computer_use_config({true, "/home/u/.cua/bin/cua \"drv\""});
  EXPECT_EQ(text,
            "{\n  \"enabled\": true,\n  \"command\": \"/home/u/.cua/bin/cua \\\"drv\\\"\"\n}");
  // Reading the written text back shows that the escaped quotes return as plain ones.
  auto back = computer_use_config_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->enabled);
  EXPECT_EQ(back->command, "/home/u/.cua/bin/cua \"drv\"");
  // An empty command is still written as a member, because the reader refuses an object without
  // `command`.
  EXPECT_EQ(serialize_computer_use_config({false, ""}),
            "{\n  \"enabled\": false,\n  \"command\": \"\"\n}");
}

}  // namespace
}  // namespace velka::records::computer_use
