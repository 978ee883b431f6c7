// Settling knowledge conflicts through the running program: the conflicts and
// the unsent local changes are written with the sqlite3 tool into the
// profile's harness.sqlite, the results read back the same way; the knowledge
// bridge is the logging fake.
#include <gtest/gtest.h>

#include <sstream>

#include "memory/knowledge_program.hpp"
#include "support/sqlite_cli.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeProgram;
using testing::object;
using testing::sql_text;
using testing::sqlite_cli;
using testing::sqlite_query;

// The tests rely on kItem sorting before kOther: state() orders by id, so the expected text lists
// kItem's row first. kPersonal is used as the project id of the personal item, and kForeignProject
// as a project the calling folder does not belong to.
constexpr const char* kItem = "2b7e1516-28ae-4d2a-a6ab-f7158809cf4f";
constexpr const char* kOther = "3c8f2627-39bf-4e3b-b7bc-08269910d050";
constexpr const char* kPersonal = "00000000-0000-4000-8000-000000000000";
constexpr const char* kForeignProject = "9d0e1f20-3142-4536-8798-a9babbccddee";

// A lesson payload as the knowledge store queues it.
std::string lesson(const std::string& body) {
  // The body is spliced in without JSON escaping, so it must contain no quotes or backslashes. Key
  // order and spacing matter too, because the outbox payloads are compared as exact text. The
  // "user" and 77 in here are what the local test later reads back from the row's source_agent and
  // updated_at.
  return R"({"body":")" + body +
         R"(","enabled":true,"kind":"memory","scope":"project","sourceAgent":"user","updatedAt":77})";
}

// One running program with its own log folder, plus helpers that build SQL, call the command and
// read the results. Member order matters: log must exist before p, whose initializer reads it
// through with_log, and db takes its path from p.
struct Resolver {
  testing::TempHome logs;
  fs::path log = logs.root() / "requests.jsonl";
  KnowledgeProgram p;
  fs::path db = p.data() / "harness.sqlite";
  std::string project;

  // Failures here are EXPECTs because gtest's ASSERT macros return, which a constructor does not
  // allow. The test body goes on after a failed setup, so a test that depends on the project id
  // can assert it itself.
  explicit Resolver(KnowledgeProgram::Env extra = {})
      : p(std::map<std::string, std::string>{{"learning-cli.mjs",
                                              testing::fake_script("fake-learning-cli.mjs")}},
          with_log(std::move(extra))) {
    // The first listing adds the folder's project row.
    EXPECT_EQ(p.ok("learning_conflicts", object({{"cwd", p.project}})), json::Value(json::Array{}));
    // The tool ends its output with a newline, which has to go before the id is put into further
    // SQL. The check for empty protects pop_back, which is undefined on an empty string.
    project = sqlite_query(
        db, "SELECT project_id FROM harness_projects WHERE cwd=" + sql_text(p.project) + ";");
    if (!project.empty()) project.pop_back();
    // The start's own rewrite of the skill files has run (or failed).
    EXPECT_TRUE(testing::eventually([&] { return rewrites() == 1; }));
  }

  // A knowledge row holding the server's version (applied when the conflict
  // arose) at revision 3 and server version 5.
  std::string item(const char* id, const std::string& project_id, const char* body) {
    // Every row starts with scope 'project' and agent 'codex'; a personal item needs an UPDATE
    // afterwards. Revision 3 and server version 5 are the baseline for the numbers expected later,
    // such as revision 4 after a local win.
    return std::string(
               "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,"
               "revision,server_version,created_at,updated_at) VALUES('") +
           id + "','memory'," + sql_text(project_id) + ",'project'," + sql_text(body) +
           ",'codex',3,5,1,2);";
  }
  static std::string event(const char* event_id, const std::string& project_id, const char* kind,
                           const char* entity, const std::string& payload) {
    // Base version 4 is one behind the row's server version 5, as for an edit made before the
    // server's version arrived. The columns uploaded and conflict_version are left to their
    // defaults, which state() shows as 0 and '-'.
    return std::string(
               "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,"
               "payload) VALUES('") +
           event_id + "'," + sql_text(project_id) + ",'" + kind + "','" + entity + "',4," +
           sql_text(payload) + ");";
  }
  static std::string conflict(int id, const char* entity, const std::string& project_id,
                              const char* local_event, int resolved = 0) {
    // The remote payload is just '{}' because the server's content already sits in the knowledge
    // row; the tests expect "vom Server" to survive from there.
    return "INSERT INTO velka_learning_conflicts(id,entity_id,project_id,remote_version,"
           "remote_kind,remote_payload,local_event_id,resolved) VALUES(" +
           std::to_string(id) + ",'" + entity + "'," + sql_text(project_id) +
           ",5,'velka.knowledge.upsert','{}','" + local_event + "'," + std::to_string(resolved) +
           ");";
  }

  // Returns "null" when the command succeeded with a null result, otherwise the error text, so one
  // string comparison covers both outcomes. The id is a JSON value so that a test can also send
  // the wrong type.
  std::string resolve(const json::Value& id, const std::string& choice,
                      std::optional<std::string> cwd = std::nullopt) {
    auto line =
        p.velka.call("learning_resolve",
                     object({{"choice", choice}, {"cwd", cwd.value_or(p.project)}, {"id", id}}));
    return line.ok_text() == "null" ? "null" : line.error();
  }
  // Everything the command may change.
  std::string state() {
    // Each SELECT starts with a letter, so rows of the four tables stay distinguishable in one
    // text. The outbox is ordered by rowid, that is by insertion, since newly queued events get
    // ids the test can't predict. The coalesce makes a NULL conflict_version visible as '-'.
    return sqlite_query(
        db,
        "SELECT 'k',id,body,deleted,revision,server_version FROM velka_knowledge ORDER BY id;"
        "SELECT 'v',id,revision,body FROM velka_knowledge_versions ORDER BY id,revision;"
        "SELECT 'o',event_id,project_id,kind,entity_id,base_version,payload,uploaded,"
        "coalesce(conflict_version,'-') FROM sync_outbox ORDER BY rowid;"
        "SELECT 'c',id,resolved FROM velka_learning_conflicts ORDER BY id;");
  }
  // The skill-file rewrites the bridge was asked for.
  int rewrites() const {
    // Reads the whole log again on each call, so the count is cumulative and includes the rewrite
    // at the start.
    std::istringstream lines(testing::slurp(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("op":"rematerialize")") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  // Runs while p is still being constructed, so it may touch only log, not p, db or project.
  KnowledgeProgram::Env with_log(KnowledgeProgram::Env extra) const {
    extra["FAKE_LEARNING_LOG"] = log.string();
    return extra;
  }
};

TEST(LearningResolve, RefusalsChangeNothing) {
  Resolver r;
  ASSERT_FALSE(r.project.empty());
  ASSERT_EQ(
      sqlite_cli(r.db,
                 r.item(kItem, r.project, "vom Server") +
                     r.event("e-1", r.project, "velka.knowledge.upsert", kItem, lesson("lokal")) +
                     r.event("e-2", r.project, "velka.knowledge.upsert", kOther,
                             R"({"body":"ohne Art"})") +
                     r.item(kOther, r.project, "fremd") + r.conflict(1, kItem, r.project, "e-1") +
                     r.conflict(2, kItem, r.project, "e-1", 1) +
                     r.conflict(3, kItem, kForeignProject, "e-1") +
                     r.conflict(4, kOther, r.project, "e-2") +
                     r.conflict(5, kOther, r.project, "verschwunden")),
      "");
  const std::string before = r.state();
  struct Case {
    json::Value id;
    const char* choice;
    const char* expected;
  };
  // The third case pairs an unknown choice with another project's conflict and still expects "not
  // found", so the lookup takes precedence over the check of the choice. "Local" shows that the
  // choice is case-sensitive. Conflict 4 points to a payload without a kind, conflict 5 to an
  // event that isn't in the outbox.
  const Case cases[] = {
      {json::Value(999), "local", "Wissenskonflikt nicht gefunden."},
      {json::Value(2), "remote", "Wissenskonflikt nicht gefunden."},  // resolved
      {json::Value(3), "x", "Wissenskonflikt nicht gefunden."},       // another project's
      {json::Value(1), "Local", "Ungültige Konfliktentscheidung."},
      {json::Value(1), "server", "Ungültige Konfliktentscheidung."},
      // Checked inside the transaction, after the outbox was changed.
      {json::Value(4), "local", "Lokale Wissensart fehlt."},
      {json::Value(5), "remote", "Lokale Konfliktfassung fehlt."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.resolve(c.id, c.choice), c.expected) << json::to_text(c.id) << " " << c.choice;
    // Compared after each case, so a leftover change is pinned to the call that caused it. For the
    // last two cases this proves the rollback.
    EXPECT_EQ(r.state(), before) << json::to_text(c.id) << " " << c.choice;
  }
  // The folder really exists, so the refusal is about its missing registration and not about a bad
  // path.
  fs::create_directories(r.p.home.root() / "fremd");
  EXPECT_EQ(r.resolve(json::Value(1), "remote", (r.p.home.root() / "fremd").string()),
            "Projekt ist nicht in Velka registriert.");
  EXPECT_EQ(r.resolve(json::Value("1"), "remote"),
            "invalid args `id` for command `learning_resolve`: invalid type: string \"1\", "
            "expected i64");
  EXPECT_EQ(r.state(), before);
  EXPECT_EQ(r.rewrites(), 1) << "only the start's rewrite";
}

TEST(LearningResolve, RemoteKeepsTheServersVersionAndSettlesTheItem) {
  Resolver r;
  // Two open conflicts concern the same item, and an unrelated chat event lies between its two
  // local changes. Only e-1 carries a conflict_version, to show that settling clears it.
  ASSERT_EQ(sqlite_cli(r.db, r.item(kItem, r.project, "vom Server") +
                                 r.event("e-1", r.project, "velka.knowledge.upsert", kItem,
                                         lesson("lokal eins")) +
                                 r.event("e-x", r.project, "harness.chat", kOther, "{}") +
                                 r.event("e-2", r.project, "velka.knowledge.delete", kItem, "{}") +
                                 "UPDATE sync_outbox SET conflict_version=5 WHERE event_id='e-1';" +
                                 r.conflict(1, kItem, r.project, "e-1") +
                                 r.conflict(2, kItem, r.project, "e-2")),
            "");
  // Settling conflict 2 alone must also resolve conflict 1 and mark both e-1 and e-2 as uploaded.
  // The chat event stays at 0, and the knowledge row keeps revision 3 with no entry in the version
  // history.
  EXPECT_EQ(r.resolve(json::Value(2), "remote"), "null");
  EXPECT_EQ(r.state(),
            std::string("k|") + kItem + "|vom Server|0|3|5\n" +  //
                "o|e-1|" + r.project + "|velka.knowledge.upsert|" + kItem + "|4|" +
                lesson("lokal eins") + "|1|-\n" +                                   //
                "o|e-x|" + r.project + "|harness.chat|" + kOther + "|4|{}|0|-\n" +  //
                "o|e-2|" + r.project + "|velka.knowledge.delete|" + kItem + "|4|{}|1|-\n" +
                "c|1|1\nc|2|1\n");
  EXPECT_EQ(r.rewrites(), 2);
}

TEST(LearningResolve, LocalWritesThisDevicesNewestChangeOverTheServersVersion) {
  Resolver r;
  // The conflict names the first local edit; a second one followed it.
  ASSERT_EQ(
      sqlite_cli(
          r.db,
          r.item(kItem, r.project, "vom Server") +
              r.event("e-1", r.project, "velka.knowledge.upsert", kItem, lesson("erste")) +
              r.event("e-2", r.project, "velka.knowledge.upsert", kItem, lesson("zweite")) +
              r.conflict(1, kItem, r.project, "e-1") +
              // A personal item whose local change was a delete.
              r.item(kOther, kPersonal, "vom Server") +
              "UPDATE velka_knowledge SET scope='personal' WHERE id='" + kOther + "';" +
              r.event("e-3", kPersonal, "velka.knowledge.delete", kOther, R"({"kind":"memory"})") +
              r.conflict(2, kOther, kPersonal, "e-3")),
      "");
  // Conflict 1 names e-1, yet the body that must win is "zweite" from the later e-2. Conflict 2
  // belongs to the personal project and is still accepted from the project's folder, unlike the
  // foreign project's conflict in the refusal test.
  EXPECT_EQ(r.resolve(json::Value(1), "local"), "null");
  EXPECT_EQ(r.resolve(json::Value(2), "local"), "null");
  std::string queued =
      sqlite_query(r.db, "SELECT event_id FROM sync_outbox WHERE uploaded=0 ORDER BY rowid;");
  std::istringstream ids(queued);
  std::string first, second;
  std::getline(ids, first);
  std::getline(ids, second);
  // 36 characters is the text length of a UUID. Asserting it also stops the test when fewer than
  // two events were queued, before the ids go into the expected text.
  ASSERT_EQ(first.size(), 36u) << queued;
  ASSERT_EQ(second.size(), 36u) << queued;
  // For each item the old body is archived under revision 3, the row moves to revision 4 and the
  // server version stays 5. The old events count as uploaded, and a new one repeats the newest
  // payload with base version 5 instead of 4. The delete only sets the deleted flag; the body
  // remains.
  EXPECT_EQ(r.state(),
            std::string("k|") + kItem + "|zweite|0|4|5\n" +  //
                "k|" + kOther + "|vom Server|1|4|5\n" +      //
                "v|" + kItem + "|3|vom Server\n" +           //
                "v|" + kOther + "|3|vom Server\n" +          //
                "o|e-1|" + r.project + "|velka.knowledge.upsert|" + kItem + "|4|" +
                lesson("erste") + "|1|-\n" +  //
                "o|e-2|" + r.project + "|velka.knowledge.upsert|" + kItem + "|4|" +
                lesson("zweite") + "|1|-\n" +  //
                "o|e-3|" + kPersonal + "|velka.knowledge.delete|" + kOther +
                R"(|4|{"kind":"memory"}|1|-)" + "\n" +  //
                "o|" + first + "|" + r.project + "|velka.knowledge.upsert|" + kItem + "|5|" +
                lesson("zweite") + "|0|-\n" +  //
                "o|" + second + "|" + kPersonal + "|velka.knowledge.delete|" + kOther +
                R"(|5|{"kind":"memory"}|0|-)" + "\n" +  //
                "c|1|1\nc|2|1\n");
  EXPECT_EQ(sqlite_query(r.db, "SELECT source_agent,updated_at FROM velka_knowledge WHERE id='" +
                                   std::string(kItem) + "';"),
            "user|77\n");
  // One rewrite from the start plus one for each of the two settled conflicts.
  EXPECT_EQ(r.rewrites(), 3);
}

TEST(LearningResolve, AFailingRewriteOfTheSkillFilesIsOnlyReported) {
  // The constructor still sees its one rewrite, because the fake logs the request even when told
  // to fail it.
  Resolver r(KnowledgeProgram::Env{{"FAKE_LEARNING_FAIL", "rematerialize"}});
  // The start's own rewrite fails first.
  EXPECT_EQ(r.p.event("velka://learning"), json::Value("Fehler bei rematerialize"));
  ASSERT_EQ(sqlite_cli(r.db, r.item(kItem, r.project, "vom Server") +
                                 r.event("e-1", r.project, "velka.knowledge.upsert", kItem,
                                         lesson("lokal")) +
                                 r.conflict(1, kItem, r.project, "e-1")),
            "");
  // The command reports success although the rewrite after it fails, and the conflict stays
  // resolved in the database.
  EXPECT_EQ(r.resolve(json::Value(1), "remote"), "null");
  EXPECT_EQ(sqlite_query(r.db, "SELECT resolved FROM velka_learning_conflicts;"), "1\n");
  std::string out = r.p.velka.output_text();
  size_t events = 0;
  // Counts occurrences in the program's whole output, moving one character past each hit. Two are
  // expected: one from the start and one from settling the conflict. There is no waiting here, so
  // the second report has to be out by the time the command has answered.
  for (size_t at = out.find("Fehler bei rematerialize"); at != std::string::npos;
       at = out.find("Fehler bei rematerialize", at + 1)) {
    ++events;
  }
  EXPECT_EQ(events, 2u) << out;
}

}  // namespace
}  // namespace velka::sync
