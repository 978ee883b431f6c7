// SSH profiles: the `profile` argument, `ssh-profiles.json` and the replies.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "records/ssh_profile.hpp"

namespace velka::records {
namespace {

// Checks SSH profiles through two small helpers that turn any read into one string: the record
// written again on success, the message on failure. That lets the tables for the value reader and
// the text reader list inputs beside plain expected strings. The last two cases cover the stored
// list, its indented layout and its failures. Here a test input that is not JSON gets its own
// prefix, so it cannot pass for a refusal by the profile reader.
std::string value_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsable test input: " + value.error();
  auto profile = json::from_value<SshProfile>(*value);
  return profile ? json::to_text(*profile) : profile.error();
}

// Reads straight from text without building a value first, which is why its messages end with a
// line and column and why it can see a repeated key.
std::string text_outcome(std::string_view text) {
  auto profile = json::from_text<SshProfile>(text);
  return profile ? json::to_text(*profile) : profile.error();
}

// Holds all six members in the order the writer uses, so reading and writing it must give back
// exactly this text.
constexpr std::string_view kFull =
    R"({"id":"9c8e","name":"Build-Server","host":"build.lan","port":2222,"user":"ci",)"
    R"("keyPath":"/home/u/.ssh/id_ed25519"})";

std::string full_with(std::string_view member) {
  // Replaces the port member (the tests vary it most).
  std::string out(kFull);
  // The 11 below is the length of "port":2222, made of 6 for the quoted name, 1 for the colon and
  // 4 for the digits. Changing the port in kFull means changing both; if the text is not found,
  // replace throws std::out_of_range.
  const size_t at = out.find("\"port\":2222");
  return out.replace(at, 11, member);
}

// Only keyPath may be absent and then becomes empty, yet null is refused for it as for the others.
// In array form the same rule lets five elements pass while four fail, although the message speaks
// of 6. The reader checks type and width only: port 0 and an empty host are accepted. If several
// members are absent, the first in record order is named, so an input without id and user reports
// id.
TEST(SshProfile, ReadFromValue) {
  struct Row {
    std::string input, outcome;
  } rows[] = {
      {std::string(kFull), std::string(kFull)},
      {R"({"id":"","name":"n","host":"h","port":22,"user":"u","x":[1,{"y":2}]})",
       R"({"id":"","name":"n","host":"h","port":22,"user":"u","keyPath":""})"},
      {R"({"keyPath":"","user":"u","port":0,"host":"","name":"n","id":"i"})",
       R"({"id":"i","name":"n","host":"","port":0,"user":"u","keyPath":""})"},
      {full_with(R"("port":65535)"), full_with(R"("port":65535)")},
      {full_with(R"("port":65536)"), "invalid value: integer `65536`, expected u16"},
      {full_with(R"("port":-1)"), "invalid value: integer `-1`, expected u16"},
      {full_with(R"("port":22.5)"), "invalid type: floating point `22.5`, expected u16"},
      {full_with(R"("port":22.0)"), "invalid type: floating point `22.0`, expected u16"},
      {full_with(R"("port":"22")"), R"(invalid type: string "22", expected u16)"},
      {full_with(R"("port":null)"), "invalid type: null, expected u16"},
      {full_with(R"("port":true)"), "invalid type: boolean `true`, expected u16"},
      {full_with(R"("x":1)"), "missing field `port`"},
      {R"({"name":"n","host":"h","port":22})", "missing field `id`"},
      {R"({"id":"i","name":"n","port":22})", "missing field `host`"},
      {R"({"id":"i","name":"n","host":"h","port":22,"user":"u","keyPath":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"i","name":"n","host":"h","port":22,"user":null})",
       "invalid type: null, expected a string"},
      {R"(["i","n","h",22,"u"])",
       R"({"id":"i","name":"n","host":"h","port":22,"user":"u","keyPath":""})"},
      {R"(["i","n","h",22,"u","/k"])",
       R"({"id":"i","name":"n","host":"h","port":22,"user":"u","keyPath":"/k"})"},
      {R"(["i","n","h",22])", "invalid length 4, expected struct SshProfile with 6 elements"},
      {R"([])", "invalid length 0, expected struct SshProfile with 6 elements"},
      {R"(["i","n","h",22,"u","/k","x"])", "invalid length 7, expected fewer elements in array"},
      {R"(["i","n","h","22","u"])", R"(invalid type: string "22", expected u16)"},
      {R"("profile")", R"(invalid type: string "profile", expected struct SshProfile)"},
      {R"(null)", "invalid type: null, expected struct SshProfile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(value_outcome(row.input), row.outcome);
  }
}

// White space after the record is allowed. An overlong array fails at its first surplus element:
// "x" starts at column 26, and the message is about trailing characters, where the value reader
// gives the length 7.
TEST(SshProfile, ReadFromText) {
  struct Row {
    std::string input, outcome;
  } rows[] = {
      {std::string(kFull) + "\n", std::string(kFull)},
      {full_with(R"("port":65536)"),
       "invalid value: integer `65536`, expected u16 at line 1 column 66"},
      {R"({"id":"i","id":"j"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"i","name":"n","port":22})", "missing field `host` at line 1 column 31"},
      {R"(["i","n","h",22])",
       "invalid length 4, expected struct SshProfile with 6 elements at line 1 column 16"},
      {R"(["i","n","h",22,"u","/k","x"])", "trailing characters at line 1 column 26"},
      {R"(22)", "invalid type: integer `22`, expected struct SshProfile at line 1 column 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(text_outcome(row.input), row.outcome);
  }
}

// The list is written with two spaces per level and Ä as plain UTF-8, then read back to equal
// records. An empty list stays on one line as [].
TEST(SshProfile, FileHoldsAnIndentedArray) {
  const std::vector<SshProfile> profiles = {
      {"a1", "Pi", "raspberrypi.local", 22, "pi", ""},
      {"b2", "Ä-Server", "10.0.0.5", 2200, "root", "/home/u/.ssh/k"},
  };
  const std::string text = ssh_profiles_to_text(profiles);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"a1\",\n"
            "    \"name\": \"Pi\",\n"
            "    \"host\": \"raspberrypi.local\",\n"
            "    \"port\": 22,\n"
            "    \"user\": \"pi\",\n"
            "    \"keyPath\": \"\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b2\",\n"
            "    \"name\": \"Ä-Server\",\n"
            "    \"host\": \"10.0.0.5\",\n"
            "    \"port\": 2200,\n"
            "    \"user\": \"root\",\n"
            "    \"keyPath\": \"/home/u/.ssh/k\"\n"
            "  }\n"
            "]");
  auto back = ssh_profiles_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, profiles);
  EXPECT_EQ(ssh_profiles_to_text({}), "[]");
  // The compact reply form.
  EXPECT_EQ(
      json::to_text(profiles[0]),
      R"({"id":"a1","name":"Pi","host":"raspberrypi.local","port":22,"user":"pi","keyPath":""})");
}

// An empty outcome stands for a successful read. One bad entry fails the whole list, even after a
// good one: the second object lacks name, and its closing brace is column 65. A lone object is
// refused before anything is consumed, hence column 0.
TEST(SshProfile, FileReadFailures) {
  struct Row {
    std::string_view input, outcome;
  } rows[] = {
      {"[]", ""},
      {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"a","name":"n","host":"h","port":22,"user":"u"},{"id":"b"}])",
       "missing field `name` at line 1 column 65"},
      {R"([{"id":"a","name":"n","host":"h","port":22,"user":"u"}] [])",
       "trailing characters at line 1 column 57"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto read = ssh_profiles_from_text(row.input);
    EXPECT_EQ(read ? std::string() : read.error(), row.outcome);
  }
}

}  // namespace
}  // namespace velka::records
