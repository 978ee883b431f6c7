// Sync events as downloaded pages hand them over, their writers, and the sync
// configuration file.
#include <gtest/gtest.h>

#include <limits>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/sync.hpp"

namespace velka::records {
namespace {

// What an event value reads as: the event written back, or the failure.
std::string event_outcome(std::string_view text) {
  // A row whose JSON does not parse returns a text with its own prefix. No expected outcome starts
  // that way, so a typo in a row cannot pass for a failure of the event reader.
  auto value = json::parse(text);
  if (!value) return "unparsable test input: " + value.error();
  // The parsed value is moved into the reader, so `value` must not be used after this line. The
  // reader sees a tree and not text, which is why its failures carry no line or column, unlike
  // those of the configuration file below.
  auto event = sync_event_from_value(std::move(*value));
  return event ? sync_event_to_text(*event) : event.error();
}

// An absent `baseVersion` and a null one both read as none and are written as null, while
// `payload` may be null but not absent. Undeclared keys such as `seq` are dropped. Keys inside the
// payload come back sorted, so `text`,`n` turns into `n`,`text`. The array form needs all seven
// elements, with null standing for no base version.
TEST(SyncEvent, ReadFromValue) {
  // The integer rows walk the edges of i64. 9223372036854775807 reads; one more still parses as an
  // integer but fails as an invalid value. 18446744073709551616, which is 2^64, no longer fits 64
  // bits, arrives as a floating point number and therefore fails as a wrong type, with rounded
  // digits. `1.0` and `1e0` are floating point too and are refused although they are whole.
  struct Row {
    std::string_view event, outcome;
  } rows[] = {
      {R"({"seq":12,"schemaVersion":1,"eventId":"e1","projectId":"p1","kind":"chat.message",)"
       R"("entityId":"m1","baseVersion":4,"payload":{"text":"Hallo","n":[1,2.5]}})",
       R"({"schemaVersion":1,"eventId":"e1","projectId":"p1","kind":"chat.message",)"
       R"("entityId":"m1","baseVersion":4,"payload":{"n":[1,2.5],"text":"Hallo"}})"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null,"payload":1})"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null,"payload":1})",
       R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null,"payload":1})"},
      {R"({"schemaVersion":2,"eventId":"","projectId":"","kind":"","entityId":"","payload":null})",
       R"({"schemaVersion":2,"eventId":"","projectId":"","kind":"","entityId":"","baseVersion":null,"payload":null})"},
      {R"({"schemaVersion":-1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":-9223372036854775808,"payload":"x"})",
       R"({"schemaVersion":-1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":-9223372036854775808,"payload":"x"})"},
      {R"({"schemaVersion":9223372036854775807,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":[]})",
       R"({"schemaVersion":9223372036854775807,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null,"payload":[]})"},
      {R"([1,"e","p","k","i",null,true])",
       R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null,"payload":true})"},
      {R"([1,"e","p","k","i",7,{}])",
       R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":7,"payload":{}})"},
      // Failures.
      {R"({"schemaVersion":1,"eventId":"e","kind":"k","entityId":"i","payload":1})",
       "missing field `projectId`"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":null,"kind":"k","entityId":"i","payload":1})",
       "invalid type: null, expected a string"},
      {R"({"projectId":"p","kind":"k","entityId":"i","payload":1})",
       "missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i"})",
       "missing field `payload`"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":null})",
       "missing field `payload`"},
      {R"({"SchemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "missing field `schemaVersion`"},
      {R"({"schemaVersion":1.0,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"schemaVersion":1e0,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"schemaVersion":9223372036854775808,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schemaVersion":18446744073709551615,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"schemaVersion":18446744073709551616,"eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {R"({"schemaVersion":"1","eventId":"e","projectId":"p","kind":"k","entityId":"i","payload":1})",
       R"(invalid type: string "1", expected i64)"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":"k","entityId":"i","baseVersion":2.5,"payload":1})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"schemaVersion":1,"eventId":"e","projectId":"p","kind":5,"entityId":"i","payload":1})",
       "invalid type: integer `5`, expected a string"},
      {R"([1,"e","p","k","i",null])",
       "invalid length 6, expected struct SyncEvent with 7 elements"},
      {R"([1,"e","p","k","i"])", "invalid length 5, expected struct SyncEvent with 7 elements"},
      {R"([])", "invalid length 0, expected struct SyncEvent with 7 elements"},
      {R"([1,"e","p","k","i",null,1,2])", "invalid length 8, expected fewer elements in array"},
      {R"("event")", R"(invalid type: string "event", expected struct SyncEvent)"},
      {R"(null)", "invalid type: null, expected struct SyncEvent"},
  };
  for (const Row& row : rows) {
    // The rows share one expectation line, so the trace is what names the failing event.
    SCOPED_TRACE(row.event);
    EXPECT_EQ(event_outcome(row.event), row.outcome);
  }
}

// The field number is the key's position in the declared order, which the array form and the text
// writer follow as well.
TEST(SyncEvent, KeysMapToFieldNumbers) {
  // The order of this list is itself the expectation: `schemaVersion` must give 0 and `payload` 6.
  // A new or moved field has to be placed here at the matching position.
  const std::string_view keys[] = {"schemaVersion", "eventId",     "projectId", "kind",
                                   "entityId",      "baseVersion", "payload"};
  // An unrecognised key gives an empty optional, which equals no index, so a key that is not known
  // fails here too.
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(sync_event_field(keys[i]), i) << keys[i];
  // These are near misses: a key that events carry but the record does not declare, wrong case, a
  // trailing space, snake case and the empty key. Matching is exact, with no trimming or case
  // folding.
  for (std::string_view other : {"seq", "SchemaVersion", "payload ", "base_version", ""}) {
    EXPECT_EQ(sync_event_field(other), std::nullopt) << other;
  }
}

// The writer tests share this event. Its strings hold a quote, a newline and a non-ASCII letter,
// so that escaping and UTF-8 show in the expected texts.
SyncEvent sample_event() {
  SyncEvent e;
  // The two ends of the i64 range are used because a detour through a double would change their
  // digits.
  e.schema_version = std::numeric_limits<int64_t>::min();
  e.event_id = "ev-\"1\"";
  e.project_id = "/home/u/Projekt ä";
  e.kind = "task.upsert";
  e.entity_id = "t\n1";
  e.base_version = std::numeric_limits<int64_t>::max();
  // The payload keys stand as z, a, m on purpose: the expected texts list them as a, m, z, which
  // shows that parsed objects are written in key order.
  e.payload = *json::parse(R"({"z":null,"a":[1,-2,0.5,"x"],"m":{"k":true}})");
  return e;
}

// The seven event members follow the declared order while the payload nested in them is sorted by
// key. A change that sends the event through a JSON value first would sort the outer members as
// well and fail here.
TEST(SyncEvent, TextWriterKeepsFieldOrder) {
  EXPECT_EQ(
      sync_event_to_text(sample_event()),
      R"({"schemaVersion":-9223372036854775808,"eventId":"ev-\"1\"",)"
      R"("projectId":"/home/u/Projekt ä","kind":"task.upsert","entityId":"t\n1",)"
      R"("baseVersion":9223372036854775807,"payload":{"a":[1,-2,0.5,"x"],"m":{"k":true},"z":null}})");
}

TEST(SyncEvent, ValueWriterHoldsTheSameMembersInKeyOrder) {
  SyncEvent e = sample_event();
  // Clearing the version covers the null form; the text writer's test above covers the number.
  e.base_version.reset();
  // In a value the event is an ordinary object, so `baseVersion` comes first and `schemaVersion`
  // last.
  const json::Value v = sync_event_to_value(e);
  EXPECT_EQ(json::to_text(v),
            R"({"baseVersion":null,"entityId":"t\n1","eventId":"ev-\"1\"","kind":"task.upsert",)"
            R"("payload":{"a":[1,-2,0.5,"x"],"m":{"k":true},"z":null},)"
            R"("projectId":"/home/u/Projekt ä","schemaVersion":-9223372036854775808})");
  // The value reads back as the same event, and so does the text.
  auto from_value = sync_event_from_value(json::Value(v));
  // This has to be an assertion that ends the test, because the next line dereferences the result.
  ASSERT_TRUE(from_value) << from_value.error();
  // The events are compared through their texts, so a difference in a written member shows up
  // directly in the failure message.
  EXPECT_EQ(sync_event_to_text(*from_value), sync_event_to_text(e));
  auto reparsed = json::parse(sync_event_to_text(e));
  ASSERT_TRUE(reparsed);
  // The text lists members in declared order and `v` in key order, yet the trees are equal: member
  // order does not survive parsing.
  EXPECT_EQ(*reparsed, v);
}

TEST(SyncEvent, ListsOfEventsBecomeArrays) {
  SyncEvent a = sample_event();
  // `b` gets just a version and a payload. The expected strings are built from the same `b`, so
  // the test does not depend on what its other members default to.
  SyncEvent b;
  b.schema_version = 1;
  b.payload = json::Value(nullptr);
  const std::vector<SyncEvent> events{a, b};
  // Writing the list straight to text keeps the declared order inside the elements.
  EXPECT_EQ(json::to_text(events), "[" + sync_event_to_text(a) + "," + sync_event_to_text(b) + "]");
  // Going through a value sorts the members of the elements, so the expectation is built from the
  // value writer and not from the text writer.
  EXPECT_EQ(json::to_text(json::to_value(events)), "[" + json::to_text(sync_event_to_value(a)) +
                                                       "," + json::to_text(sync_event_to_value(b)) +
                                                       "]");
}

// The `url ` prefix marks success. Without it, a file with an empty address would give an empty
// outcome; with it, that row expects `url ` and stays distinct from a failure.
std::string config_outcome(std::string_view text) {
  auto config = harness_sync::sync_config_from_text(text);
  return config ? "url " + config->server_url : config.error();
}

// The column counts the characters consumed when the fault is noticed. In `{"ServerUrl":"x"}` the
// missing field is found at the closing brace, column 17. In the row with the key twice, column 28
// is the closing quote of the second key, so its value is not read first. Empty input gives column
// 0.
TEST(SyncConfig, FileCases) {
  // Unknown keys are skipped with their whole value, as with the `token` object, and whitespace
  // around the document is accepted, but other text after it is not.
  struct Row {
    std::string_view text, outcome;
  } rows[] = {
      {"{\n  \"serverUrl\": \"https://sync.example:8443/\"\n}", "url https://sync.example:8443/"},
      {R"({"token":{"a":1},"serverUrl":"http://127.0.0.1:9000"})", "url http://127.0.0.1:9000"},
      {R"(["https://s"])", "url https://s"},
      {" {\"serverUrl\":\"\"} \n\t\r", "url "},
      {R"({})", "missing field `serverUrl` at line 1 column 2"},
      {R"({"ServerUrl":"x"})", "missing field `serverUrl` at line 1 column 17"},
      {R"({"serverUrl":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"serverUrl":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"serverUrl":"a","serverUrl":"b"})", "duplicate field `serverUrl` at line 1 column 28"},
      {R"([])", "invalid length 0, expected struct Config with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"("https://s")",
       R"(invalid type: string "https://s", expected struct Config at line 1 column 11)"},
      {R"({"serverUrl":"a"}x)", "trailing characters at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(config_outcome(row.text), row.outcome);
  }
}

// The file text has a two-space indent, a space after the colon and no newline at the end.
TEST(SyncConfig, WritesThePrettyFileText) {
  const harness_sync::Config config{"https://sync.example/velka?\"a\"=1"};
  const std::string text = harness_sync::config_to_pretty_json(config);
  EXPECT_EQ(text, "{\n  \"serverUrl\": \"https://sync.example/velka?\\\"a\\\"=1\"\n}");
  // Reading the text back shows that the escaped quotes return as the plain ones in the address.
  EXPECT_EQ(config_outcome(text), "url " + config.server_url);
}

}  // namespace
}  // namespace velka::records
