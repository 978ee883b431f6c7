// MCP server records: both readers, the file and reply writers, the value,
// and the registry's queries over a list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "records/mcp_server.hpp"

namespace velka::records {
namespace {

// Input, then the outcome from text and from a value parsed from it: the
// record written compact or the failure.
struct Row {
  // `value_outcome` parses this text before it reads the record, so an input that is not valid
  // JSON would end as "PARSE ..." in the value column.
  std::string_view input;
  // A text beginning with `{` stands for a successful read and gets "OK " put in front by the
  // test; one that already begins with "OK " or "ERR " is compared as it stands.
  std::string_view from_text;
  // Value failures carry no position, since a parsed value no longer knows its line and column.
  // Repeated keys and over-long arrays also end differently here than in the text column.
  std::string_view from_value;
};

// The record with nothing but `name` and `transport` given, each other member at its default:
// profile "default", enabled, empty texts and lists. The writer checks in ReplyAndValue compare
// against it too, so a new field or a changed default has to be entered here.
constexpr std::string_view kMinimal =
    R"({"id":"","profileId":"default","name":"docs","description":"","icon":"","usageRule":"","transport":"stdio","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":true,"skillIds":[]})";

// The length in an array failure is the index of the first required element that is absent, not
// the number of elements given. `["a","b","c"]` fills id, profileId and name; description, icon
// and usageRule (3 to 5) may be left out, so the reader stops at transport, index 6, and says 6.
// Likewise `["a"]` passes over profileId and stops at name, index 2.
const Row kRows[] = {
    {R"({"id":"","name":"docs","transport":"stdio"})", kMinimal, kMinimal},
    // the workspace card's new server
    {R"({"id":"","name":"docs","transport":"stdio","command":"npx","args":["-y","docs"],"url":"","projects":["/p"],"agents":["codex"]})",
     R"({"id":"","profileId":"default","name":"docs","description":"","icon":"","usageRule":"","transport":"stdio","command":"npx","args":["-y","docs"],"url":"","projects":["/p"],"agents":["codex"],"enabled":true,"skillIds":[]})",
     R"({"id":"","profileId":"default","name":"docs","description":"","icon":"","usageRule":"","transport":"stdio","command":"npx","args":["-y","docs"],"url":"","projects":["/p"],"agents":["codex"],"enabled":true,"skillIds":[]})"},
    // any transport text reads; foreign keys (also case variants) are skipped
    {R"({"id":"m","name":"x","transport":"ftp","Name":"y","extra":{"a":[1]},"enabled":false})",
     R"({"id":"m","profileId":"default","name":"x","description":"","icon":"","usageRule":"","transport":"ftp","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":false,"skillIds":[]})",
     R"({"id":"m","profileId":"default","name":"x","description":"","icon":"","usageRule":"","transport":"ftp","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":false,"skillIds":[]})"},
    {R"({"id":"m","Name":"x","transport":"http"})", "ERR missing field `name` at line 1 column 40",
     "ERR missing field `name`"},
    {R"({"name":"x"})", "ERR missing field `id` at line 1 column 12", "ERR missing field `id`"},
    {R"({"id":"m","name":"x"})", "ERR missing field `transport` at line 1 column 21",
     "ERR missing field `transport`"},
    {R"({"id":"m","name":"x","transport":"stdio","enabled":null})",
     "ERR invalid type: null, expected a boolean at line 1 column 55",
     "ERR invalid type: null, expected a boolean"},
    {R"({"id":"m","name":"x","transport":"stdio","description":null})",
     "ERR invalid type: null, expected a string at line 1 column 59",
     "ERR invalid type: null, expected a string"},
    {R"({"id":"m","name":"x","transport":"stdio","args":["a",1]})",
     "ERR invalid type: integer `1`, expected a string at line 1 column 54",
     "ERR invalid type: integer `1`, expected a string"},
    {R"({"id":"m","name":"x","transport":"stdio","args":"a"})",
     R"(ERR invalid type: string "a", expected a sequence at line 1 column 51)",
     R"(ERR invalid type: string "a", expected a sequence)"},
    {R"({"id":"m","id":"n","name":"x","transport":"stdio"})",
     "ERR duplicate field `id` at line 1 column 14",
     R"(OK {"id":"n","profileId":"default","name":"x","description":"","icon":"","usageRule":"","transport":"stdio","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":true,"skillIds":[]})"},
    // array form: at least id to transport
    {R"(["a","b","c"])",
     "ERR invalid length 6, expected struct McpServer with 14 elements at line 1 column 13",
     "ERR invalid length 6, expected struct McpServer with 14 elements"},
    {R"(["a"])",
     "ERR invalid length 2, expected struct McpServer with 14 elements at line 1 column 5",
     "ERR invalid length 2, expected struct McpServer with 14 elements"},
    {R"([])", "ERR invalid length 0, expected struct McpServer with 14 elements at line 1 column 2",
     "ERR invalid length 0, expected struct McpServer with 14 elements"},
    {R"(["a","p","n","d","i","u","http"])",
     R"(OK {"id":"a","profileId":"p","name":"n","description":"d","icon":"i","usageRule":"u","transport":"http","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":true,"skillIds":[]})",
     R"(OK {"id":"a","profileId":"p","name":"n","description":"d","icon":"i","usageRule":"u","transport":"http","command":"","args":[],"url":"","projects":[],"agents":[],"enabled":true,"skillIds":[]})"},
    {R"(["a","p","n","","","","http","",[],"",[],[],false,[],1])",
     "ERR trailing characters at line 1 column 54",
     "ERR invalid length 15, expected fewer elements in array"},
    {R"(5)", "ERR invalid type: integer `5`, expected struct McpServer at line 1 column 1",
     "ERR invalid type: integer `5`, expected struct McpServer"},
};

// Turns a read into one comparable string by writing the record back compact. The "OK " and "ERR "
// prefixes keep a record and a message from being mistaken for each other.
std::string text_outcome(std::string_view input) {
  auto r = mcp_server_from_text(input);
  return r ? "OK " + serialize_mcp_server(*r) : "ERR " + r.error();
}

// Reads the same parsed value twice, once as a named object and once as a temporary, and expects
// both ways to agree before it returns the first outcome.
std::string value_outcome(std::string_view input) {
  auto v = json::parse(input);
  if (!v) return "PARSE " + v.error();
  auto kept = mcp_server_from_value(*v);
  // The copy is made after the first read, so a first read that changed `*v` would show up as a
  // difference between the two outcomes.
  auto handed_over = mcp_server_from_value(json::Value(*v));
  const std::string a = kept ? "OK " + serialize_mcp_server(*kept) : "ERR " + kept.error();
  // A non-fatal check is needed here: GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that returns a string.
  EXPECT_EQ(
      a, handed_over ? "OK " + serialize_mcp_server(*handed_over) : "ERR " + handed_over.error());
  return a;
}

// Runs each row through both readers. The trace prints the input, as the failing line alone would
// not tell which row it was.
TEST(McpServer, ReadFromTextAndValue) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    // The prefix is added only to bare records, which lets rows share `kMinimal` while others
    // spell out "OK " themselves.
    const std::string ok_text = row.from_text.starts_with("{") ? "OK " + std::string(row.from_text)
                                                               : std::string(row.from_text);
    const std::string ok_value = row.from_value.starts_with("{")
                                     ? "OK " + std::string(row.from_value)
                                     : std::string(row.from_value);
    EXPECT_EQ(text_outcome(row.input), ok_text);
    EXPECT_EQ(value_outcome(row.input), ok_value);
  }
}

// Builds a record with the three members the queries look at. The transport is set as well, so
// that `server("", "default", "docs")` writes exactly `kMinimal`; the remaining members keep the
// defaults of McpServer.
McpServer server(std::string id, std::string profile, std::string name) {
  McpServer s;
  s.id = std::move(id);
  s.profile_id = std::move(profile);
  s.name = std::move(name);
  s.transport = "stdio";
  return s;
}

// Covers the file form: two spaces per level, members in field order, no newline after the closing
// bracket, and a read that succeeds or fails for the list as a whole.
TEST(McpServer, FileIsOneIndentedArrayReadAsAWhole) {
  McpServer a = server("a", "default", "docs");
  // Two arguments and a switched-off flag give the first record values that differ from the
  // defaults, so the comparison after reading back would notice if they were dropped.
  a.args = {"-y", "x"};
  a.enabled = false;
  const std::vector<McpServer> list = {a, server("b", "p2", "mail")};
  const std::string file = serialize_mcp_servers(list, json::Layout::kIndented);
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": \"a\",\n    \"profileId\": \"default\",\n"));
  // A filled list puts each element on its own line, one level deeper than its key.
  EXPECT_NE(file.find("    \"args\": [\n      \"-y\",\n      \"x\"\n    ],\n"), std::string::npos);
  // An empty list stays `[]` on the line of its key even in the indented layout. The fragment also
  // spans the border between the two records.
  EXPECT_NE(file.find("    \"enabled\": false,\n    \"skillIds\": []\n  },\n  {\n"),
            std::string::npos);
  EXPECT_TRUE(file.ends_with("    \"skillIds\": []\n  }\n]"));
  // The named writer and the generic `json::to_text` have to produce the same bytes for a list.
  EXPECT_EQ(file, json::to_text(list, json::Layout::kIndented));
  auto back = mcp_servers_from_text(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);

  // An empty registry is `[]` in both layouts, with no line break between the brackets.
  EXPECT_EQ(serialize_mcp_servers({}, json::Layout::kIndented), "[]");
  EXPECT_EQ(serialize_mcp_servers({}), "[]");
  // One bad record fails the entire read, and the sound first record is not returned. The first
  // object takes columns 2 to 42, a comma follows, and the second object closes in column 53,
  // where its missing `name` is noticed.
  EXPECT_EQ(
      mcp_servers_from_text(R"([{"id":"a","name":"n","transport":"stdio"},{"id":"b"}])").error(),
      "missing field `name` at line 1 column 53");
  // A single record in place of the list is refused before its opening brace is consumed, hence
  // column 0.
  EXPECT_EQ(mcp_servers_from_text(R"({"id":"a","name":"n","transport":"stdio"})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// Compares the compact list form with the single-record text, then the value form, whose members
// come in another order.
TEST(McpServer, ReplyAndValue) {
  const std::vector<McpServer> list = {server("", "default", "docs")};
  EXPECT_EQ(serialize_mcp_servers(list), "[" + std::string(kMinimal) + "]");
  EXPECT_EQ(json::to_text(list), "[" + std::string(kMinimal) + "]");
  // A value lists its members by key, so `agents` comes first and `id` in the middle, unlike the
  // text writer, which starts with `id`.
  EXPECT_EQ(
      json::to_text(mcp_server_to_value(server("", "default", "docs"))),
      R"({"agents":[],"args":[],"command":"","description":"","enabled":true,"icon":"","id":"","name":"docs","profileId":"default","projects":[],"skillIds":[],"transport":"stdio","url":"","usageRule":""})");
}

// Ties each key to its number, which is also its place in the array form and in the written text.
// Moving a field means changing this list and the array rows above together.
TEST(McpServer, FieldNumbers) {
  const std::string_view keys[] = {"id",        "profileId", "name",    "description", "icon",
                                   "usageRule", "transport", "command", "args",        "url",
                                   "projects",  "agents",    "enabled", "skillIds"};
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(mcp_server_field(keys[i]), i);
  // A key that is not a field yields the count, one past the last number. Matching is exact: case,
  // a trailing space and the snake_case spelling all make a key foreign.
  for (std::string_view foreign : {"Name", "skillids", "", "id ", "profile_id"}) {
    EXPECT_EQ(mcp_server_field(foreign), kMcpServerFieldCount) << foreign;
  }
  // The writer's order is the field order.
  size_t at = 0;
  const std::string text = serialize_mcp_server(server("", "default", "docs"));
  for (std::string_view key : keys) {
    // The quotes and the colon are part of the search, so `"id":` is not found inside
    // `"profileId":`, nor a key inside a value.
    const size_t found = text.find("\"" + std::string(key) + "\":");
    // `npos` is the largest `size_t` and would pass the greater-than check below, so a key that is
    // absent has to stop the test here.
    ASSERT_NE(found, std::string::npos) << key;
    // Starting from 0 works for the first key too, because the opening brace occupies position 0
    // and `"id":` is found at 1.
    EXPECT_GT(found, at) << key;
    at = found;
  }
}

// A name is taken when another id in the same profile has it, compared without regard to ASCII
// case. Profiles compare exactly, and spaces are not trimmed: "Docs " differs from "Docs".
TEST(McpServer, DuplicateNameFoldsAsciiCaseOnly) {
  const std::vector<McpServer> list = {server("a", "default", "Docs"), server("b", "p2", "Mail"),
                                       server("c", "default", "Über")};
  struct Case {
    std::string_view profile, id, name;
    bool duplicate;
  };
  const Case cases[] = {
      {"default", "new", "docs", true},  {"default", "new", "DOCS", true},
      {"default", "a", "docs", false},  // the record itself
      {"p2", "new", "docs", false},     // another profile
      {"default", "new", "mail", false}, {"p2", "new", "mail", true},
      {"default", "new", "über", false},  // non-ASCII letters do not fold
      {"default", "new", "Über", true},  {"default", "new", "Docs ", false},
      {"Default", "new", "docs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + std::string(c.id) + "/" + std::string(c.name));
    EXPECT_EQ(has_duplicate_mcp_name(list, c.profile, c.id, c.name), c.duplicate);
  }
}

// An entry conflicts when its id already stands in the list under a different profile; an id that
// is absent conflicts with nothing.
TEST(McpServer, ConflictingEntryAndPosition) {
  const std::vector<McpServer> list = {server("a", "default", "x"), server("b", "p2", "y"),
                                       server("a", "p3", "z")};
  EXPECT_TRUE(has_conflicting_mcp_entry(list, "b", "default"));
  EXPECT_FALSE(has_conflicting_mcp_entry(list, "b", "p2"));
  // The first "a" is in the profile asked for and the later one is in "p3", so the search may not
  // stop at the first matching id.
  EXPECT_TRUE(has_conflicting_mcp_entry(list, "a", "default"));
  EXPECT_FALSE(has_conflicting_mcp_entry(list, "c", "default"));
  EXPECT_FALSE(has_conflicting_mcp_entry({}, "a", "default"));

  // With "a" at 0 and 2, the first position is the answer. Ids compare case-sensitively, and an
  // absent id gives no position rather than an index past the end.
  EXPECT_EQ(position_of_str(list, "a"), 0u);
  EXPECT_EQ(position_of_str(list, "b"), 1u);
  EXPECT_EQ(position_of_str(list, "A"), std::nullopt);
  EXPECT_EQ(position_of_str({}, "a"), std::nullopt);
}

}  // namespace
}  // namespace velka::records
