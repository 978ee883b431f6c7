// Harness project ids: a folder gets one row the first time it is used, named
// after its last component, and keeps its id; folder texts are compared
// exactly. The chat and message writers store their row and its sync event
// together or not at all.
#include "harness/harness_projects.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "support/recording_app.hpp"

namespace velka::harness {
namespace {

// A failed lookup comes back as text starting with "error: ", so the comparison in the test fails
// and shows the reason.
std::string display_name_of(platform::SqliteConnection& db, const std::string& id) {
  auto name = db.query_row("SELECT display_name FROM harness_projects WHERE project_id=?1", {id},
                           [](const platform::SqliteStatement& row) { return row.column_text(0); });
  return name ? *name : "error: " + name.error();
}

TEST(HarnessProjectId, FirstUseCreatesTheRowAndLaterUsesKeepIt) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  const std::string long_name(200, 'x');
  struct Case {
    std::string folder, display_name;
  };
  // A trailing slash does not change the name, the root folder has no last component and gets
  // "Projekt", and a component of 200 letters is cut to 128. Several folders share the name Shop,
  // so names need not be unique.
  const Case cases[] = {
      {"/home/anna/Projekte/Shop", "Shop"},
      {"/home/anna/Projekte/Shop/", "Shop"},  // another text: another project
      {"/home/anna/PROJEKTE/Shop", "Shop"},
      {"/", "Projekt"},
      {"/srv/" + long_name, std::string(128, 'x')},
      {"/srv/Ärger mit Ümlauten", "Ärger mit Ümlauten"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto id = ensure_project_id(*db, c.folder);
    ASSERT_TRUE(id) << c.folder << ": " << id.error();
    EXPECT_TRUE(is_uuid_text(*id)) << *id;
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    EXPECT_EQ(display_name_of(*db, *id), c.display_name) << c.folder;
    // Each id is compared with all earlier ones, so folders that differ only in case or in a
    // trailing slash must have separate projects.
    for (const auto& earlier : ids) EXPECT_NE(*id, earlier) << c.folder;
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The second round must return the ids of the first in the same order. An error becomes an
    // empty string, which matches none of them.
    EXPECT_EQ(ensure_project_id(*db, cases[i].folder).value_or(""), ids[i]) << cases[i].folder;
  }
  auto rows = db->query_row("SELECT count(*) FROM harness_projects", {},
                            [](const platform::SqliteStatement& row) { return row.column_i64(0); });
  // As many rows as cases: the second round added none. A failed count gives -1 and cannot pass.
  EXPECT_EQ(rows.value_or(-1), static_cast<int64_t>(std::size(cases)));
}

TEST(HarnessProjectId, ThroughTheServiceLockFromManyThreads) {
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  auto service = *open_harness_db(":memory:");
  // The calls below receive only the app, so the service has to be handed to it before the threads
  // start.
  app->manage(service);
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The rest is captured by reference and outlives them, as they are joined below.
    threads.emplace_back(
        [&, i] { ids[i] = harness_project_id(*app, "/w/Gleich").value_or("error"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Eight equal "error" strings would pass the comparison above, so one entry must also be a real
  // id.
  EXPECT_TRUE(is_uuid_text(ids[0]));

  // A poisoned lock answers its text instead of an id.
  try {
    // The exception leaves the block while the guard is still held, and that poisons the lock. The
    // empty catch is intended, since only the state left behind matters.
    auto db = service->db->lock_ignoring_poison();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // The folder already has its row, so the answer comes from the lock and not from the lookup.
  EXPECT_EQ(harness_project_id(*app, "/w/Gleich").error(), kPoisonedLockText);
}

// The first column of each row as text (NULL as "NULL"), one line per row.
std::string lines_of(platform::SqliteConnection& db, const std::string& sql) {
  // The query is wrapped as a table with the single column x, so it must select exactly one column
  // and must not end in a semicolon. The cast lets numbers and texts be read the same way.
  auto rows =
      db.prepare("WITH t(x) AS (" + sql + ") SELECT coalesce(CAST(x AS TEXT),'NULL') FROM t");
  // An SQL mistake is returned as text and shows up in the failed comparison. An error while
  // stepping, however, just ends the list early.
  if (!rows) return "error: " + rows.error();
  std::string out;
  while (rows->step().value_or(false)) out += rows->column_text(0).value_or("?") + "\n";
  return out;
}

TEST(HarnessChats, NewChatStoresItsRowAndEventTogether) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  // A row for the folder that came from another device with another name.
  ASSERT_TRUE(db->execute("INSERT INTO harness_projects VALUES('p-fern','/p/demo','Fern')"));
  ASSERT_TRUE(create_harness_chat(*db, "chat-1", "/p/demo", "orx", "m", "T", 5));
  // The chat joins the existing project because the folder text matches, and the given time 5
  // fills both time columns.
  EXPECT_EQ(lines_of(*db,
                     "SELECT project_id||'|'||cwd||'|'||provider||'|'||model||'|'||title||'|'||"
                     "created_at||'|'||updated_at FROM harness_chats"),
            "p-fern|/p/demo|orx|m|T|5|5\n");
  // The payload names the project after the folder, demo, although the stored name is Fern. The
  // base version is NULL and needs the coalesce, as joining with NULL would turn the whole line
  // into NULL.
  EXPECT_EQ(lines_of(*db,
                     "SELECT kind||'|'||project_id||'|'||entity_id||'|'||"
                     "coalesce(base_version,'NULL')||'|'||payload FROM sync_outbox"),
            "harness.chat|p-fern|chat-1|NULL|"
            R"({"createdAt":5,"model":"m","projectName":"demo","provider":"orx","title":"T",)"
            R"("updatedAt":5})"
            "\n");

  // The same id in a new folder fails on the key and leaves no project behind.
  EXPECT_EQ(create_harness_chat(*db, "chat-1", "/p/neu", "orx", "m", "T", 6).error(),
            "UNIQUE constraint failed: harness_chats.id");
  // One chat, one event and one project, all from before the failed call. A row for /p/neu would
  // raise the last number.
  EXPECT_EQ(lines_of(*db,
                     "SELECT count(*) FROM harness_chats UNION ALL "
                     "SELECT count(*) FROM sync_outbox UNION ALL "
                     "SELECT count(*) FROM harness_projects"),
            "1\n1\n1\n");
  EXPECT_TRUE(db->autocommit());

  // A new folder gets its project inside the same transaction.
  ASSERT_TRUE(create_harness_chat(*db, "chat-2", "/p/Demo", "orx", "m", "U", 7));
  // /p/Demo differs from /p/demo only in case and still gets a project of its own.
  EXPECT_EQ(lines_of(*db, "SELECT display_name FROM harness_projects ORDER BY rowid"),
            "Fern\nDemo\n");
}

TEST(HarnessChats, MessagesMoveTheChatTimeAndQueueTheirEvent) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(create_harness_chat(*db, "c", "/p/demo", "orx", "m", "T", 100));
  // Three lines: stored messages, queued events, and the chat's last change.
  std::string counts =
      "SELECT count(*) FROM harness_messages UNION ALL SELECT count(*) FROM "
      "sync_outbox UNION ALL SELECT updated_at FROM harness_chats";
  // An unknown chat fails when it is looked up, a role other than user or assistant on the table's
  // own check.
  EXPECT_EQ(append_harness_message(*db, "unbekannt", "user", "x", 1).error(),
            "Query returned no rows");
  EXPECT_EQ(append_harness_message(*db, "c", "system", "x", 1).error(),
            "CHECK constraint failed: role IN ('user','assistant')");
  // The one event is from creating the chat. The refused calls passed time 1, and the chat still
  // shows 100.
  EXPECT_EQ(lines_of(*db, counts), "0\n1\n100\n");

  // An earlier time lowers the chat's last change.
  ASSERT_TRUE(append_harness_message(*db, "c", "assistant", "Hallo \"du\"", 40));
  EXPECT_EQ(lines_of(*db, counts), "1\n2\n40\n");
  // The message's generated sync id is read first because the event must carry it as its entity
  // id.
  auto sync_id = db->query_row("SELECT sync_id FROM harness_messages", {},
                               [](const platform::SqliteStatement& r) { return r.column_text(0); });
  ASSERT_TRUE(sync_id);
  EXPECT_TRUE(std::regex_match(
      *sync_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The last field is 1 when the event has the same project as the chat. It stands directly after
  // the payload, which is why the expected raw string ends in "}|1".
  EXPECT_EQ(lines_of(*db,
                     "SELECT kind||'|'||entity_id||'|'||coalesce(base_version,'NULL')||'|'||"
                     "payload||'|'||(project_id=(SELECT project_id FROM harness_chats)) "
                     "FROM sync_outbox WHERE kind='harness.message'"),
            "harness.message|" + *sync_id + "|NULL|" +
                R"({"chatId":"c","createdAt":40,"role":"assistant","text":"Hallo \"du\""}|1)" +
                "\n");
}

TEST(HarnessProjectName, PayloadsGetTheStoredNameExceptPersonalOnes) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  std::string long_name;
  // 130 letters of two bytes each, 260 bytes in all, so that cutting by characters and cutting by
  // bytes give different results.
  for (int i = 0; i < 130; ++i) long_name += "ß";
  ASSERT_TRUE(db->execute("INSERT INTO harness_projects VALUES('p',NULL,?1)", {long_name}));
  json::Value payload = json::Value::object({{"projectName", "alt"}, {"scope", "project"}});
  auto named = project_display_name(*db, "p", payload);
  ASSERT_TRUE(named) << named.error();
  // 256 bytes are 128 of these letters, so the limit is 128 characters. The stored name also
  // replaces the "alt" that the payload came with.
  EXPECT_EQ(named->find("projectName")->as_string(), long_name.substr(0, 256));
  EXPECT_EQ(project_display_name(*db, "fehlt", payload).error(), "Query returned no rows");
  // The personal id is never looked up, not even on a closed table.
  ASSERT_TRUE(db->execute_batch("DROP TABLE harness_projects"));
  // The payload comes back unchanged, including its projectName "alt".
  EXPECT_EQ(project_display_name(*db, PERSONAL_PROJECT_ID, payload).value(), payload);
}

TEST(HarnessProjectId, StoredIdOfAFolderCreatesNothing) {
  auto service = *open_harness_db(":memory:");
  auto db = service->db->lock_ignoring_poison();
  std::string id = *ensure_project_id(*db, "/p/demo");
  EXPECT_EQ(project_id_for_cwd(*db, std::string("/p/demo")).value(), id);
  // A folder without a row is a successful answer holding no id, not an error, and so is a missing
  // folder in the next check.
  EXPECT_EQ(project_id_for_cwd(*db, std::string("/p/other")).value(), std::nullopt);
  EXPECT_EQ(project_id_for_cwd(*db, std::nullopt).value(), std::nullopt);
  // The only row is still the one made by ensure_project_id above, so the lookups did not add
  // /p/other.
  EXPECT_EQ(lines_of(*db, "SELECT count(*) FROM harness_projects"), "1\n");
}

}  // namespace
}  // namespace velka::harness
