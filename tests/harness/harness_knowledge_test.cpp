// Downloaded knowledge changes: the checks that refuse an event, the versions
// that decide whether it applies, the rows it leaves, and the conflicts with
// unsent local changes that the `learning_conflicts` command lists.
#include "harness/harness_knowledge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using platform::SqliteConnection;

// Default entity id of the events built below. Tests that insert a knowledge row under this id
// make the next event an update; without such a row the event creates one.
constexpr const char* kEntry = "a1b2c3d4-0000-4000-8000-000000000001";
constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";
// A complete memory payload that passes validation. The refusal cases each spoil one thing about
// it, and the version test reads its values back, such as `claude` and 1700.
constexpr const char* kMemory =
    R"({"kind":"memory","scope":"project","body":"Tests laufen mit ctest.",)"
    R"("sourceAgent":"claude","enabled":true,"updatedAt":1700})";
// A complete skill payload with `enabled` false and a negative `updatedAt`, so tests that accept
// it also show that both values are legal and stored as given.
constexpr const char* kSkill =
    R"({"kind":"skill","scope":"project","body":"Schritte","sourceAgent":"harness",)"
    R"("slug":"build-2","description":"Bauen","enabled":false,"updatedAt":-1})";

// Builds a downloaded event whose defaults are acceptable to the applier, so a test names only
// what it wants to differ. Passing `std::nullopt` as the base makes an event without a base
// version, which is not the same as base 0.
records::SyncEvent event(std::string payload, std::optional<int64_t> base = 0,
                         std::string kind = "velka.knowledge.upsert",
                         std::string project = kProject, std::string entity = kEntry) {
  records::SyncEvent e;
  e.schema_version = 1;
  // The event id depends on the base alone: base 40 gives `remote-40`, and a missing base gives
  // `remote--9`. The own-event check further down relies on this to plant the same id in the
  // outbox.
  e.event_id = "remote-" + std::to_string(base.value_or(-9));
  e.project_id = std::move(project);
  e.kind = std::move(kind);
  e.entity_id = std::move(entity);
  e.base_version = base;
  // Text that does not parse is carried as a JSON string instead, so `payload` must not be moved
  // from before this point.
  auto parsed = json::parse(payload);
  e.payload = parsed ? std::move(*parsed) : json::Value(payload);
  return e;
}

// The payload with one member set to a JSON text, or removed for "".
std::string with(std::string payload, const std::string& key, const std::string& value) {
  // Both texts are dereferenced without a check, so `payload` must be a JSON object and `value`
  // valid JSON. A string value therefore needs its own quotes, as in `R"("lesson")"`.
  json::Value v = *json::parse(payload);
  if (value.empty()) {
    v.as_object().erase(key);
  } else {
    v[key] = *json::parse(value);
  }
  return json::to_text(v);
}

// The event applied inside a transaction, as the download applier runs it.
std::string apply(SqliteConnection& db, const records::SyncEvent& e) {
  // Success and refusal fold into one string, so a test compares the exact error text, or `ok`. An
  // event that is skipped as old or as this device's own also answers `ok`; only the rows tell it
  // from an applied one.
  auto done = db.transaction([&] { return apply_remote_knowledge_event(db, e); });
  return done ? "ok" : done.error();
}

// The single column of each row as text (NULL as "NULL"), one line per row.
std::string rows_of(SqliteConnection& db, const std::string& sql) {
  // The CTE names exactly one column, so a query passed in has to join its values itself with
  // `||`. In SQLite `||` with a NULL operand yields NULL for the whole line, which is why callers
  // wrap nullable columns in `coalesce`.
  auto rows =
      db.prepare("WITH t(x) AS (" + sql + ") SELECT coalesce(CAST(x AS TEXT),'NULL') FROM t");
  if (!rows) return "error: " + rows.error();
  std::string out;
  while (rows->step().value_or(false)) out += rows->column_text(0).value_or("?") + "\n";
  return out;
}

// Opens a fresh in-memory store for each call, so no test sees the rows of another.
std::shared_ptr<HarnessService> store() {
  auto service = open_harness_db(":memory:");
  EXPECT_TRUE(service) << service.error();
  return *service;
}

// Each case breaks one rule of an otherwise acceptable event and expects the matching message. All
// cases share one store, so the row count after the loop proves that none of them wrote an entry.
TEST(ApplyRemoteKnowledge, RefusedEventsLeaveNothing) {
  auto service = store();
  // The connection stays held until the test ends. The helpers take the connection itself and so
  // do not lock a second time.
  auto db = service->db->lock_ignoring_poison();
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string long_skill;
  // One character more than the 32,000 that the next test shows to pass. Each is four bytes in
  // UTF-8, so this body has 128,004 bytes.
  for (int i = 0; i < 32001; ++i) long_skill += emoji;
  struct Case {
    records::SyncEvent e;
    std::string answer;
  };
  // Some cases sit right at a limit. The largest base is refused because an applied event stores
  // base + 1, which would overflow. The memory body of 1999 letters and one emoji is 2000 code
  // points but 2001 UTF-16 units, and is refused. The slugs fail for being one character long,
  // starting with a digit, holding a capital, and being 65 characters long. Scope and project must
  // also agree: a personal scope in an ordinary project fails, as does a project scope in the
  // personal one.
  const Case cases[] = {
      {event(kMemory, 0, "velka.knowledge.upsert", kProject, "x"), "Ungültige Wissens-ID im Sync."},
      {event(kMemory, 0, "velka.knowledge.move"), "Unbekannte Wissensart im Sync."},
      {event(kMemory, std::nullopt), "Wissen ohne Vorgängerversion."},
      {event(kMemory, -1), "Ungültige Wissensversion."},
      {event(kMemory, std::numeric_limits<int64_t>::max()), "Ungültige Wissensversion."},
      {event(with(kMemory, "kind", "")), "Wissensart fehlt."},
      {event(with(kMemory, "scope", "1")), "Wissensbereich fehlt."},
      {event("[1]"), "Wissensart fehlt."},
      {event(with(kMemory, "kind", R"("lesson")")), "Ungültiges Wissen im Sync."},
      {event(with(kMemory, "scope", R"("personal")")), "Ungültiges Wissen im Sync."},
      {event(kMemory, 0, "velka.knowledge.upsert", PERSONAL_PROJECT_ID),
       "Ungültiges Wissen im Sync."},
      {event(with(kMemory, "body", "\"" + std::string(1999, 'a') + emoji + "\"")),
       "Wissensinhalt ist ungültig."},
      {event(with(kSkill, "body", "\"" + long_skill + "\"")), "Wissensinhalt ist ungültig."},
      {event(with(kSkill, "slug", R"("a")")), "Ungültiger Skill-Name."},
      {event(with(kSkill, "slug", R"("1ab")")), "Ungültiger Skill-Name."},
      {event(with(kSkill, "slug", R"("aB")")), "Ungültiger Skill-Name."},
      {event(with(kSkill, "slug", "\"a" + std::string(64, 'b') + "\"")), "Ungültiger Skill-Name."},
      {event(with(kMemory, "updatedAt", "1.5")), "Zeitstempel fehlt."},
      {event(with(kMemory, "updatedAt", "9223372036854775808")), "Zeitstempel fehlt."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(*db, c.e), c.answer) << json::to_text(c.e.payload);
  }
  EXPECT_EQ(rows_of(*db, "SELECT count(*) FROM velka_knowledge"), "0\n");

  // A row of another project refuses the event.
  ASSERT_TRUE(
      db->execute("INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
                  "created_at,updated_at) VALUES(?1,'memory','anderes','project','b','user',1,1,1)",
                  {kEntry}));
  // The stored row has the same id but belongs to `anderes`, while the event names `kProject`. A
  // matching id alone does not let an event change a row.
  EXPECT_EQ(apply(*db, event(kMemory)), "Wissen gehört zu anderem Projekt.");
}

// Calls the validator directly, without a database or an event.
TEST(ApplyRemoteKnowledge, ThePayloadRulesInOrder) {
  json::Value skill = *json::parse(kSkill);
  struct Case {
    std::string key, value, kind, answer;
  };
  // A member that is absent, null or of the wrong JSON type answers "fehlt", while one of the
  // right type with bad content answers "ungültig". So `enabled` as the number 1 counts as
  // missing, and `User` with a capital is an invalid source.
  const Case cases[] = {
      {"body", "", "skill", "Wissensinhalt fehlt."},
      {"body", "5", "memory", "Wissensinhalt fehlt."},
      {"body", R"("")", "skill", "Wissensinhalt ist ungültig."},
      {"sourceAgent", "", "skill", "Wissensquelle fehlt."},
      {"sourceAgent", R"("User")", "skill", "Wissensquelle ist ungültig."},
      {"slug", "", "skill", "Skill-Name fehlt."},
      {"description", "null", "skill", "Skill-Beschreibung fehlt."},
      {"slug", R"("X")", "memory", "ok"},  // memories read no slug
      {"enabled", "", "memory", "Skill-Status fehlt."},
      {"enabled", "1", "skill", "Skill-Status fehlt."},
      {"updatedAt", "", "skill", "Zeitstempel fehlt."},
  };
  for (const Case& c : cases) {
    // The kind comes from the argument, not from the payload, whose own `kind` stays `skill`
    // throughout. That lets one payload be checked under the rules of both kinds.
    auto fields = validate_knowledge(*json::parse(with(kSkill, c.key, c.value)), c.kind);
    EXPECT_EQ(fields ? "ok" : fields.error(), c.answer) << c.key << "=" << c.value << " " << c.kind;
  }
  auto fields = validate_knowledge(skill, "skill").value();
  EXPECT_EQ(fields.slug, "build-2");
  EXPECT_EQ(fields.description, "Bauen");
  // The JSON boolean arrives as an integer, false as 0.
  EXPECT_EQ(fields.enabled, 0);
  EXPECT_EQ(fields.updated_at, -1);
  // The same payload read as a memory drops the slug and description instead of refusing them.
  fields = validate_knowledge(skill, "memory").value();
  EXPECT_EQ(fields.slug, std::nullopt);
  EXPECT_EQ(fields.description, std::nullopt);
  // A skill body of 32,000 characters outside the BMP passes.
  std::string long_skill;
  // These 32,000 characters are 128,000 bytes or 64,000 UTF-16 units and still pass, so the limit
  // for skills counts neither bytes nor UTF-16 units up to 32,000.
  for (int i = 0; i < 32000; ++i) long_skill += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(
      validate_knowledge(*json::parse(with(kSkill, "body", "\"" + long_skill + "\"")), "skill"));
}

// Walks one row from server version 5 through an old event, a newer one, a delete and an event of
// this device. The steps build on each other, so their order matters.
TEST(ApplyRemoteKnowledge, VersionsDecideAndTheOldRowIsKept) {
  auto service = store();
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(db->execute(
      "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,source_chat_local,"
      "revision,server_version,enabled,created_at,updated_at) "
      "VALUES(?1,'memory',?2,'project','alt','user','chat-9',3,5,0,10,20)",
      {kEntry, kProject}));
  std::string state =
      "SELECT revision||'|'||server_version||'|'||body||'|'||source_agent||'|'||"
      "coalesce(source_chat_local,'NULL')||'|'||enabled||'|'||deleted||'|'||created_at||'|'||"
      "updated_at FROM velka_knowledge";
  // Base 4 stands for server version 5, which the row already has. The event is accepted but
  // changes nothing, not even the revision.
  EXPECT_EQ(apply(*db, event(kMemory, 4)), "ok");
  EXPECT_EQ(rows_of(*db, state), "3|5|alt|user|chat-9|0|0|10|20\n");
  // Base 5 stands for version 6, which is newer. The local revision rises from 3 to 4, the local
  // chat reference is cleared, and `created_at` keeps its 10 while `updated_at` takes 1700 from
  // the payload.
  EXPECT_EQ(apply(*db, event(kMemory, 5)), "ok");
  EXPECT_EQ(rows_of(*db, state), "4|6|Tests laufen mit ctest.|claude|NULL|1|0|10|1700\n");
  // The state before the overwrite is kept under its old revision 3, with its old body, flag and
  // timestamp.
  EXPECT_EQ(rows_of(*db,
                    "SELECT id||'|'||revision||'|'||body||'|'||enabled||'|'||updated_at "
                    "FROM velka_knowledge_versions"),
            std::string(kEntry) + "|3|alt|0|20\n");
  // A delete keeps the row as a tombstone.
  EXPECT_EQ(
      apply(*db, event(R"({"kind":"memory","scope":"project"})", 6, "velka.knowledge.delete")),
      "ok");
  // The delete payload has only kind and scope, so the body stays as it was. The tombstone still
  // counts as a change: revision 5, server version 7.
  EXPECT_EQ(rows_of(*db,
                    "SELECT revision||'|'||server_version||'|'||deleted||'|'||body FROM "
                    "velka_knowledge"),
            "5|7|1|Tests laufen mit ctest.\n");
  // The delete also saved the row it replaced, which makes the second entry.
  EXPECT_EQ(rows_of(*db, "SELECT count(*) FROM velka_knowledge_versions"), "2\n");

  // This device's own event changes nothing, however new.
  ASSERT_TRUE(db->execute(
      "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload,uploaded) "
      "VALUES('remote-40',?1,'velka.knowledge.upsert',?2,40,'{}',1)",
      {kProject, kEntry}));
  // Base 40 would give version 41, yet the row stays at 7 because the outbox holds `remote-40`.
  // That outbox row is marked as uploaded, so the check covers sent events too.
  EXPECT_EQ(apply(*db, event(kMemory, 40)), "ok");
  EXPECT_EQ(rows_of(*db, "SELECT server_version FROM velka_knowledge"), "7\n");
}

// Events for ids that have no row yet. A delete still inserts a row, already marked as deleted, so
// its server version is on record.
TEST(ApplyRemoteKnowledge, NewEntriesAndTombstones) {
  auto service = store();
  auto db = service->db->lock_ignoring_poison();
  // Ids with capitals or surrounding braces are accepted and stored exactly as they came, without
  // being normalised.
  std::string skill_id = "ABCDEF12-3456-4789-8abc-def012345678";
  std::string memory_id = "{abcdef12-3456-4789-8abc-def012345679}";
  EXPECT_EQ(apply(*db, event(R"({"kind":"skill","scope":"personal"})", 0, "velka.knowledge.delete",
                             PERSONAL_PROJECT_ID, skill_id)),
            "ok");
  EXPECT_EQ(apply(*db, event(R"({"kind":"memory","scope":"project"})", 2, "velka.knowledge.delete",
                             kProject, memory_id)),
            "ok");
  EXPECT_EQ(apply(*db, event(kSkill, 0)), "ok");
  // The skill tombstone gets a made-up slug, `deleted-ABCDEF12`, built from the start of its id,
  // while the memory keeps NULL. Both have an empty body, source `user` and `enabled` 0. Server
  // versions are base + 1: bases 0, 2 and 0 give 1, 3 and 1.
  EXPECT_EQ(rows_of(*db,
                    "SELECT id||'|'||kind||'|'||project_id||'|'||scope||'|'||coalesce(slug,'NULL')"
                    "||'|'||coalesce(description,'NULL')||'|'||body||'|'||source_agent||'|'||"
                    "revision||'|'||server_version||'|'||enabled||'|'||deleted||'|'||"
                    "(created_at=updated_at) FROM velka_knowledge ORDER BY rowid"),
            skill_id + "|skill|" + PERSONAL_PROJECT_ID +
                "|personal|deleted-ABCDEF12|NULL||user|1|1|0|1|1\n" + memory_id + "|memory|" +
                kProject + "|project|NULL|NULL||user|1|3|0|1|1\n" + kEntry + "|skill|" + kProject +
                "|project|build-2|Bauen|Schritte|harness|1|1|0|0|1\n");
  // Together with the equality checked above, this shows that a new entry takes both timestamps
  // from the payload.
  EXPECT_EQ(
      rows_of(*db, "SELECT updated_at FROM velka_knowledge WHERE id='" + std::string(kEntry) + "'"),
      "-1\n");
}

TEST(ApplyRemoteKnowledge, AnUnsentLocalChangeBecomesOneOpenConflict) {
  auto service = store();
  auto db = service->db->lock_ignoring_poison();
  // Starts with a row at server version 1, an outbox event that is not marked as uploaded, and a
  // conflict from an earlier download that is still open.
  ASSERT_TRUE(db->execute_batch(
      std::string("INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,"
                  "revision,server_version,created_at,updated_at) VALUES('") +
      kEntry + "','memory','" + kProject +
      "','project','lokal','user',2,1,1,1);"
      "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) VALUES("
      "'local-1','" +
      kProject + "','velka.knowledge.upsert','" + kEntry +
      "',1,'{}');"
      "INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,"
      "remote_payload,local_event_id) VALUES('" +
      kEntry + "','" + kProject + "',1,'velka.knowledge.upsert','{}','local-1');"));
  EXPECT_EQ(apply(*db, event(kMemory, 1)), "ok");
  // The earlier conflict is closed and a new one opened for version 2, so the entry has one open
  // conflict at a time. Both name the same local event. The payload is stored as rewritten JSON,
  // so the expected text goes through the same parse and write.
  EXPECT_EQ(rows_of(*db,
                    "SELECT id||'|'||remote_version||'|'||remote_kind||'|'||local_event_id"
                    "||'|'||resolved||'|'||remote_payload FROM velka_learning_conflicts"),
            "1|1|velka.knowledge.upsert|local-1|1|{}\n"
            "2|2|velka.knowledge.upsert|local-1|0|" +
                json::to_text(*json::parse(kMemory)) + "\n");
  // The conflict does not hold the download back: the remote body replaces the local one at once,
  // and the revision rises from 2 to 3.
  EXPECT_EQ(rows_of(*db, "SELECT revision||'|'||server_version||'|'||body FROM velka_knowledge"),
            "3|2|Tests laufen mit ctest.\n");
  // A refused second pass leaves no conflict behind.
  EXPECT_EQ(apply(*db, event(with(kMemory, "enabled", ""), 2)), "Skill-Status fehlt.");
  EXPECT_EQ(rows_of(*db, "SELECT count(*)||'|'||sum(resolved) FROM velka_learning_conflicts"),
            "2|1\n");
}

// A harness store on a file and a project registry that knows "demo".
class LearningConflicts : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *workspace::canonical_folder(home_.root());
    // `p/unlisted` exists on disk but is not registered, so its refusal is about the registry and
    // not about a missing folder.
    for (const char* name : {"Chats", "p/demo", "p/unlisted"}) fs::create_directories(base_ / name);
    workspace_ = std::make_shared<workspace::Workspace>();
    workspace_->projects_file = base_ / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    demo_ = workspace::project_add(*workspace_, (base_ / "p/demo").string())->path;
    // The store is a real file because the test also reads and fills it through the SQLite command
    // line, which could not reach an in-memory database.
    db_path_ = base_ / "harness.sqlite";
    service_ = *open_harness_db(db_path_);
    app_ = testing::make_test_app();
    // The command finds the workspace and the store through the app, so both have to be handed
    // over before the first call.
    app_->manage(workspace_);
    app_->manage(service_);
  }
  // Runs the command as a caller would and marks failures with a prefix, so one string comparison
  // covers both outcomes.
  std::string list(const std::string& cwd) {
    auto reply = testing::call(*app_, "learning_conflicts",
                               json::to_text(json::Value::object({{"cwd", cwd}})));
    return reply.ok ? reply.text : "error: " + reply.text;
  }

  // Members are destroyed in reverse order, so the app and the service go before the temporary
  // home that holds their files.
  testing::TempHome home_;
  fs::path base_, db_path_;
  std::string demo_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<HarnessService> service_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(LearningConflicts, OpenConflictsOfTheProjectAndPersonalOnesOldestFirst) {
  EXPECT_EQ(list((base_ / "p/unlisted").string()),
            "error: Projekt ist nicht in Velka registriert.");
  // The first call adds the folder's project row.
  EXPECT_EQ(list(demo_), "[]");
  std::string project = testing::sqlite_query(db_path_, "SELECT project_id FROM harness_projects;");
  // The id must not be empty, since `pop_back` on an empty string is undefined. It removes the
  // line end that the query output carries.
  ASSERT_FALSE(project.empty());
  project.pop_back();
  // The rows are inserted out of id order to show the sorting. Conflict 4 belongs to another
  // project and 2 is resolved, so neither is listed. The outbox rows carry project `p`, which
  // shows that the local side is found by event id and not by project.
  ASSERT_EQ(testing::sqlite_cli(
                db_path_,
                "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,payload) "
                "VALUES('l-del','p','velka.knowledge.delete','k2',1,'{\"kind\":\"skill\"}'),"
                "('l-up','p','velka.knowledge.upsert','k1',1,"
                "'{\"kind\":\"skill\",\"slug\":\"a-b\",\"description\":\"d\",\"body\":\"b\"}'),"
                "('l-bad','p','velka.knowledge.upsert','k4',1,'{kaputt');"
                "INSERT INTO velka_learning_conflicts(id,entity_id,project_id,remote_version,"
                "remote_kind,remote_payload,local_event_id,resolved) VALUES"
                "(7,'k1','" +
                    project +
                    "',2,'velka.knowledge.upsert','{\"body\":\"r\"}','l-up',0),"
                    "(3,'k2','00000000-0000-4000-8000-000000000000',5,'velka.knowledge.delete',"
                    "'{kaputt','l-del',0),"
                    "(5,'k3','" +
                    project +
                    "',1,'velka.knowledge.upsert','{}','fehlt',0),"
                    "(6,'k4','" +
                    project +
                    "',1,'velka.knowledge.upsert','[]','l-bad',0),"
                    "(4,'k5','anderes',1,'velka.knowledge.upsert','{}','l-up',0),"
                    "(2,'k6','" +
                    project + "',1,'velka.knowledge.upsert','{}','l-up',1);"),
            "");
  // Broken data does not fail the list. Conflict 3 has an unreadable remote payload and shows
  // null; 5 names an outbox event that does not exist and 6 one with an unreadable payload, so
  // their local fields are null. `deleted` follows the event kind on each side, which is why 3 has
  // it true on both.
  EXPECT_EQ(
      list(demo_),
      R"([{"id":3,"knowledgeId":"k2","local":{"body":null,"deleted":true,"description":null,)"
      R"("kind":"skill","slug":null},"projectId":"00000000-0000-4000-8000-000000000000",)"
      R"("remote":null,"remoteDeleted":true,"remoteVersion":5},)"
      R"({"id":5,"knowledgeId":"k3","local":{"body":null,"deleted":false,"description":null,)"
      R"("kind":null,"slug":null},"projectId":")" +
          project +
          R"(","remote":{},"remoteDeleted":false,"remoteVersion":1},)"
          R"({"id":6,"knowledgeId":"k4","local":{"body":null,"deleted":false,"description":null,)"
          R"("kind":null,"slug":null},"projectId":")" +
          project +
          R"(","remote":[],"remoteDeleted":false,"remoteVersion":1},)"
          R"({"id":7,"knowledgeId":"k1","local":{"body":"b","deleted":false,"description":"d",)"
          R"("kind":"skill","slug":"a-b"},"projectId":")" +
          project + R"(","remote":{"body":"r"},"remoteDeleted":false,"remoteVersion":2}])");
}

TEST(LearningResolveReads, MissingRowsAreNoneAndRowsAreRead) {
  auto service = store();
  auto db = service->db->lock_ignoring_poison();
  // The first `value()` unwraps the result of the query, and what remains is an optional. A row
  // that does not exist is thus a successful read of nothing, not an error.
  EXPECT_EQ(query_learning_conflict(*db, 1).value(), std::nullopt);
  EXPECT_EQ(query_outbox_kind_payload(*db, "e").value(), std::nullopt);
  EXPECT_EQ(read_knowledge_revision(*db, kEntry).value(), std::nullopt);
  EXPECT_EQ(read_knowledge_state(*db, kEntry).value(), std::nullopt);
  EXPECT_FALSE(outbox_has_event(*db, "e").value());
  // Conflicts 1 and 2 differ only in version and in the resolved flag, so the different answers
  // below come from that flag.
  ASSERT_TRUE(db->execute_batch(
      "INSERT INTO velka_learning_conflicts(id,entity_id,project_id,remote_version,remote_kind,"
      "remote_payload,local_event_id,resolved) VALUES(1,'k','p',4,'x','{}','e',0),"
      "(2,'k','p',5,'x','{}','e',1);"
      "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,payload) "
      "VALUES('e','p','velka.knowledge.upsert','k','{\"a\":1}');"
      "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
      "server_version,created_at,updated_at) "
      "VALUES('k','memory','p','project','b','user',3,2,1,1);"));
  auto conflict = query_learning_conflict(*db, 1).value().value();
  EXPECT_EQ(conflict.entity_id + "|" + conflict.project_id + "|" +
                std::to_string(conflict.remote_version) + "|" + conflict.local_event_id,
            "k|p|4|e");
  EXPECT_EQ(query_learning_conflict(*db, 2).value(), std::nullopt);  // resolved
  auto local = query_outbox_kind_payload(*db, "e").value().value();
  EXPECT_EQ(local.kind + " " + local.payload, "velka.knowledge.upsert {\"a\":1}");
  EXPECT_EQ(read_knowledge_revision(*db, "k").value(), 3);
  auto state = read_knowledge_state(*db, "k").value().value();
  // The row has server version 2 and revision 3, two different numbers, so a read that swapped
  // them would show.
  EXPECT_EQ(state.project_id + "|" + std::to_string(state.server_version) + "|" +
                std::to_string(state.revision),
            "p|2|3");
  EXPECT_TRUE(outbox_has_event(*db, "e").value());
}

}  // namespace
}  // namespace velka::harness
