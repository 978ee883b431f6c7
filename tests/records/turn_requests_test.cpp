// Turn requests and ghost messages, read from the parsed command arguments
// that the UI sends; and the ghost_ask argument through the command layer.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "records/turn_requests.hpp"
#include "support/headless_velka.hpp"

namespace velka::records {
namespace {

// The argument as JSON text, then what it reads as: the record written
// compact (so none shows as null, an empty list as []) or the failure.
struct Row {
  // The text is parsed before a reader sees it, so the failures in these tables carry no position.
  std::string_view argument;
  std::string_view outcome;
};

// Runs the given reader and the generic `json::from_value<T>` on the same argument, requires them
// to agree, and returns the given reader's result for the caller to compare. `T` is deduced from
// the reader's result type, so callers pass just a function pointer.
template <class T>
std::string outcome(Result<T> (*reader)(const json::Value&), std::string_view argument) {
  auto value = json::parse(argument);
  // The prefix keeps a mistyped row apart from a reader's failure.
  if (!value) return "PARSE " + value.error();
  auto read = reader(*value);
  // The generic entry point gets its own copy of the parsed value, so the two reads do not share a
  // value that could be moved from.
  auto handed_over = json::from_value<T>(json::Value(*value));
  const std::string a = read ? json::to_text(*read) : read.error();
  // Records and failures are both reduced to text, so one comparison covers success, failure and a
  // mix of the two. A non-fatal check is needed because gtest's fatal assertions cannot be used in
  // a function that returns a value.
  EXPECT_EQ(a, handed_over ? json::to_text(*handed_over) : handed_over.error());
  return a;
}

// Missing fields are reported in declared order: `{"text":"hi"}` lacks both `cwd` and `runId`, and
// `cwd` is named. In the array form the trailing images may be left out, yet the message for a
// short array still speaks of 5 elements. Spaces around the text are kept, as ` hi ` shows.
const Row kClaudeRows[] = {
    // object with no session and an empty image list
    {R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":[]})",
     R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":[]})"},
    // images left out or null: none, unlike the empty list
    {R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1"})",
     R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":null})"},
    {R"({"cwd":"/p","text":"hi","runId":"r1","images":null})",
     R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":null})"},
    {R"({"cwd":"/p","threadId":"t","text":" hi ","runId":"r1","images":["/p/a.png","/p/b.png"]})",
     R"({"cwd":"/p","threadId":"t","text":" hi ","runId":"r1","images":["/p/a.png","/p/b.png"]})"},
    // an undeclared key is ignored
    {R"({"autoRun":true,"cwd":"/p","text":"hi","runId":"r1"})",
     R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":null})"},
    {R"({"cwd":"/p","text":"hi"})", "missing field `runId`"},
    {R"({"text":"hi"})", "missing field `cwd`"},
    {R"({})", "missing field `cwd`"},
    {R"({"cwd":"/p","text":"hi","runId":"r1","images":["/p/a.png",3]})",
     "invalid type: integer `3`, expected a string"},
    {R"({"cwd":"/p","text":"hi","runId":"r1","images":"/p/a.png"})",
     R"(invalid type: string "/p/a.png", expected a sequence)"},
    {R"({"cwd":null,"text":"hi","runId":"r1"})", "invalid type: null, expected a string"},
    {R"({"cwd":"/p","threadId":5,"text":"hi","runId":"r1"})",
     "invalid type: integer `5`, expected a string"},
    // array form: four or five elements, threadId present
    {R"(["/p",null,"hi","r1"])",
     R"({"cwd":"/p","threadId":null,"text":"hi","runId":"r1","images":null})"},
    {R"(["/p","t","hi","r1",["/p/a.png"]])",
     R"({"cwd":"/p","threadId":"t","text":"hi","runId":"r1","images":["/p/a.png"]})"},
    {R"(["/p",null,"hi"])", "invalid length 3, expected struct ClaudeTurnRequest with 5 elements"},
    {R"([])", "invalid length 0, expected struct ClaudeTurnRequest with 5 elements"},
    {R"(["/p",null,"hi","r1",null,1])", "invalid length 6, expected fewer elements in array"},
    {R"("/p")", R"(invalid type: string "/p", expected struct ClaudeTurnRequest)"},
    {R"(null)", "invalid type: null, expected struct ClaudeTurnRequest"},
};

// `threadId` may be absent in the object form, but the array form takes exactly six elements, so
// there it must be written as null. Keys given in another order come back in declared order, and
// an undeclared `autoRun` is dropped.
const Row kHarnessRows[] = {
    {R"({"cwd":"/p","threadId":null,"provider":"orx","model":"m","text":"hi","runId":"r1"})",
     R"({"cwd":"/p","threadId":null,"provider":"orx","model":"m","text":"hi","runId":"r1"})"},
    {R"({"runId":"r1","text":"hi","model":"m","provider":"orx","cwd":"/p","autoRun":false})",
     R"({"cwd":"/p","threadId":null,"provider":"orx","model":"m","text":"hi","runId":"r1"})"},
    {R"({"cwd":"/p","threadId":null,"provider":"orx","text":"hi","runId":"r1"})",
     "missing field `model`"},
    {R"({"cwd":"/p","model":"m","text":"hi","runId":"r1"})", "missing field `provider`"},
    {R"({"cwd":"/p","provider":1,"model":"m","text":"hi","runId":"r1"})",
     "invalid type: integer `1`, expected a string"},
    {R"(["/p","c1","orx","m","hi","r1"])",
     R"({"cwd":"/p","threadId":"c1","provider":"orx","model":"m","text":"hi","runId":"r1"})"},
    {R"(["/p",null,"orx","m","hi"])",
     "invalid length 5, expected struct HarnessTurnRequest with 6 elements"},
    {R"(["/p",null,"orx","m","hi","r1",null])",
     "invalid length 7, expected fewer elements in array"},
    {R"(true)", "invalid type: boolean `true`, expected struct HarnessTurnRequest"},
};

// One bad element fails the whole list: with a good message followed by `5`, no partial list is
// returned. `content` may be null but must be present. It is kept as JSON, so the keys of objects
// inside it come back sorted, `type`,`text` as `text`,`type`.
const Row kGhostRows[] = {
    {R"([])", "[]"},
    // content null is kept; any role reads
    {R"([{"role":"system","content":null}])", R"([{"role":"system","content":null}])"},
    {R"([{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:x"}}]},{"content":"ok","role":"assistant","x":1}])",
     R"([{"role":"user","content":[{"text":"hi","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}]},{"role":"assistant","content":"ok"}])"},
    {R"([["user","hi"]])", R"([{"role":"user","content":"hi"}])"},
    {R"([{"role":"system","content":null},5])",
     "invalid type: integer `5`, expected struct Message"},
    {R"([{"role":"user"}])", "missing field `content`"},
    {R"([{"content":"hi"}])", "missing field `role`"},
    {R"([["user"]])", "invalid length 1, expected struct Message with 2 elements"},
    {R"([["user","hi",1]])", "invalid length 3, expected fewer elements in array"},
    {R"({"role":"user","content":"hi"})", "invalid type: map, expected a sequence"},
    {R"(null)", "invalid type: null, expected a sequence"},
};

TEST(ClaudeTurnRequest, ReadFromValue) {
  for (const Row& row : kClaudeRows) {
    SCOPED_TRACE(row.argument);
    // A matching failure text counts as a pass, so accepted and refused arguments need no separate
    // loops.
    EXPECT_EQ(outcome(&claude_turn_request_from_value, row.argument), row.outcome);
  }
}

TEST(HarnessTurnRequest, ReadFromValue) {
  for (const Row& row : kHarnessRows) {
    SCOPED_TRACE(row.argument);
    // This record goes through the same double read as the Claude one, so its specific and generic
    // readers cannot drift apart unnoticed.
    EXPECT_EQ(outcome(&harness_turn_request_from_value, row.argument), row.outcome);
  }
}

TEST(GhostMessages, ReadFromValue) {
  for (const Row& row : kGhostRows) {
    SCOPED_TRACE(row.argument);
    // Here `T` is the list of messages, so the generic reader is exercised for the list and not
    // just for a single message.
    EXPECT_EQ(outcome(&ghost_messages_from_value, row.argument), row.outcome);
  }
}

// The table above shows the difference as null against `[]` in written text; this test checks it
// on the record's own optional, which is what code using the record branches on.
TEST(ClaudeTurnRequest, NoneDiffersFromAnEmptyList) {
  auto none = claude_turn_request_from_value(
      *json::parse(R"({"cwd":"/p","threadId":null,"text":"","runId":"r"})"));
  auto empty = claude_turn_request_from_value(
      *json::parse(R"({"cwd":"/p","threadId":null,"text":"","runId":"r","images":[]})"));
  // Both results are dereferenced below, so the test must stop here if either read failed.
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->images.has_value());
  // This assertion has to come before the next line, which reaches into the optional.
  ASSERT_TRUE(empty->images.has_value());
  EXPECT_TRUE(empty->images->empty());
  EXPECT_FALSE(none->thread_id.has_value());
}

// A null content and a number stay JSON values of those types. Neither is turned into a string or
// treated as absent.
TEST(GhostMessages, ContentKeepsItsJsonType) {
  auto messages = ghost_messages_from_value(
      *json::parse(R"([{"role":"user","content":null},{"role":"user","content":7}])"));
  ASSERT_TRUE(messages) << messages.error();
  // The size is asserted before the elements are indexed.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_TRUE((*messages)[0].content.is_null());
  EXPECT_EQ((*messages)[1].content.get_i64(), 7);
}

// The command layer hands the `messages` argument to the list reader and
// wraps its failure.
TEST(GhostMessages, ArgumentOfGhostAsk) {
  // One instance serves both calls, so the second also shows that a refused argument leaves the
  // command layer able to answer.
  testing::HeadlessVelka velka;
  // The list is the one from the table above whose second element is `5`, so the tail of the
  // expected error must equal that row's outcome.
  auto broken = velka.call(
      "ghost_ask",
      json::Value::object({{"messages", *json::parse(R"([{"role":"system","content":null},5])")}}));
  EXPECT_EQ(broken.error(),
            "invalid args `messages` for command `ghost_ask`: invalid type: integer `5`, "
            "expected struct Message");
  // A plain string in place of the list is refused by type; it is not wrapped into a single
  // message.
  auto not_a_list = velka.call("ghost_ask", json::Value::object({{"messages", "hi"}}));
  EXPECT_EQ(not_a_list.error(),
            "invalid args `messages` for command `ghost_ask`: invalid type: string \"hi\", "
            "expected a sequence");
  // Exit code 0 shows that two refused calls do not disturb an orderly shutdown.
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka::records
