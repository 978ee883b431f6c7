// Harness chats: the three chat commands on a registered folder, the chat of
// a turn, and the order of a turn stored with its sync event.
#include "harness/harness_chats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "harness/harness_command_fixture.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using testing::sql_text;

// The read command gives this same text for a chat of another project and for an id that no chat
// has, so a caller cannot tell the two apart.
constexpr const char* kForeign = "Harness-Chat gehört nicht zu diesem Projekt.";
constexpr const char* kBadTitle = "Ungültiger Chatname";
// Lower-case hexadecimal in the form of a version-4 UUID: the third group begins with 4, the
// fourth with 8, 9, a or b. It has no anchors, so it needs regex_match, which compares the whole
// string.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// n counts pieces, not bytes: 120 times "ä" is 240 bytes in UTF-8. That difference is what lets
// the title test tell a limit in characters from one in bytes.
std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class HarnessChatCommands : public testing::HarnessCommandFixture {
 protected:
  // Like the two helpers below, this hands back either the reply's JSON or "error: <message>", so
  // accepted and refused calls are checked by the same kind of comparison.
  std::string create(const std::string& cwd, const std::string& title) {
    return call("harness_thread_create", json::Value::object({{"cwd", cwd}, {"title", title}}));
  }
  // The id of a new chat.
  std::string create_id(const std::string& cwd, const std::string& title) {
    // A refused create yields "error: ...", which is no JSON, so the parse fails and the id
    // becomes "". A reply that does parse must have an "id", as the pointer from find is not
    // checked.
    auto reply = json::parse(create(cwd, title));
    return reply ? reply->find("id")->as_string() : "";
  }
  std::string list(const std::string& cwd) {
    return call("harness_thread_list", json::Value::object({{"cwd", cwd}}));
  }
  std::string read(const std::string& cwd, const std::string& id) {
    return call("harness_thread_read", json::Value::object({{"cwd", cwd}, {"threadId", id}}));
  }
};

// The chat is followed from the reply through the stored rows to the list and the read. The
// statements below carry no condition on the chat, so they rely on this test's store holding a
// single one.
TEST_F(HarnessChatCommands, CreateStoresAnEmptyChatWithItsProjectAndEvent) {
  std::string reply = create(demo_, "  Plan");
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed) << reply;
  std::string id = parsed->find("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  // The two leading spaces of the title come back as they were sent: a title is stored untrimmed.
  EXPECT_EQ(reply, R"({"id":")" + id + R"(","name":"  Plan"})");

  // Three statements run in one go and their output is joined: "1" for the project row of this
  // folder that the chat points to, the one outbox event, then "1|1" for equal and positive times.
  EXPECT_EQ(query("SELECT count(*) FROM harness_projects WHERE cwd=" + sql_text(demo_) +
                  " AND project_id=(SELECT project_id FROM harness_chats);"
                  "SELECT kind,entity_id FROM sync_outbox;"
                  "SELECT created_at=updated_at, created_at>0 FROM harness_chats;"),
            "1\nharness.chat|" + id + "\n1|1\n");
  // The tool ends its output with a line break. It has to go before the digits can stand as a
  // number inside the expected JSON.
  std::string time = query("SELECT created_at FROM harness_chats;");
  time.pop_back();
  // The create call named no provider or model, so "orx" and "chat-noreasoning" are what the
  // command filled in itself. The comparison is by exact text, which fixes the alphabetical order
  // of the keys too.
  const std::string summary = R"({"createdAt":)" + time + R"(,"id":")" + id +
                              R"(","model":"chat-noreasoning","name":"  Plan","provider":"orx",)"
                              R"("updatedAt":)" +
                              time + "}";
  EXPECT_EQ(list(demo_), R"({"data":[)" + summary + "]}");
  EXPECT_EQ(read(demo_, id), R"({"messages":[],"thread":)" + summary + "}");
  EXPECT_EQ(list(other_), R"({"data":[]})");
}

// The limit is 120 characters: 120 "ä" pass although they take 240 bytes, and 121 fail. A title of
// nothing but white space is refused, and the ideographic space U+3000 counts as such.
TEST_F(HarnessChatCommands, TitlesAreCheckedInCharactersAndRefusalsStoreNothing) {
  struct Case {
    std::string title;
    bool accepted;
  };
  const Case cases[] = {
      {repeated("ä", 120), true},
      {repeated("x", 120), true},
      {" a ", true},
      {repeated("ä", 121), false},
      {"   ", false},
      {"", false},
      {"\u3000\t", false},
  };
  int stored = 0;
  for (const auto& c : cases) {
    std::string reply = create(demo_, c.title);
    if (c.accepted) {
      ++stored;
      // The title is compared in its JSON form including the quotes, so " a " passes only if both
      // spaces survived.
      EXPECT_NE(reply.find(R"("name":)" + json::to_text(json::Value(c.title))), std::string::npos)
          << reply;
    } else {
      EXPECT_EQ(reply, std::string("error: ") + kBadTitle) << c.title;
    }
  }
  // Three of the seven titles are accepted, so three chats and three events are expected. A
  // refused title that still left an event would show in the second number.
  EXPECT_EQ(query("SELECT count(*) FROM harness_chats; SELECT count(*) FROM sync_outbox;"),
            std::to_string(stored) + "\n" + std::to_string(stored) + "\n");
}

TEST_F(HarnessChatCommands, FoldersAreResolvedFirst) {
  std::string id = create_id(demo_, "Plan");
  // The registered folder in another ASCII case names the same project.
  std::string upper = demo_;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes outside ASCII have where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(list(upper).find(id), std::string::npos);
  EXPECT_NE(read(upper, id).find(R"("thread":{)"), std::string::npos);

  std::string unlisted = (base_ / "p/unlisted").string();
  const std::string not_registered = "error: Projekt ist nicht in Velka registriert.";
  EXPECT_EQ(list(unlisted), not_registered);
  EXPECT_EQ(read(unlisted, id), not_registered);
  // The blank title would be refused as well. Getting the folder's error shows that the folder is
  // checked before the title.
  EXPECT_EQ(create(unlisted, "   "), not_registered);
  EXPECT_EQ(query("SELECT count(*) FROM harness_chats;"), "1\n");
}

TEST_F(HarnessChatCommands, TheListHoldsTheHundredMostRecentlyUpdatedChats) {
  create_id(demo_, "Plan");
  // The recursive query makes c1 to c100 with updated_at 1001 to 1100 and copies folder and
  // project from the one chat there is. "Plan" is then set back to 1, which makes it the oldest of
  // 101 chats and the one that must drop out.
  ASSERT_EQ(testing::sqlite_cli(
                db_path_,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
                "INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,"
                "updated_at) SELECT 'c'||i, cwd, project_id, 'orx', 'm', 't'||i, 5, 1000+i "
                "FROM n, (SELECT cwd, project_id FROM harness_chats);"
                "UPDATE harness_chats SET updated_at=1 WHERE title='Plan';"),
            "");
  auto parsed = json::parse(list(demo_));
  ASSERT_TRUE(parsed);
  const auto& data = parsed->find("data")->as_array();
  ASSERT_EQ(data.size(), 100u);
  // Newest first: c100 has 1100 and leads, c1 has 1001 and is the last that fits.
  EXPECT_EQ(data.front().find("id")->as_string(), "c100");
  EXPECT_EQ(data.back().find("id")->as_string(), "c1");
}

TEST_F(HarnessChatCommands, AColumnOfTheWrongTypeFailsTheWholeList) {
  create_id(demo_, "A");
  create_id(demo_, "B");
  ASSERT_EQ(
      testing::sqlite_cli(db_path_, "UPDATE harness_chats SET title=X'00ff' WHERE title='B';"), "");
  // The index counts from zero, so the title is the second column the list reads. Chat A is
  // intact, yet no partial list is given.
  EXPECT_EQ(list(demo_), "error: Invalid column type Blob at index: 1, name: title");
}

TEST_F(HarnessChatCommands, ReadGivesSyncedMessagesFirstThenLocalOnesByStorage) {
  std::string id = create_id(demo_, "Plan");
  std::string other_chat = create_id(other_, "Fremd");
  EXPECT_EQ(read(demo_, other_chat), std::string("error: ") + kForeign);
  EXPECT_EQ(read(demo_, "no-such-chat"), std::string("error: ") + kForeign);

  // The names tell what each message becomes below: "l" stays local, "s" gets a server number.
  // They are stored in an order that differs from the expected one.
  for (const char* text : {"l1", "s7", "l2", "s3", "s3b"}) {
    ASSERT_TRUE(append_turn_user_message(*service_, id, text)) << text;
  }
  ASSERT_EQ(
      testing::sqlite_cli(db_path_,
                          "UPDATE harness_messages SET server_seq=7 WHERE text='s7';"
                          "UPDATE harness_messages SET server_seq=3 WHERE text IN ('s3','s3b');"
                          "UPDATE harness_messages SET role='assistant' WHERE text='l2';"),
      "");
  std::string reply = read(demo_, id);
  // Numbered messages come first: s3 and s3b share number 3 and keep their storage order, then s7.
  // The unnumbered l1 and l2 follow as stored. The cut at "thread" works because the keys are
  // sorted and "messages" precedes it.
  EXPECT_EQ(reply.substr(0, reply.find(R"("thread")")),
            R"({"messages":[{"role":"user","text":"s3"},{"role":"user","text":"s3b"},)"
            R"({"role":"user","text":"s7"},{"role":"user","text":"l1"},)"
            R"({"role":"assistant","text":"l2"}],)");
}

TEST_F(HarnessChatCommands, ATurnKeepsItsChatsProviderModelAndFolder) {
  std::string id = create_id(demo_, "Plan");
  std::optional<std::string> chat = id;
  // With an id given, provider, model and folder must all match the stored chat; each call below
  // changes one of them. The last argument becomes the title where a chat is made, as "Frage"
  // shows further down.
  EXPECT_EQ(resolve_harness_chat(*service_, demo_, chat, "orx", "chat-noreasoning", "x").value(),
            id);
  EXPECT_EQ(resolve_harness_chat(*service_, demo_, chat, "orx", "chat-reasoning", "x").error(),
            "Modellwechsel erfordert einen neuen Harness-Chat.");
  EXPECT_EQ(resolve_harness_chat(*service_, demo_, chat, "other", "chat-noreasoning", "x").error(),
            "Modellwechsel erfordert einen neuen Harness-Chat.");
  EXPECT_EQ(resolve_harness_chat(*service_, other_, chat, "orx", "chat-noreasoning", "x").error(),
            kForeign);

  // Without an id a turn makes its chat with the turn's provider and model.
  auto made = resolve_harness_chat(*service_, other_, std::nullopt, "deepseek", "v3", "Frage");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(std::regex_match(*made, kUuid));
  EXPECT_EQ(
      query("SELECT provider,model,title FROM harness_chats WHERE id=" + sql_text(*made) + ";"),
      "deepseek|v3|Frage\n");

  // The order of a turn is a "user" message with its event, and the chat
  // moves to the top of the list.
  ASSERT_EQ(testing::sqlite_cli(db_path_, "UPDATE harness_chats SET updated_at=1;"), "");
  ASSERT_TRUE(append_turn_user_message(*service_, id, "Los"));
  // The newest outbox row is picked by rowid, since the two created chats have left events of
  // their own. The time was set to 1 before, so a real clock value is certain to be greater.
  EXPECT_EQ(query("SELECT role,text FROM harness_messages;"
                  "SELECT kind FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"
                  "SELECT updated_at>1 FROM harness_chats WHERE id=" +
                  sql_text(id) + ";"),
            "user|Los\nharness.message\n1\n");
  // An unknown chat is refused, and the count below stays at the one message stored before.
  EXPECT_FALSE(append_turn_user_message(*service_, "no-such-chat", "Los"));
  EXPECT_EQ(query("SELECT count(*) FROM harness_messages;"), "1\n");
}

}  // namespace
}  // namespace velka::harness
