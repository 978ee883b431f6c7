// Harness turns through the headless program with the real bridge
// (bridge/harness.mjs of the source tree) and Velka's own engine from
// bridge/node_modules, against the fake model service on 127.0.0.1. The key
// comes from OPENAI_API_KEY; there is no Secret Service on the bus.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/harness_turns.hpp"
#include "support/program_children.hpp"
#include "support/scripted_server.hpp"

namespace velka {
namespace {

using testing::eventually;
using testing::Line;

class HarnessEngine : public testing::HarnessTurns {
 protected:
  void start(std::map<std::string, std::optional<std::string>> changes = {}) {
    changes.try_emplace("VELKA_ORX_URL", model_.base() + "/");
    start_program(changes);
    // The skill files the start writes change the start settings of a turn:
    // the turns wait for their folder, which the start makes even when it
    // has no skill to write, and then for the start's knowledge bridge to end
    // (on a busy machine it may not have started at the first look).
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_.app_dir() / "skills"); }));
    ASSERT_EQ(testing::start_runs_over(velka_->pid()), "");
  }

  // The text the run streamed, and its events after the stream.
  static std::string streamed(const std::vector<json::Value>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e.find("kind")->as_string() == "streamDelta") text += e.find("text")->as_string();
    }
    return text;
  }
  static const json::Value* first_of(const std::vector<json::Value>& events,
                                     std::string_view kind) {
    for (const auto& e : events) {
      if (e.find("kind")->as_string() == kind) return &e;
    }
    return nullptr;
  }
  // The contents of the messages of the model's request `n`, after the
  // engine's system message, as role:content lines.
  std::string conversation(std::size_t n) {
    std::string out;
    const json::Value log = model_.log();
    const auto& messages = log.as_array().at(n).find("body")->find("messages")->as_array();
    for (std::size_t i = 1; i < messages.size(); ++i) {
      const json::Value* content = messages[i].find("content");
      out += messages[i].find("role")->as_string() + ":" +
             (content->is_string() ? content->as_string() : "(null)") + "\n";
    }
    return out;
  }

  testing::ScriptedServer model_{"tests/fakes/fake-model-server.mjs"};
};

TEST_F(HarnessEngine, AnOrderStreamsIsStoredAndAWarmOrderCarriesTheFirstExchange) {
  start();
  const std::string answer = "Grüße aus dem Modell 😀, fertig.";
  model_.script(json::to_text(
      json::Array{json::Object{{"text", answer}}, json::Object{{"text", "Zweite Antwort."}}}));
  Line reply = turn("  Hallo  ", "run-0001");
  ASSERT_TRUE(reply.find("ok")) << reply.raw;
  std::string chat = reply.find("ok")->find("threadId")->as_string();
  std::vector<json::Value> events = events_until_completed("run-0001");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(streamed(events), answer);
  ASSERT_TRUE(first_of(events, "message"));
  EXPECT_EQ(*first_of(events, "message")->find("text"), json::Value(answer));
  ASSERT_TRUE(first_of(events, "usage"));
  const json::Value& usage = *first_of(events, "usage")->find("usage");
  EXPECT_EQ(*usage.find("inputTokens"), json::Value(20));
  EXPECT_EQ(*usage.find("cacheReadTokens"), json::Value(10));
  EXPECT_EQ(*events.back().find("success"), json::Value(true)) << json::to_text(events.back());

  json::Value request = model_.log().as_array().at(0);
  EXPECT_EQ(*request.find("headers")->find("authorization"), json::Value("Bearer sk-test-4711"));
  EXPECT_EQ(*request.find("body")->find("stream"), json::Value(true));
  EXPECT_EQ(*request.find("body")->find("model"), json::Value("chat-noreasoning"));
  EXPECT_EQ(conversation(0), "user:[Aktueller Nutzerauftrag]\nHallo\n");
  EXPECT_EQ(messages(chat), "user:Hallo\nassistant:" + answer + "\n");
  EXPECT_EQ(testing::sqlite_query(db(),
                                  "SELECT provider||' '||model||' '||input_tokens||' '||"
                                  "cache_read_tokens FROM model_usage;"),
            "harness chat-noreasoning 30 10\n");

  Line second = turn("Zweiter", "run-0002", chat);
  EXPECT_NE(second.ok_text().find("\"warm\":true"), std::string::npos) << second.raw;
  EXPECT_EQ(*events_until_completed("run-0002").back().find("success"), json::Value(true));
  EXPECT_EQ(conversation(1), "user:[Aktueller Nutzerauftrag]\nHallo\nassistant:" + answer +
                                 "\nuser:[Aktueller Nutzerauftrag]\nZweiter\n");

  // A question of the model is stored, and so is the user's answer.
  json::Value questions =
      *json::parse(R"([{"id":"wo","question":"Wohin?","options":[{"label":"MCP"},{"label":"SSH"}],)"
                   R"("multiSelect":true}])");
  json::Value arguments = json::Object{{"questions", questions}};
  model_.script(json::to_text(json::Array{
      json::Object{
          {"toolCalls",
           json::Array{json::Object{
               {"id", "c1"}, {"name", "ask_user"}, {"arguments", json::to_text(arguments)}}}}},
      json::Object{{"text", "Ok."}}}));
  Line third = turn("Frag mich", "run-0003", chat);
  ASSERT_TRUE(third.find("ok")) << third.raw;
  std::optional<json::Value> question;
  while (auto payload = event("run-0003")) {
    if (payload->find("event")->find("kind")->as_string() == "question") {
      question = *payload->find("event");
      break;
    }
  }
  ASSERT_TRUE(question);
  json::Value answer_value =
      *json::parse(R"({"answers":[{"id":"wo","selected":["MCP","SSH"],"custom":"später"}]})");
  Line replied = velka_->call("harness_interaction_reply",
                              json::Object{{"runId", "run-0003"},
                                           {"interactionId", *question->find("id")},
                                           {"answer", answer_value}});
  EXPECT_EQ(replied.ok_text(), "null");
  EXPECT_EQ(kinds_until_completed("run-0003"),
            (std::vector<std::string>{"interactionResolved", "streamDelta", "message", "usage",
                                      "completed"}));
  std::string stored = messages(chat);
  EXPECT_NE(stored.find("user:Frag mich\nassistant:Wohin?\nuser:MCP, SSH; später\nassistant:Ok."),
            std::string::npos)
      << stored;

  // The key went to the model service only.
  velka_->close_and_wait();
  EXPECT_EQ(velka_->output_text().find(kKey), std::string::npos);
  EXPECT_EQ(velka_->stderr_text().find(kKey), std::string::npos);
}

struct FailureRow {
  const char* name;
  // The model-service address: none, the fake's (empty), or this text.
  std::optional<std::string> url;
  const char* provider;
  const char* message;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
  *os << row.name;
}

class HarnessEngineFailure : public HarnessEngine,
                             public ::testing::WithParamInterface<FailureRow> {};

TEST_P(HarnessEngineFailure, EndsTheTurnAndSendsNothing) {
  const FailureRow& row = GetParam();
  if (row.url && row.url->empty()) {
    start();
  } else {
    start({{"VELKA_ORX_URL", row.url}});
  }
  Line reply = turn("Hallo", "run-0001", std::nullopt, row.provider);
  ASSERT_TRUE(reply.find("ok")) << reply.raw;
  std::vector<json::Value> events = events_until_completed("run-0001");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].find("success"), json::Value(false));
  EXPECT_NE(events[0].find("message")->as_string().find(row.message), std::string::npos)
      << json::to_text(events[0]);
  // The bridge ends by itself, long before the program would kill it.
  pid_t program = velka_->pid();
  EXPECT_TRUE(eventually([&] { return testing::children_of(program).empty(); }));
  EXPECT_EQ(model_.log().as_array().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HarnessEngineFailure,
    ::testing::Values(FailureRow{"NoAddress", std::nullopt, "orx",
                                 "Modelldienst nicht eingerichtet: VELKA_ORX_URL fehlt."},
                      FailureRow{"NotThisMachine", "http://example.org", "orx",
                                 "Modelldienst-Adresse nicht erlaubt"},
                      FailureRow{"OtherProvider", "", "other", "Anbieter „other“"}),
    [](const ::testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

TEST_F(HarnessEngine, AnInterruptEndsAStalledStreamAndTheBridge) {
  start();
  model_.script(R"([{"text":"Ich denke","stall":true}])");
  Line reply = turn("Hallo", "run-0001");
  ASSERT_TRUE(reply.find("ok")) << reply.raw;
  auto first = event("run-0001");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->find("event")->find("kind"), json::Value("streamDelta"));
  EXPECT_EQ(velka_->call("harness_turn_interrupt", json::Object{{"runId", "run-0001"}}).ok_text(),
            "null");
  json::Value completed;
  kinds_until_completed("run-0001", &completed);
  EXPECT_EQ(*completed.find("success"), json::Value(false));
  EXPECT_EQ(*completed.find("stopped"), json::Value(true));
  EXPECT_TRUE(eventually(
      [&] { return *model_.log().as_array().at(0).find("closed") == json::Value(true); }));
  pid_t program = velka_->pid();
  EXPECT_TRUE(eventually([&] { return testing::children_of(program).empty(); }));
}

}  // namespace
}  // namespace velka
