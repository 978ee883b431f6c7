/*
 * Checks the reply, channel and state rules of the shell core on a headless backend or with no App
 * at all. The call test hands one sink to two calls in turn, and the sink stores each reply as a
 * string with its kind in front, so number, order and kind of the replies are read from one list.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"

namespace velka::shell {
namespace {

struct Recorded : ReplySink {
  std::vector<std::string> replies;
  void ok_json(std::string t) override { replies.push_back("ok " + t); }
  void ok_raw(std::string b) override { replies.push_back("raw " + b); }
  void error(std::string m) override { replies.push_back("error " + m); }
};

TEST(Invoke, AnsweredExactlyOnce) {
  auto sink = std::make_shared<Recorded>();
  {
    Invoke call("x", json::Value(json::Object{}), "main", "main", sink);
    EXPECT_TRUE(call.resolve(json::Value(1)));
    EXPECT_FALSE(call.reject("later"));
    // The copy is made after the answer and still counts as answered, so the state belongs to the
    // call and not to one object.
    Invoke copy = call;
    EXPECT_FALSE(copy.resolve_raw("z"));
    EXPECT_TRUE(copy.answered());
  }
  {
    // A call whose last copy goes away unanswered still gets one reply.
    Invoke dropped("y", json::Value(json::Object{}), "main", "main", sink);
  }
  // The sink outlives both blocks, so the reply sent when the dropped call is destroyed is already
  // in the list.
  ASSERT_EQ(sink->replies.size(), 2u);
  EXPECT_EQ(sink->replies[0], "ok 1");
  EXPECT_EQ(sink->replies[1], "error command y ended without a reply");
}

TEST(Channel, IdsAreParsedStrictly) {
  struct Row {
    const char* text;
    std::optional<uint32_t> id;
  } rows[] = {
      {"__CHANNEL__:5", 5u},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:5x", std::nullopt},
      {"__channel__:5", std::nullopt},
      {"5", std::nullopt},
  };
  // 4294967295 is the largest uint32_t. One more must give no id instead of wrapping to 0.
  for (const auto& row : rows) EXPECT_EQ(Channel::parse_id(row.text), row.id) << row.text;
}

struct Thing {
  int n = 0;
};

TEST(ManagedState, OneObjectPerTypeAndASecondIsFatal) {
  App app(make_headless_backend(), std::make_shared<Context>());
  EXPECT_EQ(app.state<Thing>(), nullptr);
  auto thing = std::make_shared<Thing>();
  app.manage(thing);
  EXPECT_EQ(app.state<Thing>(), thing);
  EXPECT_DEATH(app.manage(std::make_shared<Thing>()), "already being managed");
}

}  // namespace
}  // namespace velka::shell
