// The scheduled task record: the stored payload text, the `task` argument
// and the written form.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "records/scheduled_task.hpp"

namespace velka::records {
namespace {

// Exercises the scheduled task record through its two readers, from stored text and from a parsed
// `task` argument, and through its writer. This constant holds just the members that must be
// given; `with` derives variants from it by replacing, adding or removing one. A shared table is
// run through both readers to show that they agree, and separate tests cover where they differ:
// positions, repeated keys and arrays that are too long.
constexpr std::string_view kRequiredOnly =
    R"({"id":"t1","name":"Morgenbericht","prompt":"Fasse zusammen","cwd":"/home/u/p",)"
    R"("agent":"codex","intervalMinutes":60,"nextRun":1700000000000,"enabled":true})";

// The same task after a read and a write: `profileId` becomes "default", while `provider`, `model`
// and `lastStatus` become empty texts, each in its declared place.
constexpr std::string_view kRequiredOnlyWritten =
    R"({"id":"t1","profileId":"default","name":"Morgenbericht","prompt":"Fasse zusammen",)"
    R"("cwd":"/home/u/p","agent":"codex","provider":"","model":"","intervalMinutes":60,)"
    R"("nextRun":1700000000000,"enabled":true,"lastStatus":""})";

// The eight required keys around one replaced member: `key` set to `value`
// (the text of a JSON value), or left out when `value` is empty.
std::string with(std::string_view key, std::string_view value) {
  // A fresh parse on each call, so the edits below do not carry over to the next variant.
  // `members` refers into `v`, which therefore has to stay alive until the text is built.
  auto v = *json::parse(kRequiredOnly);
  auto& members = v.as_object();
  // Erasing a key that is not there changes nothing, so optional keys such as `profileId` can be
  // passed too and are simply added.
  members.erase(std::string(key));
  std::string out = "{";
  // Each member leaves a comma behind it, which either the replaced member follows or the last
  // step removes.
  for (const auto& [k, m] : members) out += "\"" + k + "\":" + json::to_text(m) + ",";
  if (!value.empty()) {
    // The value is pasted in as text and not parsed, so spellings such as `60.0` and `6e1` reach
    // the reader unchanged. It can even carry a second member, as `"a","name":"b"` does in a later
    // test.
    out += "\"" + std::string(key) + "\":" + std::string(value);
  } else {
    // Drops the comma after the last member. This relies on at least one member being left;
    // otherwise the opening brace would go.
    out.pop_back();
  }
  return out + "}";
}

// The prefix tells a broken table entry from a refusal by the task reader, which is what the rows
// are about.
std::string value_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsable test input: " + value.error();
  auto task = task_from_value(*value);
  return task ? serialize_task(*task) : task.error();
}

std::string text_outcome(std::string_view text) {
  auto task = task_from_text(text);
  return task ? serialize_task(*task) : task.error();
}

struct Row {
  // Owns its text, because many inputs are temporaries returned by `with` and a view would dangle
  // once the table is built.
  std::string input;
  std::string outcome;
};

// Read through both readers: each gives the same record or message (the text
// reader adds the position, which the text table checks).
std::vector<Row> shared_rows() {
  // Array lengths name the first required index that is absent. Six elements end at `agent`;
  // provider and model (6 and 7) may be missing, so the message says 8, the index of
  // intervalMinutes. Eleven elements suffice, as only `lastStatus` is left to default. Whole
  // numbers outside the 64-bit range parse as floating point: -9223372036854775808 is still
  // reported as an integer, one less as a float with rounded digits.
  return {
      {std::string(kRequiredOnly), std::string(kRequiredOnlyWritten)},
      {R"(["t1","p2","n","p","/w","claude","openai","gpt-5",0,18446744073709551615,false,"ok"])",
       R"({"id":"t1","profileId":"p2","name":"n","prompt":"p","cwd":"/w","agent":"claude",)"
       R"("provider":"openai","model":"gpt-5","intervalMinutes":0,)"
       R"("nextRun":18446744073709551615,"enabled":false,"lastStatus":"ok"})"},
      {R"(["t1","p2","n","p","/w","harness","a","b",5,6,true])",
       R"({"id":"t1","profileId":"p2","name":"n","prompt":"p","cwd":"/w","agent":"harness",)"
       R"("provider":"a","model":"b","intervalMinutes":5,"nextRun":6,"enabled":true,"lastStatus":""})"},
      {R"(["t1"])", "invalid length 2, expected struct Task with 12 elements"},
      {R"([])", "invalid length 0, expected struct Task with 12 elements"},
      {R"(["t1","default","n","p","/w","codex"])",
       "invalid length 8, expected struct Task with 12 elements"},
      {R"(["t1","default","n","p","/w","codex","","",1,2])",
       "invalid length 10, expected struct Task with 12 elements"},
      {with("profileId", "null"), "invalid type: null, expected a string"},
      {with("lastStatus", "null"), "invalid type: null, expected a string"},
      {with("provider", "null"), "invalid type: null, expected a string"},
      {with("intervalMinutes", "60.0"), "invalid type: floating point `60.0`, expected u64"},
      {with("intervalMinutes", "6e1"), "invalid type: floating point `60.0`, expected u64"},
      {with("intervalMinutes", "-5"), "invalid value: integer `-5`, expected u64"},
      {with("intervalMinutes", "-9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {with("intervalMinutes", "-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected u64"},
      {with("nextRun", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {with("nextRun", R"("1")"), R"(invalid type: string "1", expected u64)"},
      {with("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("enabled", R"("true")"), R"(invalid type: string "true", expected a boolean)"},
      {with("intervalMinutes", ""), "missing field `intervalMinutes`"},
      {with("name", ""), "missing field `name`"},
      {R"({"id":"t","prompt":"p","cwd":"/w","agent":"a","intervalMinutes":1,"nextRun":2})",
       "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"("task")", R"(invalid type: string "task", expected struct Task)"},
      {R"(7)", "invalid type: integer `7`, expected struct Task"},
      {R"(null)", "invalid type: null, expected struct Task"},
  };
}

// The value outcome is compared in full, the text outcome only after its position has been cut
// off.
TEST(Task, BothReadersAgree) {
  for (const Row& row : shared_rows()) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(value_outcome(row.input), row.outcome);
    const std::string from_text = text_outcome(row.input);
    // A written record begins with a brace and no message does. Records are compared whole, as a
    // cut at " at line " could hit text inside a member.
    if (row.outcome.starts_with("{")) {
      EXPECT_EQ(from_text, row.outcome);
    } else {
      // Keeps what stands before the position. Where the marker is absent, `find` gives `npos` and
      // the whole message remains.
      EXPECT_EQ(from_text.substr(0, from_text.find(" at line ")), row.outcome);
    }
  }
}

TEST(Task, ReadsProfileAndDefaultsFromTheObject) {
  // Defaults fill in only absent keys; given ones are kept.
  auto task = task_from_value(*json::parse(with("profileId", R"("p-7")")));
  // Fatal, because the lines after it dereference the task.
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->profile_id, "p-7");
  auto plain = task_from_text(kRequiredOnly);
  ASSERT_TRUE(plain) << plain.error();
  // The four optional members get their defaults when the keys are absent; null in their place is
  // an error, as the shared table shows.
  EXPECT_EQ(plain->profile_id, "default");
  EXPECT_EQ(plain->provider, "");
  EXPECT_EQ(plain->model, "");
  EXPECT_EQ(plain->last_status, "");
  EXPECT_EQ(plain->interval_minutes, 60u);
  EXPECT_EQ(plain->next_run, 1700000000000u);
}

// Positions and endings that only the text reader knows. The required-only text is 154 characters
// long, so a comma after it is reported in column 155, while trailing white space is accepted. A
// foreign member is skipped, including a `name` nested inside it, but it must still be well-formed
// JSON. A repeated key is refused at the end of its second occurrence, before missing members are
// looked for.
TEST(Task, TextCases) {
  struct TextRow {
    std::string input, outcome;
  } rows[] = {
      {R"({"id":"a","name":"n","name":"m"})", "duplicate field `name` at line 1 column 27"},
      {R"({"id":"a","intervalMinutes":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
      {R"({"id":"a","x":{"name":[1,{"y":2}]},"IntervalMinutes":1})",
       "missing field `name` at line 1 column 55"},
      {R"(["t1"])", "invalid length 2, expected struct Task with 12 elements at line 1 column 6"},
      {R"(["t1","p","n","p","/w","c","a","b",1,2,true,"s","extra"])",
       "trailing characters at line 1 column 49"},
      {std::string(kRequiredOnly) + "\n  ", std::string(kRequiredOnlyWritten)},
      {std::string(kRequiredOnly) + ",", "trailing characters at line 1 column 155"},
      {R"({"id":"a","x":[1,}})", "expected value at line 1 column 18"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(text_outcome(row.input), row.outcome);
  }
}

// The value reader knows the array's full size and names it, 13, where the text reader stops at
// the thirteenth element.
TEST(Task, ValueReaderTakesTheLastOfRepeatedKeysAndRefusesLongArrays) {
  EXPECT_EQ(value_outcome(R"(["t1","p","n","p","/w","c","a","b",1,2,true,"s","extra"])"),
            "invalid length 13, expected fewer elements in array");
  // A parsed value keeps one member per key.
  auto v = json::parse(with("name", R"("a","name":"b")"));
  // Parsing accepts the repeated key, so the reader sees a single `name` holding the later text;
  // the text reader refuses such input.
  ASSERT_TRUE(v) << v.error();
  auto task = task_from_value(*v);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->name, "b");
}

TEST(Task, RoundTripsThroughTextAndValue) {
  // Sets each of the twelve members, and gives the optional ones something other than the readers'
  // defaults, so that a member lost on the way cannot be hidden by a default filled in.
  Task t;
  t.id = "3f2b8c1e-0a4d-4c7e-9b1a-2d3e4f5a6b7c";
  t.profile_id = "arbeit";
  t.name = "Bericht \"täglich\"";
  t.prompt = "Zeile 1\nZeile 2\t\u0001";
  t.cwd = "C:/not/linux/but/text";
  t.agent = "harness";
  t.provider = "ollama";
  t.model = "qwen3:8b";
  t.interval_minutes = 1440;
  // The largest value the member can hold; a trip through a signed or floating-point number would
  // change it.
  t.next_run = UINT64_MAX;
  t.enabled = true;
  t.last_status = "Noch nicht ausgeführt";

  // Goes through the written text, the form a task is stored in.
  auto from_text = task_from_text(serialize_task(t));
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, t);
  // Goes through the value form, which does not pass the text writer, so a key misspelled in one
  // path only would show up here.
  auto from_value = task_from_value(json::to_value(t));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, t);
  // Comparing the exact text as well catches a mistake that writer and reader share and that a
  // round trip alone would let pass.
  EXPECT_EQ(serialize_task(t),
            R"({"id":"3f2b8c1e-0a4d-4c7e-9b1a-2d3e4f5a6b7c","profileId":"arbeit",)"
            R"("name":"Bericht \"täglich\"","prompt":"Zeile 1\nZeile 2\t\u0001",)"
            R"("cwd":"C:/not/linux/but/text","agent":"harness","provider":"ollama",)"
            R"("model":"qwen3:8b","intervalMinutes":1440,"nextRun":18446744073709551615,)"
            R"("enabled":true,"lastStatus":"Noch nicht ausgeführt"})");
}

// The numbers are also the positions of the array form, which is why messages can speak of index 8
// for intervalMinutes.
TEST(Task, KeysMapToFieldNumbers) {
  const std::string_view keys[] = {"id",      "profileId", "name",  "prompt",          "cwd",
                                   "agent",   "provider",  "model", "intervalMinutes", "nextRun",
                                   "enabled", "lastStatus"};
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(task_field(keys[i]), i) << keys[i];
  // Here a foreign key gives no number at all, unlike `mcp_server_field`, which returns the field
  // count; callers of the two cannot share one check. Case and spelling must match exactly.
  for (std::string_view other : {"IntervalMinutes", "profile_id", "Id", "seq", ""}) {
    EXPECT_EQ(task_field(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace velka::records
