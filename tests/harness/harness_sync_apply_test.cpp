// Downloaded sync events fed as the sync run feeds them (JSON texts read by the
// event reader): chats, messages, synced preferences and memories, each event
// applied with its seen mark and the cursor, a refused one leaving nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_settings.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/sync.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using testing::sqlite_query;

constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOtherProject = "11111111-2222-4333-8444-666666666666";
constexpr const char* kMemory = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kChat = "cccccccc-0000-4000-8000-000000000001";
// This is the settings record with its keys sorted, as in the payload of an uploaded settings
// event.
constexpr const char* kSettings =
    R"({"agent":"harness","notify":true,"speech":{"language":"de",)"
    R"("server":{"model":"whisper-1","url":"https://stt.example/v1"},)"
    R"("tts":{"model":"tts-1","speed":100,"url":"","voice":"alloy"},"wake_enabled":false},)"
    R"("theme":"velka","voiceAutoSend":false})";

// One event as the server sends it; `base` and `payload` are JSON texts.
struct Ev {
  // The helpers below fill this struct by position, so the order of the fields matters: kind,
  // entity, project, payload, base. A new field belongs at the end.
  std::string kind;
  std::string entity;
  std::string project = kProject;
  std::string payload = "{}";
  // This is the JSON word null and not an empty text, because it is pasted into the event
  // unquoted.
  std::string base = "null";
  std::string id;  // "" for a fresh one
  int schema = 1;
};

class SyncApply : public ::testing::Test {
 protected:
  // The fixture keeps the service as well as the app: apply() works on its database directly,
  // while commands such as harness_sync_status reach the same service through the app.
  void SetUp() override {
    db_path_ = home_.root() / "harness.sqlite";
    auto service = open_harness_db(db_path_);
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    app_ = testing::make_test_app();
    app_->manage(service_);
  }

  // Builds the event by pasting the parts together without escaping, so ids and kinds must need
  // none. An event without an id gets a new one on each call; with a repeated id it would count as
  // seen and its content would be skipped.
  std::string text_of(const Ev& e) {
    std::string id = e.id.empty() ? "remote-" + std::to_string(++next_id_) : e.id;
    return R"({"schemaVersion":)" + std::to_string(e.schema) + R"(,"eventId":")" + id +
           R"(","projectId":")" + e.project + R"(","kind":")" + e.kind + R"(","entityId":")" +
           e.entity + R"(","baseVersion":)" + e.base + R"(,"payload":)" + e.payload + "}";
  }
  // "ok" or the message, for the event read from its text as the sync run reads it.
  std::string apply(int64_t seq, const Ev& e) {
    // The three steps answer differently: "parse: " for broken JSON, "read: " for a text that is
    // no event, and the bare message when applying it fails. A test that expects a bare message
    // therefore also proves that the event got as far as the applier.
    auto value = json::parse(text_of(e));
    if (!value) return "parse: " + value.error();
    auto event = records::sync_event_from_value(std::move(*value));
    if (!event) return "read: " + event.error();
    // The caller holds the lock while apply_remote_events runs. It ends with this function, before
    // a test looks at the tables.
    auto db = service_->db->lock_ignoring_poison();
    auto done = apply_remote_events(*db, seq, *event);
    return done ? "ok" : done.error();
  }
  std::string query(const std::string& sql) { return sqlite_query(db_path_, sql); }
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    auto reply = testing::call(*app_, cmd, args);
    return reply.ok ? reply.text : "error: " + reply.text;
  }
  // Everything a refused event must leave as it was.
  std::string sync_tables() {
    // The rows are sorted where several can occur, so two snapshots can be compared as text. The
    // seen marks and the cursor are part of it, but the outbox and the knowledge tables are not;
    // tests that need those query them separately.
    return query(
        "SELECT * FROM sync_seen ORDER BY event_id; SELECT * FROM sync_state ORDER BY key;"
        "SELECT project_id,coalesce(cwd,'NULL'),display_name FROM harness_projects ORDER BY 1;"
        "SELECT count(*) FROM harness_chats; SELECT count(*) FROM harness_messages;"
        "SELECT * FROM harness_memories ORDER BY id; SELECT * FROM harness_memory_conflicts;"
        "SELECT * FROM velka_settings;");
  }

  testing::TempHome home_;
  fs::path db_path_;
  std::shared_ptr<HarnessService> service_;
  std::unique_ptr<shell::App> app_;
  int next_id_ = 0;
};

// The defaults give a complete, valid chat with updated_at 20, so a test names only what it
// changes.
Ev chat(std::string entity = kChat, std::string project = kProject,
        std::string payload = R"({"provider":"harness","model":"m","title":"T",)"
                              R"("createdAt":10,"updatedAt":20})") {
  return {"harness.chat", std::move(entity), std::move(project), std::move(payload)};
}

// The entity id of a message event is the message's sync_id. This is how a download finds a
// message that the device already has.
Ev message(std::string sync_id, std::string payload) {
  return {"harness.message", std::move(sync_id), kProject, std::move(payload)};
}

// The base version has no default, because the stored version is derived from it: an applied
// change gets base + 1.
Ev memory(std::string kind, std::string payload, std::string base, std::string project = kProject,
          std::string entity = kMemory) {
  return {"harness.memory." + kind, std::move(entity), std::move(project), std::move(payload),
          std::move(base)};
}

TEST_F(SyncApply, AnEventSeenBeforeOnlyMovesTheCursor) {
  Ev first = chat();
  // The fixed id makes the second delivery the same event. The generated ids would make it a new
  // one.
  first.id = "remote-chat";
  ASSERT_EQ(apply(5, first), "ok");
  std::string before = query("SELECT * FROM harness_chats; SELECT * FROM sync_seen;");
  EXPECT_EQ(query("SELECT value FROM sync_state WHERE key='cursor';"), "5\n");
  first.payload = R"({"provider":"x","model":"x","title":"Neu","createdAt":1,"updatedAt":1})";
  EXPECT_EQ(apply(9, first), "ok");
  // The changed payload is ignored, and the seen mark keeps its first number, 5. Only the cursor
  // goes on to 9, so the next download does not fetch the event again.
  EXPECT_EQ(query("SELECT * FROM harness_chats; SELECT * FROM sync_seen;"), before);
  EXPECT_EQ(query("SELECT value FROM sync_state WHERE key='cursor';"), "9\n");
}

TEST_F(SyncApply, RefusedEventsLeaveTheStoreAsItWas) {
  // The chat gives the message cases something to refer to, so they reach the role and text rules
  // instead of failing on the missing chat. It also leaves the cursor at 3.
  ASSERT_EQ(apply(3, chat()), "ok");
  std::string before = sync_tables();
  // The refused chats name a project the store does not know yet. If its row were created before
  // the refusal and not taken back, the snapshot would show it.
  Ev newer = chat("cccccccc-0000-4000-8000-000000000002", kOtherProject);
  newer.schema = 2;
  Ev foreign = chat("cccccccc-0000-4000-8000-000000000003", kOtherProject);
  foreign.kind = "harness.foo";
  struct Case {
    Ev e;
    std::string answer;
  };
  // Times must be JSON integers, so 1.0 is refused although its value is whole. The missing chat
  // is caught by the database's foreign key, whose message comes through unchanged. For memories,
  // the scope must fit the project id in both directions, a text of blanks counts as empty, and
  // the highest 64-bit base version is refused because base + 1 would overflow.
  const Case cases[] = {
      {newer, "Unbekannte Sync-Version."},
      {foreign, "Fremde Datenart im Sync."},
      {chat("c2", kOtherProject,
            R"({"provider":"h","model":"m","title":"T","createdAt":1.0,"updatedAt":2})"),
       "Ungültiger Chat im Sync."},
      {chat("c2", kOtherProject, R"({"provider":"h","model":"m","createdAt":1,"updatedAt":2})"),
       "Ungültiger Chat im Sync."},
      {message("m1", R"({"chatId":"missing","role":"user","text":"t","createdAt":1})"),
       "FOREIGN KEY constraint failed"},
      {message("m1", R"({"chatId":")" + std::string(kChat) +
                         R"(","role":"system","text":"t","createdAt":1})"),
       "Ungültige Rolle im Sync."},
      {message("m1", R"({"chatId":")" + std::string(kChat) +
                         R"(","role":"user","text":5,"createdAt":1})"),
       "Ungültige Nachricht im Sync."},
      {{"velka.settings", "s", kProject, std::string(R"({"settings":)") + kSettings + "}"},
       "Einstellungen haben falschen Geltungsbereich."},
      {{"velka.settings", "s", PERSONAL_PROJECT_ID, "{}"},
       "Ungültige Velka-Einstellungen im Sync."},
      {{"velka.settings", "s", PERSONAL_PROJECT_ID, R"({"settings":{"theme":"velka"}})"},
       "Ungültige Velka-Einstellungen im Sync."},
      {{"velka.settings", "s", PERSONAL_PROJECT_ID,
        std::string(R"({"settings":)") +
            std::string(kSettings).replace(std::string(kSettings).find("\"velka\""), 7, "\"x\"") +
            "}"},
       "Unbekannter Velka-Look."},
      {memory("upsert", R"({"scope":"project","text":"t","source":"s"})", "null"),
       "Erinnerung ohne Vorgängerversion."},
      {memory("upsert", R"({"scope":"project","text":"t","source":"s"})", "9223372036854775807"),
       "Ungültige Erinnerungsversion."},
      {memory("upsert", R"({"scope":3,"text":"t","source":"s"})", "0"),
       "Erinnerung ohne Geltungsbereich."},
      {memory("upsert", R"({"scope":"personal","text":"t","source":"s"})", "0"),
       "Ungültiger Erinnerungsbereich."},
      {memory("upsert", R"({"scope":"project","text":"t","source":"s"})", "0", PERSONAL_PROJECT_ID),
       "Ungültiger Erinnerungsbereich."},
      {memory("upsert", R"({"scope":"project","source":"s"})", "0"), "Erinnerung ohne Text."},
      {memory("upsert", R"({"scope":"project","text":"t"})", "0"), "Erinnerung ohne Quelle."},
      {memory("upsert", R"({"scope":"project","text":"   ","source":"s"})", "0"),
       "Erinnerung muss 1–2000 Zeichen lang sein."},
      {memory("move", R"({"scope":"project"})", "0"), "Unbekannte Erinnerung im Sync."},
  };
  for (const Case& c : cases) {
    // The events arrive as number 7 while the cursor stands at 3, so a cursor moved by a refused
    // event would show in the snapshot. The cases can share one store because none of them changes
    // it.
    EXPECT_EQ(apply(7, c.e), c.answer) << text_of(c.e);
    EXPECT_EQ(sync_tables(), before) << text_of(c.e);
  }
}

TEST_F(SyncApply, ARefusedKnowledgeChangeKeepsNoConflictAndNoCopy) {
  const char* entry = "a1b2c3d4-0000-4000-8000-000000000001";
  // The entry is given an unsent local edit, so a downloaded change for it meets that edit and
  // would have to be kept as a conflict.
  ASSERT_EQ(
      sqlite_cli(db_path_,
                 std::string("INSERT INTO velka_knowledge(id,kind,project_id,scope,body,"
                             "source_agent,revision,created_at,updated_at) VALUES('") +
                     entry + "','memory','" + kProject +
                     "','project','alt','user',1,1,1);"
                     "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,base_version,"
                     "payload) VALUES('local-1','" +
                     kProject + "','velka.knowledge.upsert','" + entry + "',0,'{}');"),
      "");
  std::string before = sync_tables();
  // The empty body is the only fault of the event. It has to be refused before, or together with,
  // whatever is written for the conflict.
  Ev e{"velka.knowledge.upsert", entry, kProject,
       R"({"kind":"memory","scope":"project","body":"","sourceAgent":"claude",)"
       R"("enabled":true,"updatedAt":1})",
       "0"};
  EXPECT_EQ(apply(4, e), "Wissensinhalt ist ungültig.");
  // The snapshot proves that neither the cursor nor a seen mark was stored. The knowledge tables
  // are not in it, so the next query checks them for a conflict, an old copy and a changed body.
  EXPECT_EQ(sync_tables(), before);
  EXPECT_EQ(query("SELECT count(*) FROM velka_learning_conflicts;"
                  "SELECT count(*) FROM velka_knowledge_versions;"
                  "SELECT body,revision FROM velka_knowledge;"),
            "0\n0\nalt|1\n");
}

TEST_F(SyncApply, ChatsOfAnUnknownProjectWaitUnmapped) {
  Ev first = chat();
  first.payload = R"({"provider":"harness","model":"m","title":"T","createdAt":10,"updatedAt":20})";
  ASSERT_EQ(apply(1, first), "ok");
  // The project already has its placeholder row from the first chat, so the name "Anders" arrives
  // too late and does not replace "Unzugeordnet". Negative times are taken as they are.
  Ev second = chat("cccccccc-0000-4000-8000-000000000002", kProject,
                   R"({"provider":"harness","model":"m","title":"U","createdAt":-5,)"
                   R"("updatedAt":-5,"projectName":"Anders"})");
  ASSERT_EQ(apply(2, second), "ok");
  // The missing folder is stored in two ways: NULL in the project row, but an empty text in the
  // chat row. The brackets make the empty text visible.
  EXPECT_EQ(query("SELECT project_id,coalesce(cwd,'NULL'),display_name FROM harness_projects;"
                  "SELECT id,'['||cwd||']',project_id,title,created_at,updated_at "
                  "FROM harness_chats ORDER BY id;"),
            std::string(kProject) + "|NULL|Unzugeordnet\n" + kChat + "|[]|" + kProject +
                "|T|10|20\ncccccccc-0000-4000-8000-000000000002|[]|" + kProject + "|U|-5|-5\n");
  auto status = json::parse(call("harness_sync_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_text(*status->find("unmappedProjects")),
            std::string(R"([{"name":"Unzugeordnet","projectId":")") + kProject + "\"}]");
  EXPECT_EQ(*status->find("cursor"), json::Value(2));

  // A known chat stays as it is but counts as applied.
  Ev again = chat(kChat, kProject,
                  R"({"provider":"x","model":"x","title":"Neu","createdAt":1,"updatedAt":99})");
  again.id = "remote-again";
  ASSERT_EQ(apply(3, again), "ok");
  EXPECT_EQ(query("SELECT title,updated_at FROM harness_chats WHERE id='" + std::string(kChat) +
                  "'; SELECT seq FROM sync_seen WHERE event_id='remote-again';"),
            "T|20\n3\n");
}

TEST_F(SyncApply, MessagesKeepTheirTextAndNeverMoveTheChatBack) {
  ASSERT_EQ(apply(1, chat()), "ok");  // updated_at 20
  // This device's own message, not yet numbered by the server.
  ASSERT_EQ(sqlite_cli(db_path_, std::string("INSERT INTO harness_messages(chat_id,role,text,"
                                             "created_at,sync_id) VALUES('") +
                                     kChat + "','user','lokal',30,'own-1');"),
            "");
  // The object is left open on purpose; each message adds its text and time and closes it.
  std::string body = std::string(R"({"chatId":")") + kChat + R"(","role":"user",)";
  EXPECT_EQ(apply(8, message("own-1", body + R"("text":"anders","createdAt":30})")), "ok");
  EXPECT_EQ(apply(9, message("other-1", body + R"("text":"alt","createdAt":5})")), "ok");
  // The own message keeps its text "lokal" and only receives the server number 8. The chat's time
  // is the larger of the old one and the message's: 20 and 30 give 30, the message from time 5
  // leaves it there, and the one from time 40 raises it below.
  EXPECT_EQ(query("SELECT sync_id,text,created_at,server_seq FROM harness_messages ORDER BY id;"
                  "SELECT updated_at FROM harness_chats;"),
            "own-1|lokal|30|8\nother-1|alt|5|9\n30\n");
  EXPECT_EQ(apply(10, message("other-2", body + R"("text":"neu","createdAt":40})")), "ok");
  EXPECT_EQ(query("SELECT updated_at FROM harness_chats;"), "40\n");
}

TEST_F(SyncApply, SettingsFollowTheServerNumber) {
  std::string payload = std::string(R"({"settings":)") + kSettings + "}";
  auto settings_event = [&](std::string p) {
    return Ev{"velka.settings", SETTINGS_ENTITY_ID, PERSONAL_PROJECT_ID, std::move(p)};
  };
  // Settings are accepted only with the personal project id; the same event under another project
  // is refused.
  ASSERT_EQ(apply(10, settings_event(payload)), "ok");
  std::string older = payload;
  // The 7 covers the five letters of velka and its two quotes. Despite its name this payload is
  // sent with the higher number, 11, and wins over number 10.
  older.replace(older.find("\"velka\""), 7, "\"opus\"");
  EXPECT_EQ(apply(11, settings_event(older)), "ok");  // a newer number replaces it
  EXPECT_EQ(query("SELECT server_seq FROM velka_settings;"), "11\n");
  ASSERT_EQ(sqlite_cli(db_path_, "UPDATE velka_settings SET server_seq=50;"), "");
  // Number 12 is below the stored 50, so the value stays "opus". The event is still dealt with, so
  // the cursor moves to 12.
  EXPECT_EQ(apply(12, settings_event(payload)), "ok");
  EXPECT_EQ(query("SELECT json_extract(value,'$.theme'),server_seq FROM velka_settings;"
                  "SELECT value FROM sync_state WHERE key='cursor';"),
            "opus|50\n12\n");

  // A local save stores number 0, so the next download wins, a broken value too.
  ASSERT_EQ(sqlite_cli(db_path_, "UPDATE velka_settings SET value='{kaputt',server_seq=0;"), "");
  EXPECT_EQ(call("velka_sync_settings_get").substr(0, 6), "error:");
  // Any server number is above 0, so 13 wins. The broken text does not get in the way: the
  // decision rests on the numbers, not on reading the old value.
  EXPECT_EQ(apply(13, settings_event(payload)), "ok");
  auto got = json::parse(call("velka_sync_settings_get"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *json::parse(kSettings));
}

TEST_F(SyncApply, MemoriesFollowTheirVersions) {
  // The blanks around the x are there on purpose: the text is stored as it came, not trimmed.
  std::string upsert = R"({"scope":"project","text":" x ","source":"Gerät B"})";
  // This device's own event changes nothing, whatever its kind and version.
  ASSERT_EQ(
      sqlite_cli(db_path_, std::string("INSERT INTO sync_outbox(event_id,project_id,kind,"
                                       "entity_id,payload,uploaded) VALUES('own-move','") +
                               kProject + "','harness.memory.move','" + kMemory + "','{}',1);"),
      "");
  // The kind "move" and the highest base version would each be refused in an event from another
  // device. The "ok" shows that the own id is recognised in the outbox before either is checked.
  Ev own = memory("move", "{}", "9223372036854775807");
  own.id = "own-move";
  EXPECT_EQ(apply(1, own), "ok");
  EXPECT_EQ(query("SELECT count(*) FROM harness_memories;"), "0\n");

  // A delete of an unknown memory leaves a placeholder that an older upsert cannot revive.
  EXPECT_EQ(apply(2, memory("delete", R"({"scope":"project"})", "4")), "ok");
  EXPECT_EQ(apply(3, memory("upsert", upsert, "2")), "ok");
  EXPECT_EQ(query("SELECT '['||text||']',version,deleted FROM harness_memories;"), "[]|5|1\n");
  // A newer upsert makes it live again, keeping its project and scope.
  EXPECT_EQ(apply(4, memory("upsert", upsert, "5", kOtherProject)), "ok");
  EXPECT_EQ(query("SELECT project_id,scope,'['||text||']',source,version,deleted "
                  "FROM harness_memories;"),
            std::string(kProject) + "|project|[ x ]|Gerät B|6|0\n");
  // Personal memories belong to the personal id, which gets no project row
  // (the other project above got one).
  EXPECT_EQ(apply(5, memory("upsert", R"({"scope":"personal","text":"p","source":"s"})", "-3",
                            PERSONAL_PROJECT_ID, "aaaaaaaa-0000-4000-8000-000000000002")),
            "ok");
  EXPECT_EQ(query("SELECT version FROM harness_memories WHERE scope='personal';"
                  "SELECT count(*) FROM harness_projects;"),
            "-2\n2\n");
}

TEST_F(SyncApply, AnUpsertMeetingAnUnsentEditBecomesAConflict) {
  // The stored memory is at version 3 with two edits still to be sent. The first already carries a
  // conflict version and the second does not; neither has been uploaded.
  ASSERT_EQ(sqlite_cli(db_path_,
                       std::string("INSERT INTO harness_memories(id,project_id,scope,text,source,"
                                   "version) VALUES('") +
                           kMemory + "','" + kProject +
                           "','project','lokal','Nutzer in Velka',3);"
                           "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,"
                           "base_version,payload,conflict_version) VALUES('edit-1','" +
                           kProject + "','harness.memory.upsert','" + kMemory +
                           "',2,'{}',7),('edit-2','" + kProject + "','harness.memory.upsert','" +
                           kMemory + "',3,'{}',NULL);"),
            "");
  // Base 6 makes this remote version 7. The local text must not be overwritten while an edit
  // waits, so the change is kept as a conflict instead. The second upsert becomes version 8.
  EXPECT_EQ(apply(1, memory("upsert", R"({"source":"B","text":"fern 1","scope":"project"})", "6")),
            "ok");
  EXPECT_EQ(apply(2, memory("upsert", R"({"text":"fern 2","scope":"project","source":"B"})", "7")),
            "ok");
  // The newer conflict closes the older one, so one stays open for the memory. Both name edit-1,
  // the older of the two waiting edits. The payload is stored with sorted keys, whatever order it
  // arrived in, and the local memory remains at version 3.
  EXPECT_EQ(
      query("SELECT entity_id,project_id,remote_version,remote_kind,remote_payload,"
            "local_event_id,resolved FROM harness_memory_conflicts ORDER BY id;"
            "SELECT text,version FROM harness_memories;"),
      std::string(kMemory) + "|" + kProject +
          R"(|7|harness.memory.upsert|{"scope":"project","source":"B","text":"fern 1"}|edit-1|1)" +
          "\n" + kMemory + "|" + kProject +
          R"(|8|harness.memory.upsert|{"scope":"project","source":"B","text":"fern 2"}|edit-1|0)" +
          "\nlokal|3\n");
  auto status = json::parse(call("harness_sync_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->find("conflicts"), json::Value(1));
}

// A memory of the project at version 3 with two unsent local edits (the older
// one held back), met by a downloaded change: one open conflict.
class MemoryConflicts : public SyncApply {
 protected:
  // The caller chooses whether the memory is deleted locally, because that decides what keeping
  // the local side sends. The edits are named after the memory, so several memories can be seeded
  // in one test.
  void seed(const std::string& id, int deleted, const Ev& remote) {
    ASSERT_EQ(sqlite_cli(db_path_,
                         "INSERT INTO harness_memories(id,project_id,scope,text,source,version,"
                         "deleted) VALUES('" +
                             id + "','" + kProject + "','project','lokal','Nutzer in Velka',3," +
                             std::to_string(deleted) +
                             ");"
                             "INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,"
                             "base_version,payload,conflict_version) VALUES('" +
                             id + "-a','" + kProject + "','harness.memory.upsert','" + id +
                             "',2,'{}',9),('" + id + "-b','" + kProject +
                             "','harness.memory.upsert','" + id + "',3,'{}',NULL);"),
              "");
    // The conflict comes from applying a real event instead of a direct insert, so its fields are
    // the ones the applier writes. The number is raised first, which makes the first seed event
    // number 1.
    ASSERT_EQ(apply(++seq_, remote), "ok");
  }
  std::string resolve(int64_t id, const std::string& choice) {
    return call("harness_memory_resolve",
                R"({"id":)" + std::to_string(id) + R"(,"choice":")" + choice + "\"}");
  }
  // Covers the tables that a resolution may write: the memories, the outbox and the conflicts.
  std::string state() {
    return query(
        "SELECT * FROM harness_memories ORDER BY id; SELECT * FROM sync_outbox;"
        "SELECT * FROM harness_memory_conflicts;");
  }
  int64_t seq_ = 0;
};

TEST_F(MemoryConflicts, ListedWithBothSidesInIdOrder) {
  EXPECT_EQ(call("harness_memory_conflicts"), "[]");
  // The conflict ids follow the order of seeding, so this is number 1. Its base 4 is listed as
  // remote version 5.
  seed(kMemory, 0, memory("upsert", R"({"scope":"project","text":"fern","source":"B"})", "4"));
  seed("m-2", 1, memory("delete", R"({"scope":"project"})", "6", kProject, "m-2"));
  // A conflict inserted by hand, with a payload that is not JSON and a memory that does not exist.
  // The list has to show it with null texts and the local side as deleted, not fail as a whole.
  ASSERT_EQ(sqlite_cli(db_path_,
                       "INSERT INTO harness_memory_conflicts(entity_id,project_id,"
                       "remote_version,remote_kind,remote_payload,local_event_id) "
                       "VALUES('m-3','" +
                           std::string(PERSONAL_PROJECT_ID) +
                           "',2,'harness.memory.upsert','{kaputt','x');"),
            "");
  auto listed = json::parse(call("harness_memory_conflicts"));
  ASSERT_TRUE(listed);
  // The remote text comes from the stored payload and the local text from the memory row. A delete
  // carries no text, so its remote text is null, while a memory deleted locally still shows the
  // text left in its row.
  EXPECT_EQ(*listed,
            *json::parse(std::string(R"([{"id":1,"memoryId":")") + kMemory + R"(","projectId":")" +
                         kProject +
                         R"(","remoteVersion":5,"remoteDeleted":false,"remoteText":"fern",)"
                         R"("localText":"lokal","localDeleted":false},)"
                         R"({"id":2,"memoryId":"m-2","projectId":")" +
                         kProject +
                         R"(","remoteVersion":7,"remoteDeleted":true,"remoteText":null,)"
                         R"("localText":"lokal","localDeleted":true},)"
                         R"({"id":3,"memoryId":"m-3","projectId":")" +
                         PERSONAL_PROJECT_ID +
                         R"(","remoteVersion":2,"remoteDeleted":false,"remoteText":null,)"
                         R"("localText":null,"localDeleted":true}])"));
}

TEST_F(MemoryConflicts, RefusedResolutionsChangeNothing) {
  // The choice is checked before the conflict is looked up: there is no conflict 1 yet, and still
  // the answer is about the choice. Upper and lower case count.
  EXPECT_EQ(resolve(1, "Local"), "error: Ungültige Konfliktentscheidung.");
  EXPECT_EQ(resolve(1, "local"), "error: Konflikt nicht gefunden.");
  // A "move" is refused when it is applied, but here it meets an unsent edit and is stored as a
  // conflict unread. Its unknown kind therefore comes up only when someone chooses the remote
  // side.
  seed(kMemory, 0, memory("move", R"({"scope":"project","text":"fern"})", "4"));
  // These become conflicts 2, 3 and 4: one with an unreadable payload, one with the highest 64-bit
  // version and one with the lowest. They are inserted directly because the applier is not meant
  // to produce them.
  ASSERT_EQ(sqlite_cli(db_path_,
                       "INSERT INTO harness_memory_conflicts(entity_id,project_id,"
                       "remote_version,remote_kind,remote_payload,local_event_id) "
                       "VALUES('m-3','" +
                           std::string(kProject) +
                           "',2,'harness.memory.upsert','{kaputt','x');"
                           "INSERT INTO harness_memory_conflicts(entity_id,project_id,"
                           "remote_version,remote_kind,remote_payload,local_event_id) "
                           "VALUES('" +
                           kMemory + "','" + kProject +
                           "',9223372036854775807,'harness.memory.upsert',"
                           "'{\"scope\":\"project\"}','x');"
                           "INSERT INTO harness_memory_conflicts(entity_id,project_id,"
                           "remote_version,remote_kind,remote_payload,local_event_id) "
                           "VALUES('" +
                           kMemory + "','" + kProject +
                           "',-9223372036854775808,'harness.memory.delete',"
                           "'{\"scope\":\"project\"}','x');"),
            "");
  std::string before = state();
  // The expected text is taken from the JSON reader, so the test does not depend on its wording.
  std::string json_error = "error: " + json::parse("{kaputt").error();
  struct Case {
    int64_t id;
    std::string choice, answer;
  };
  // The payload must be readable even to keep the local side, as the second case for conflict 2
  // shows. Keeping the local side needs the remote version + 1, which the highest number does not
  // have; the lowest number is refused when the remote side is taken.
  const Case cases[] = {
      {1, "remote", "error: Unbekannte Erinnerung im Sync."},
      {2, "remote", json_error},
      {2, "local", json_error},
      {3, "local", "error: Ungültige Erinnerungsversion."},
      {4, "remote", "error: Ungültige Erinnerungsversion."},
      {1, "REMOTE", "error: Ungültige Konfliktentscheidung."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.id, c.choice), c.answer) << c.id << " " << c.choice;
    // Checked after each case, because later cases use the same conflicts again and need them
    // still open.
    EXPECT_EQ(state(), before) << c.id << " " << c.choice;
  }
}

TEST_F(MemoryConflicts, KeepingTheLocalSideSendsItOnTopOfTheServers) {
  seed(kMemory, 0, memory("upsert", R"({"scope":"project","text":"fern","source":"B"})", "4"));
  // This memory is deleted locally while the server still has a live version, 7 + 1 = 8.
  seed("m-2", 1,
       memory("upsert", R"({"scope":"project","text":"fern","source":"B"})", "7", kProject, "m-2"));
  // An older open conflict of the memory is closed with the resolution.
  ASSERT_EQ(
      apply(++seq_, memory("upsert", R"({"scope":"project","text":"neu","source":"B"})", "4")),
      "ok");
  // The newer upsert had already closed conflict 1. It is opened again by hand, so that resolving
  // number 3 meets an older open conflict of the same memory.
  ASSERT_EQ(sqlite_cli(db_path_, "UPDATE harness_memory_conflicts SET resolved=0;"), "");
  EXPECT_EQ(resolve(3, "local"), "null");
  EXPECT_EQ(resolve(2, "local"), "null");
  // The new version is the remote one + 1: 5 gives 6 and 8 gives 9, and the queued event names the
  // remote version as its base. The local state picks the kind, so the deleted m-2 sends a delete.
  // The four seeded edits count as uploaded and are not sent again; the two new events carry no
  // conflict version that would hold them back.
  EXPECT_EQ(
      query("SELECT id,text,version,deleted FROM harness_memories ORDER BY id;"
            "SELECT entity_id,kind,base_version,payload,conflict_version IS NULL FROM sync_outbox "
            "WHERE uploaded=0 ORDER BY rowid;"
            "SELECT count(*) FROM sync_outbox WHERE uploaded=1;"
            "SELECT count(*) FROM harness_memory_conflicts WHERE resolved=0;"),
      std::string(kMemory) + "|lokal|6|0\nm-2|lokal|9|1\n" + kMemory +
          R"(|harness.memory.upsert|5|{"scope":"project","source":"Nutzer in Velka","text":"lokal"}|1)" +
          "\nm-2|harness.memory.delete|8|{\"scope\":\"project\"}|1\n4\n0\n");
  auto status = json::parse(call("harness_sync_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->find("conflicts"), json::Value(0));
  // A closed conflict is no longer found, so a second decision cannot queue another event.
  EXPECT_EQ(resolve(2, "local"), "error: Konflikt nicht gefunden.");
}

TEST_F(MemoryConflicts, TakingTheServerSideQueuesNothing) {
  seed(kMemory, 0, memory("upsert", R"({"scope":"project","text":"fern","source":"B"})", "4"));
  seed("m-2", 0, memory("delete", R"({"scope":"project"})", "7", kProject, "m-2"));
  EXPECT_EQ(resolve(1, "remote"), "null");
  EXPECT_EQ(resolve(2, "remote"), "null");
  // The memories take the remote version itself, 5 and 8, without adding 1, because the server
  // already has that state. The remote delete only marks m-2 as deleted; its text and source stay
  // in the row. The seeded edits no longer wait to be sent, or they would later undo the choice.
  EXPECT_EQ(query("SELECT id,text,source,version,deleted FROM harness_memories ORDER BY id;"
                  "SELECT count(*) FROM sync_outbox WHERE uploaded=0;"
                  "SELECT count(*) FROM harness_memory_conflicts WHERE resolved=0;"),
            std::string(kMemory) + "|fern|B|5|0\nm-2|lokal|Nutzer in Velka|8|1\n0\n0\n");
}

}  // namespace
}  // namespace velka::harness
