// The prompt of a harness turn: its fixed layout, the history within its byte
// budget, and the synced memory block of a folder.
#include "harness/harness_prompt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"

namespace velka::harness {
namespace {

// The test spells the rule text out instead of taking it from the program, so a changed wording in
// the prompt shows up here as a failure. The note below is taken from the program, and only its
// length is pinned.
constexpr std::string_view kRule =
    "Speichere mit velka_memory_save nur dauerhafte, belegbare Erkenntnisse nach gelösten "
    "Aufgaben oder Nutzerkorrekturen. Speichere mit velka_skill_save nur wiederverwendbare, "
    "erprobte Abläufe. Abgebrochene Aufgaben sind kein Erfolgsbeleg. Lies einen Skill bei "
    "Bedarf mit velka_skill_read.";
const std::string kNote(kHistoryNote);

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(HarnessPromptText, BlocksStandInTheirOrderUnderTheirHeaders) {
  // Sizes are in bytes, not characters: the ö in "gelösten" counts as two. The checks are fatal
  // because the layouts compared below are built from these two texts.
  ASSERT_EQ(kRule.size(), 287u);
  ASSERT_EQ(kNote.size(), 108u);
  const std::string knowledge_prefix =
      "[Velka-Wissen]\nK\n\n[Lernregel]\n" + std::string(kRule) + "\n\n";
  EXPECT_EQ(harness_prompt_text(std::nullopt, std::nullopt, "K", "Los"),
            knowledge_prefix + "[Aktueller Nutzerauftrag]\nLos");
  // An empty knowledge text is not the same as none. With "" both headers and the rule still
  // stand, with an empty line where the knowledge would be; with nullopt, as in the next check,
  // the knowledge and rule blocks both vanish.
  EXPECT_EQ(harness_prompt_text(std::nullopt, std::nullopt, "", "Los"),
            "[Velka-Wissen]\n\n\n[Lernregel]\n" + std::string(kRule) +
                "\n\n[Aktueller Nutzerauftrag]\nLos");
  EXPECT_EQ(harness_prompt_text(std::nullopt, std::nullopt, std::nullopt, "Los"),
            "[Aktueller Nutzerauftrag]\nLos");
  // Empty history and memory leave no block; the blocks are copied unchanged.
  EXPECT_EQ(harness_prompt_text("", "", std::nullopt, " Los\n"),
            "[Aktueller Nutzerauftrag]\n Los\n");
  // With every part given, the order is knowledge, rule, history, memory, task. The blank lines
  // inside the history and the memory look just like the separators between blocks, so only the
  // headers mark where a block starts.
  EXPECT_EQ(harness_prompt_text("Nutzer: a\n\nAssistent: b", "M1\n\nM2", "K", "Los"),
            knowledge_prefix +
                "[Bisheriger Chat in Velka]\nNutzer: a\n\nAssistent: b\n\n"
                "[Aktuelles Velka-Wissen; bei Widerspruch gilt diese neuere Fassung]\nM1\n\nM2\n\n"
                "[Aktueller Nutzerauftrag]\nLos");
}

// A store in memory with one chat "c" whose messages each test writes.
class HarnessHistory : public ::testing::Test {
 protected:
  // Each run opens a fresh database in memory and drops the fixture's hold on the previous one, so
  // a test may call this again to start over. The messages carry chat_id 'c', so this row has to
  // exist before the helpers insert any.
  void SetUp() override {
    auto service = open_harness_db(":memory:");
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    auto db = service_->db->lock_ignoring_poison();
    ASSERT_TRUE(
        db->execute("INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,"
                    "updated_at) VALUES('c','/p','pid','orx','m','t',0,0)"));
  }
  // Without a server_seq the column is NULL, which marks a message the server has not numbered
  // yet. The lock ends with the helper, so history() runs without it.
  void add(const std::string& role, const std::string& text,
           std::optional<int64_t> server_seq = std::nullopt) {
    auto db = service_->db->lock_ignoring_poison();
    // Roles the program never writes come from other devices' databases.
    ASSERT_TRUE(db->execute_batch("PRAGMA ignore_check_constraints=ON"));
    ASSERT_TRUE(
        db->execute("INSERT INTO harness_messages(chat_id,role,text,created_at,server_seq) "
                    "VALUES('c',?1,?2,0,?3)",
                    {role, text, server_seq}));
  }
  // Writes the texts m1 to m<n> in rising id order within a single statement. The first row of the
  // recursion does not depend on n, so n must be at least 1.
  void add_many(std::size_t n) {
    auto db = service_->db->lock_ignoring_poison();
    ASSERT_TRUE(
        db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                    "INSERT INTO harness_messages(chat_id,role,text,created_at) "
                    "SELECT 'c', 'user', 'm'||i, 0 FROM n",
                    {static_cast<int64_t>(n)}));
  }
  std::string history() { return harness_history_block(*service_, "c").value(); }

  std::shared_ptr<HarnessService> service_;
};

TEST_F(HarnessHistory, AnEmptyChatHasAnEmptyHistory) {
  EXPECT_EQ(history(), "");
  EXPECT_EQ(harness_history_block(*service_, "other").value(), "");
}

// The synced messages sort by server number, 2, 5, 9, although they were inserted as 9, 2, 5. The
// unnumbered ones follow in insertion order. A role other than "user" is labelled "Assistent", as
// the "system" row shows.
TEST_F(HarnessHistory, MessagesRunOldestFirstWithTheirLabels) {
  add("user", "lokal, gespeichert zuerst");
  add("user", "synchron 9", 9);
  add("assistant", "synchron 2", 2);
  add("system", "fremde Rolle", 5);
  add("assistant", "lokal, zuletzt");
  // Not yet synced counts as newer than synced, whatever the ids.
  EXPECT_EQ(history(),
            "Assistent: synchron 2\n\nAssistent: fremde Rolle\n\nNutzer: synchron 9\n\n"
            "Nutzer: lokal, gespeichert zuerst\n\nAssistent: lokal, zuletzt");
}

TEST_F(HarnessHistory, TwoHundredMessagesGetTheNoteAndFewerDoNot) {
  add_many(199);
  std::string block = history();
  EXPECT_TRUE(block.starts_with("Nutzer: m1\n\n")) << block.substr(0, 40);
  EXPECT_TRUE(block.ends_with("\n\nNutzer: m199"));
  add("user", "m200");
  block = history();
  // At exactly 200 messages the note already appears although m1 is still shown: reaching the
  // limit is enough. With 201 the oldest one, m1, drops out.
  EXPECT_TRUE(block.starts_with(kNote + "\n\nNutzer: m1\n\n")) << block.substr(0, 140);
  add("user", "m201");
  EXPECT_TRUE(history().starts_with(kNote + "\n\nNutzer: m2\n\n"));
}

TEST_F(HarnessHistory, TheFirstMessageThatDoesNotFitIsCutToItsEnd) {
  add("assistant", "älter");
  std::string text = repeated("0123456789", 7000);
  add("user", text);
  EXPECT_EQ(history(), kNote + "\n\nNutzer (Anfang gekürzt): " + text.substr(70000 - 63990));

  // A cut inside a character keeps from the next one on.
  add("user", repeated("€", 23334) + "ab");
  std::string block = history();
  // The text has 23334 * 3 + 2 = 70004 bytes, so the cut falls at byte 6014. That is the last byte
  // of a "€" starting at 6012, and the next one starts at 6015 = 2005 * 3. Hence 63989 bytes are
  // kept, one fewer than the room allows.
  std::string kept = repeated("€", 23334 - 2005) + "ab";
  ASSERT_EQ(kept.size(), 63989u);
  EXPECT_EQ(block, kNote + "\n\nNutzer (Anfang gekürzt): " + kept);
}

TEST_F(HarnessHistory, AMessageWhoseFixedCostPassesTheBudgetIsLeftOut) {
  struct Case {
    std::size_t newest_bytes;
    std::string expected_older;  // what stands of the older message "ab"
  };
  // The newest message costs 10 + its bytes; the older one then has a fixed
  // cost of that + 10, and the room 64000 minus it.
  const Case cases[] = {
      {63978, "Nutzer: ab\n\n"},                  // room 2: fits whole
      {63979, "Nutzer (Anfang gekürzt): b\n\n"},  // room 1: cut
      {63980, ""},                                // fixed cost 64000: left out
      {63989, ""},
  };
  for (const auto& c : cases) {
    // Starts the case on an empty store; otherwise the messages of earlier cases would use up the
    // budget too.
    SetUp();
    add("user", "ab");
    std::string newest(c.newest_bytes, 'n');
    add("user", newest);
    bool whole = c.expected_older.starts_with("Nutzer: ");
    // The note is expected whenever the older message is cut or left out. In the last case the
    // newest one still fits at 63999, but the older one's fixed cost reaches 64009, so its room
    // must not be worked out as an unsigned difference.
    EXPECT_EQ(history(), (whole ? "" : kNote + "\n\n") + c.expected_older + "Nutzer: " + newest)
        << c.newest_bytes;
  }
}

TEST(HarnessMemoryBlockForCwd, AFolderWithoutProjectGetsPersonalMemoriesOnly) {
  auto service = *open_harness_db(":memory:");
  {
    auto db = service->db->lock_ignoring_poison();
    std::string project = ensure_project_id(*db, "/p/demo").value();
    ASSERT_TRUE(
        db->execute("INSERT INTO harness_memories(id,project_id,scope,text,source,version) VALUES"
                    "('a',?1,'personal','Persönlich','s',1),('b',?2,'project','Im Projekt','s',1)",
                    {PERSONAL_PROJECT_ID, project}));
  }
  // This folder was never registered, and it still gets a block, because personal memories do not
  // depend on a project.
  auto personal = harness_memory_block_for_cwd(*service, "/p/other");
  ASSERT_TRUE(personal) << personal.error();
  ASSERT_TRUE(personal->has_value());
  EXPECT_NE((*personal)->find("- Persönlich"), std::string::npos);
  EXPECT_EQ((*personal)->find("Im Projekt"), std::string::npos);
  auto both = harness_memory_block_for_cwd(*service, "/p/demo").value().value();
  EXPECT_NE(both.find("- Im Projekt"), std::string::npos);
  EXPECT_NE(both.find("- Persönlich"), std::string::npos);

  // Asking for the block must only look the project up. The single row is the one made for
  // /p/demo; a second would mean that the question about /p/other had registered that folder.
  auto db = service->db->lock_ignoring_poison();
  EXPECT_EQ(db->query_row("SELECT count(*) FROM harness_projects", {},
                          [](const platform::SqliteStatement& row) { return row.column_i64(0); })
                .value(),
            1);
}

}  // namespace
}  // namespace velka::harness
