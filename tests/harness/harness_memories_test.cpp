// Synced memories: the text and scope rules, versions and their events, the
// projects they belong to, the memory block of a harness prompt, and that a
// refused change leaves neither its row nor its event.
#include "harness/harness_memories.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "harness/harness_command_fixture.hpp"
#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using testing::sqlite_query;

constexpr const char* kTextRule = "Erinnerung muss 1–2000 Zeichen lang sein.";
constexpr const char* kScopeRule = "Geltungsbereich und Projekt passen nicht zusammen.";
constexpr const char* kNotFound = "Erinnerung nicht gefunden.";
constexpr const char* kOtherProject = "Erinnerung gehört zu einem anderen Projekt.";

// Takes a string rather than a char so that a multi-byte letter can be repeated: "ä" 2000 times is
// 2000 characters but 4000 bytes in UTF-8.
std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class HarnessMemories : public testing::HarnessCommandFixture {
 protected:
  // No folder is sent as an explicit JSON null, so the cwd key is present in every request built
  // here.
  static json::Value cwd_value(const std::optional<std::string>& cwd) {
    return cwd ? json::Value(*cwd) : json::Value(nullptr);
  }
  std::string add(const std::optional<std::string>& cwd, const std::string& scope,
                  const std::string& text) {
    // The answer is one string, "null" on success or "error: " followed by the message. The tests
    // compare it whole, and edit and remove answer the same way.
    return call("harness_memory_add",
                json::Value::object({{"cwd", cwd_value(cwd)}, {"scope", scope}, {"text", text}}));
  }
  std::string edit(const std::optional<std::string>& cwd, const std::string& id,
                   const std::string& text) {
    return call("harness_memory_edit",
                json::Value::object({{"cwd", cwd_value(cwd)}, {"id", id}, {"text", text}}));
  }
  std::string remove(const std::optional<std::string>& cwd, const std::string& id) {
    return call("harness_memory_delete",
                json::Value::object({{"cwd", cwd_value(cwd)}, {"id", id}}));
  }
  std::string list(const std::optional<std::string>& cwd) {
    return call("harness_memory_list", json::Value::object({{"cwd", cwd_value(cwd)}}));
  }
  // The id of the memory added last.
  std::string newest_id() {
    // The query output ends with a newline, which is cut off. An empty result is returned as it
    // is, since size() - 1 would wrap around on it. Deleted memories are not filtered out, so call
    // this directly after an add.
    std::string id = query("SELECT id FROM harness_memories ORDER BY rowid DESC LIMIT 1;");
    return id.empty() ? id : id.substr(0, id.size() - 1);
  }
  // One line with the numbers of memories, queued events and projects, taken before and after a
  // refused change. It does not notice a changed text or version, so tests that need those query
  // them separately.
  std::string counts() {
    return query(
        "SELECT (SELECT count(*) FROM harness_memories),(SELECT count(*) FROM sync_outbox),"
        "(SELECT count(*) FROM harness_projects);");
  }
};

TEST_F(HarnessMemories, PersonalAndProjectMemoriesAreListedAndQueued) {
  ASSERT_EQ(add(std::nullopt, "personal", "  Kaffee  "), "null");
  std::string kaffee = newest_id();
  // The pattern demands a lower-case version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      kaffee, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(list(std::nullopt),
            R"([{"id":")" + kaffee +
                R"(","projectId":"00000000-0000-4000-8000-000000000000","scope":"personal",)"
                R"("text":"Kaffee","source":"Nutzer in Velka","version":1}])");
  // The comparison of entity_id with the memory's id prints 1 when both agree. A new memory is
  // queued with base version 0 although its own version is 1, and a personal payload carries no
  // projectName.
  EXPECT_EQ(query("SELECT kind,project_id,entity_id=(SELECT id FROM harness_memories),"
                  "base_version,payload FROM sync_outbox;"),
            "harness.memory.upsert|00000000-0000-4000-8000-000000000000|1|0|"
            R"({"scope":"personal","source":"Nutzer in Velka","text":"Kaffee"})"
            "\n");

  // A personal memory added while a project is open stays personal.
  ASSERT_EQ(add(demo_, "personal", "Tee"), "null");
  EXPECT_EQ(query("SELECT project_id FROM harness_memories WHERE text='Tee';"
                  "SELECT payload FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"),
            "00000000-0000-4000-8000-000000000000\n"
            R"({"scope":"personal","source":"Nutzer in Velka","text":"Tee"})"
            "\n");
  // The folder was passed along with the personal memory, yet no project row came of it.
  EXPECT_EQ(query("SELECT count(*) FROM harness_projects;"), "0\n");

  // A project memory creates the folder's project first.
  ASSERT_EQ(add(demo_, "project", "Build mit make"), "null");
  // The count is 1 only if a single row has the folder, the name taken from its last part, and the
  // same project id as both the memory and the newest event.
  EXPECT_EQ(query("SELECT count(*) FROM harness_projects WHERE cwd=" + testing::sql_text(demo_) +
                  " AND display_name='demo' AND project_id=(SELECT project_id FROM "
                  "harness_memories WHERE text='Build mit make') AND project_id=(SELECT project_id "
                  "FROM sync_outbox ORDER BY rowid DESC LIMIT 1);"),
            "1\n");
  EXPECT_EQ(query("SELECT payload FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"),
            R"({"projectName":"demo","scope":"project","source":"Nutzer in Velka",)"
            R"("text":"Build mit make"})"
            "\n");

  // Joins the listed texts with semicolons, so one comparison checks content and order together.
  // An answer that is not a JSON array is reported with its raw text.
  auto texts = [&](const std::optional<std::string>& cwd) {
    std::string out;
    // The parsed list is kept: a range over a member of the temporary would
    // outlive it.
    std::string got = list(cwd);
    auto parsed = json::parse(got);
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << got;
      return out;
    }
    for (const auto& m : parsed->as_array()) out += m.find("text")->as_string() + ";";
    return out;
  };
  // Newest first: the memories were added as Kaffee, Tee, Build mit make. Without a folder the
  // project's memory drops out and the personal ones keep their order.
  EXPECT_EQ(texts(demo_), "Build mit make;Tee;Kaffee;");
  EXPECT_EQ(texts(std::nullopt), "Tee;Kaffee;");
  // A registered folder without a project row lists the personal ones and
  // gets no row.
  EXPECT_EQ(texts(other_), "Tee;Kaffee;");
  // The one row is from the project memory added above.
  EXPECT_EQ(query("SELECT count(*) FROM harness_projects;"), "1\n");
}

TEST_F(HarnessMemories, TextIsCheckedBeforeScopeAndRefusalsStoreNothing) {
  // The upper limit counts characters, not bytes: these 2000 letters take 4000 bytes and are still
  // accepted. The counts are taken after this add, so they include it.
  ASSERT_EQ(add(std::nullopt, "personal", repeated("ä", 2000)), "null");
  std::string before = counts();
  struct Case {
    std::optional<std::string> cwd;
    std::string scope, text, answer;
  };
  // The order of the checks shows where two rules are broken at once: scope "team" with blank or
  // overlong text gets the text rule, and only with a valid text the scope rule. "project" without
  // a folder and "Project" with a capital letter fail on scope. The last case shows that an
  // unregistered folder is refused even for a personal memory, which would not need one.
  const Case cases[] = {
      {std::nullopt, "personal", repeated("x", 2001), kTextRule},
      {std::nullopt, "personal", "   ", kTextRule},
      {std::nullopt, "personal", "", kTextRule},
      {std::nullopt, "team", "   ", kTextRule},
      {std::nullopt, "team", repeated("ä", 2001), kTextRule},
      {std::nullopt, "team", "Notiz", kScopeRule},
      {std::nullopt, "project", "Notiz", kScopeRule},
      {demo_, "Project", "Notiz", kScopeRule},
      {(base_ / "p/unlisted").string(), "personal", "Notiz",
       "Projekt ist nicht in Velka registriert."},
  };
  for (const Case& c : cases) {
    // The message prints the size of the text instead of the text, as some cases hold thousands of
    // characters.
    EXPECT_EQ(add(c.cwd, c.scope, c.text), "error: " + c.answer) << c.scope << " " << c.text.size();
  }
  EXPECT_EQ(counts(), before);
  // Trimming covers Unicode spaces as well: an em space, a no-break space and an ideographic space
  // stand around the word, with a newline at the end.
  EXPECT_EQ(add(std::nullopt, "personal", "\u2003\u00a0Notiz\u3000\n"), "null");
  EXPECT_EQ(query("SELECT text FROM harness_memories ORDER BY rowid DESC LIMIT 1;"), "Notiz\n");
}

TEST_F(HarnessMemories, EditsAndDeletesRaiseTheVersionWithinTheirProject) {
  ASSERT_EQ(add(demo_, "project", "eins"), "null");
  std::string id = newest_id();
  ASSERT_EQ(edit(demo_, id, " zwei "), "null");
  ASSERT_EQ(edit(demo_, id, "zwei"), "null");  // the same text still counts
  // The add made version 1 and the two edits raised it to 3. The newest event has base version 2,
  // the version its edit started from.
  EXPECT_EQ(query("SELECT text,version FROM harness_memories;"
                  "SELECT kind,base_version,entity_id=(SELECT id FROM harness_memories),payload "
                  "FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"),
            "zwei|3\nharness.memory.upsert|2|1|"
            R"({"projectName":"demo","scope":"project","source":"Nutzer in Velka","text":"zwei"})"
            "\n");

  // Only from its own project.
  EXPECT_EQ(edit(std::nullopt, id, "drei"), std::string("error: ") + kOtherProject);
  // A registered folder of another project is refused with the same answer as no folder at all.
  EXPECT_EQ(edit(other_, id, "drei"), std::string("error: ") + kOtherProject);
  EXPECT_EQ(remove(std::nullopt, id), std::string("error: ") + kOtherProject);
  // The text rule comes before the lookup.
  EXPECT_EQ(edit(demo_, "unbekannt", " "), std::string("error: ") + kTextRule);
  // With a valid text the same unknown id now reaches the lookup, which shows that the blank text
  // above was what stopped the call.
  EXPECT_EQ(edit(demo_, "unbekannt", "x"), std::string("error: ") + kNotFound);

  ASSERT_EQ(remove(demo_, id), "null");
  // Deleting keeps the row, marks it and raises the version from 3 to 4. The event has base
  // version 3, and its payload leaves out text and source.
  EXPECT_EQ(query("SELECT deleted,version FROM harness_memories;"
                  "SELECT kind,base_version,payload FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"),
            "1|4\nharness.memory.delete|3|"
            R"({"projectName":"demo","scope":"project"})"
            "\n");
  std::string before = counts();
  // A memory marked as deleted counts as not found for both calls, so it can neither be deleted
  // twice nor brought back by an edit, and no further event is queued.
  EXPECT_EQ(remove(demo_, id), std::string("error: ") + kNotFound);
  EXPECT_EQ(edit(demo_, id, "wieder"), std::string("error: ") + kNotFound);
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(list(demo_), "[]");

  // A personal memory is changed from any folder or none.
  ASSERT_EQ(add(std::nullopt, "personal", "p"), "null");
  std::string personal = newest_id();
  EXPECT_EQ(edit(demo_, personal, "p2"), "null");
  EXPECT_EQ(edit((base_ / "p/other").string(), personal, "p3"), "null");
  EXPECT_EQ(remove(std::nullopt, personal), "null");
  // For a personal memory the delete payload is down to the scope, with no project name.
  EXPECT_EQ(query("SELECT payload FROM sync_outbox ORDER BY rowid DESC LIMIT 1;"),
            "{\"scope\":\"personal\"}\n");
}

TEST_F(HarnessMemories, TheLargestVersionIsNotRaised) {
  ASSERT_EQ(add(std::nullopt, "personal", "alt"), "null");
  std::string id = newest_id();
  // This is the largest signed 64-bit integer, so adding 1 would not fit. The statement needs no
  // WHERE because the table holds a single row.
  ASSERT_EQ(sqlite_cli(db_path_, "UPDATE harness_memories SET version=9223372036854775807;"), "");
  std::string before = counts();
  EXPECT_EQ(edit(std::nullopt, id, "neu"), "error: Ungültige Erinnerungsversion.");
  EXPECT_EQ(remove(std::nullopt, id), "error: Ungültige Erinnerungsversion.");
  // The counts alone would miss a changed text or a set deletion mark, so the row itself is read
  // too.
  EXPECT_EQ(query("SELECT text,version,deleted FROM harness_memories;"),
            "alt|9223372036854775807|0\n");
  EXPECT_EQ(counts(), before);
}

TEST_F(HarnessMemories, AFailingOutboxLeavesNoRowAndNoProject) {
  ASSERT_EQ(add(std::nullopt, "personal", "alt"), "null");
  std::string id = newest_id();
  // The trigger aborts each insert into the outbox with its own message. A memory change can then
  // only come out clean if its row and its event share one transaction.
  ASSERT_EQ(sqlite_cli(db_path_,
                       "CREATE TRIGGER outbox_closed BEFORE INSERT ON sync_outbox "
                       "BEGIN SELECT RAISE(ABORT,'Ausgang gesperrt'); END;"),
            "");
  std::string before = counts();
  // This add would create the folder's project as well. The project count is part of the
  // comparison below, so a leftover project row would show.
  EXPECT_EQ(add(demo_, "project", "neu"), "error: Ausgang gesperrt");
  EXPECT_EQ(edit(std::nullopt, id, "neu"), "error: Ausgang gesperrt");
  EXPECT_EQ(remove(std::nullopt, id), "error: Ausgang gesperrt");
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(query("SELECT text,version,deleted FROM harness_memories;"), "alt|1|0\n");
  // Autocommit is on only outside a transaction, so this shows that the failed calls left none
  // open to swallow later writes.
  EXPECT_TRUE(service_->db->lock_ignoring_poison()->autocommit());
}

TEST(HarnessMemoryBlock, LinesThatFitTheBudgetNewestFirst) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  // The scope follows from the project id, so the two cannot disagree. An ASSERT inside a lambda
  // leaves only the lambda: a failed insert is recorded, but the test goes on.
  auto insert = [&](const std::string& id, const std::string& project, const std::string& text) {
    std::string scope = project == PERSONAL_PROJECT_ID ? "personal" : "project";
    ASSERT_TRUE(
        db->execute("INSERT INTO harness_memories(id,project_id,scope,text,source,version) "
                    "VALUES(?1,?2,?3,?4,'s',1)",
                    {id, project, scope, text}));
  };
  std::optional<std::string> p = std::string("p");
  // With nothing to show there is no block at all, not an empty pair of marker lines.
  EXPECT_EQ(harness_memory_block(*db, p, 3000).value(), std::nullopt);
  insert("c", PERSONAL_PROJECT_ID, "C");
  insert("q", "q", "eines anderen Projekts");
  insert("forty", "p", repeated("ö", 40));
  insert("a", "p", "A");
  // The memory of 40 letters is newer than C but its line does not fit into 60, so it is skipped
  // and the search goes on to C. The memory of project q is left out whatever the budget.
  EXPECT_EQ(harness_memory_block(*db, p, 60).value(),
            "[DeepSeek-Gedächtnis]\n- A\n- C\n[/DeepSeek-Gedächtnis]");
  // The budget counts bytes. A block with one single-letter memory has 48 characters but 50 bytes,
  // because the ä in each marker line takes two. So 49 gives nothing and 50, in the next check,
  // just fits.
  EXPECT_EQ(harness_memory_block(*db, p, 49).value(), std::nullopt);
  EXPECT_EQ(harness_memory_block(*db, std::nullopt, 50).value(),
            "[DeepSeek-Gedächtnis]\n- C\n[/DeepSeek-Gedächtnis]");

  // Of 201 live memories the oldest is neither listed nor in the block.
  ASSERT_TRUE(
      db->execute_batch("DELETE FROM harness_memories;"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<201) "
                        "INSERT INTO harness_memories(id,project_id,scope,text,source,version) "
                        "SELECT 'm'||i,'p','project','t'||i,'s',1 FROM n;"));
  auto listed = list_harness_memories(*db, p).value();
  // The list stops at 200 entries, newest first, so it runs from m201 down to m2 and m1 falls off
  // the end.
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().id, "m201");
  EXPECT_EQ(listed.back().id, "m2");
  // The first value() unwraps the result, the second the optional block. The budget is far above
  // what 200 such short lines need, so only the limit on entries can drop one.
  std::string block = harness_memory_block(*db, p, 100000).value().value();
  EXPECT_NE(block.find("- t2\n"), std::string::npos);
  // The dash before and the newline after keep t1 from matching inside t10 or t100.
  EXPECT_EQ(block.find("- t1\n"), std::string::npos);
}

}  // namespace
}  // namespace velka::harness
