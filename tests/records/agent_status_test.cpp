// The agent set-up reply and the send-state marker.
#include <gtest/gtest.h>

#include <string>

#include "records/agent_status.hpp"

namespace velka::records {
namespace {

// Pins the exact wording of two things: the compact JSON of the agent set-up reply, and the German
// texts for a Codex that does not answer. The marker tests tie the texts to their detector by
// passing the output of codex_no_reply_text to mentions_unclear_send_state, so rewording one side
// alone fails here.
TEST(AgentSetupStatus, CompactReplyWritesEveryField) {
  EXPECT_EQ(
      serialize_agent_setup_status({{true, true}, {false, false}}),
      R"({"codex":{"installed":true,"logged_in":true},"claude":{"installed":false,"logged_in":false}})");
  EXPECT_EQ(
      serialize_agent_setup_status({{true, false}, {false, true}}),
      R"({"codex":{"installed":true,"logged_in":false},"claude":{"installed":false,"logged_in":true}})");
}

TEST(SendState, MarkerIsFoundByteForByte) {
  struct Case {
    std::string text;
    bool mentions;
  };
  // Of the methods tried, turn/start and thread/compact/start give a text with the marker. The
  // literals show a case-sensitive substring search: extra letters around the marker do no harm, a
  // doubled blank does.
  const Case cases[] = {
      {codex_no_reply_text("turn/start"), true},
      {codex_no_reply_text("thread/compact/start"), true},
      {codex_no_reply_text("thread/start"), false},
      {codex_no_reply_text("turn/interrupt"), false},
      {"Versandstatus ist unklar", true},
      {"xVersandstatus ist unklarx", true},
      {"versandstatus ist unklar", false},
      {"Versandstatus  ist unklar", false},
      {"Versandstatus ist unkla", false},
      {"VERSANDSTATUS IST UNKLAR", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_unclear_send_state(c.text), c.mentions);
  }
  // 13 + 1 + 3 + 1 + 6 = 24 bytes, all ASCII.
  EXPECT_EQ(kUnclearSendStateMarker.size(), 24u);
}

TEST(SendState, CodexNoReplyTexts) {
  EXPECT_EQ(codex_no_reply_text("turn/start"),
            "Codex antwortet nicht auf turn/start. Der Versandstatus ist unklar. Bitte den Chat "
            "prüfen und den Auftrag nicht erneut senden.");
  EXPECT_EQ(codex_no_reply_text("thread/list"),
            "Codex antwortet nicht auf thread/list. Bitte die Verbindung prüfen.");
}

}  // namespace
}  // namespace velka::records
