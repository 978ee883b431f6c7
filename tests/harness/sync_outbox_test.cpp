// The sync outbox (queueing, batches, settling with the knowledge version
// bookkeeping), the download cursor and the sync status command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteStatement;

// Every call opens its own database, since SQLite keeps a :memory: database private to its
// connection. Tests, and the passes of a loop that calls this, can therefore reuse ids such as
// "e1" and "k" without meeting earlier rows.
std::shared_ptr<HarnessService> open_memory() {
  auto service = open_harness_db(":memory:");
  EXPECT_TRUE(service) << service.error();
  return *service;
}

// Builds an event with defaults for what a test doesn't care about. The payload has to be valid
// JSON, because the parse result is dereferenced unchecked; text that must stay malformed has to
// go into the table by SQL instead.
records::SyncEvent event(std::string id, std::string kind = "harness.message",
                         std::string entity = "e", std::optional<int64_t> base = std::nullopt,
                         std::string payload = R"({"n":1})") {
  records::SyncEvent e;
  e.schema_version = 1;
  e.event_id = std::move(id);
  e.project_id = "p";
  e.kind = std::move(kind);
  e.entity_id = std::move(entity);
  e.base_version = base;
  e.payload = *json::parse(payload);
  return e;
}

// The first column of a one-row query, as text.
std::string text_of(SqliteConnection& db, const std::string& sql) {
  // The parentheses turn the query into a scalar subquery, so the outer SELECT yields exactly one
  // row: an inner query without rows reads as "NULL", and further rows are ignored. The cast lets
  // integer columns come back as text too, so uploaded=0 compares as "0". A failed query returns
  // its message, which then shows up in the failed comparison.
  auto r = db.query_row("SELECT CAST((" + sql + ") AS TEXT)", {},
                        [](const SqliteStatement& row) -> Result<std::string> {
                          auto text = VELKA_TRY(row.column_optional_text(0));
                          return text ? *text : "NULL";
                        });
  return r ? *r : "error: " + r.error();
}

std::vector<std::string> ids_of(const std::vector<records::SyncEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.event_id);
  return ids;
}

// Pads to three digits, so 7 with the prefix "pending-" gives "pending-007" and the names sort as
// text in the same order as their numbers up to 999.
std::string numbered(const char* prefix, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%03d", prefix, i);
  return buffer;
}

TEST(SyncOutbox, EventsAreStoredAsCompactSortedJsonAndReadBack) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(read_outbox_batch(*db).value().empty());
  // The input has spaces, unsorted keys on two levels, a non-ASCII letter and escapes, so storing
  // the text unchanged would fail the comparison below. The negative base version shows that the
  // sign survives the round trip.
  auto e = event("e1", "velka.knowledge.upsert", "k1", -4,
                 R"({ "z": "ü\n\"", "a": [true, null, 1.5], "m": {"y": 1, "b": -2} })");
  e.project_id = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(enqueue_outbox_event(*db, e));
  // Keys are sorted in the nested object as well, while the array keeps its order. The ü stays a
  // plain UTF-8 letter, and only the newline and the quote remain escaped.
  EXPECT_EQ(text_of(*db, "SELECT payload FROM sync_outbox"),
            R"({"a":[true,null,1.5],"m":{"b":-2,"y":1},"z":"ü\n\""})");
  // Joining with NULL gives NULL in SQL, so without coalesce the unset conflict version would hide
  // the uploaded flag as well.
  EXPECT_EQ(text_of(*db,
                    "SELECT uploaded || '/' || coalesce(conflict_version,'none') FROM "
                    "sync_outbox"),
            "0/none");

  auto batch = read_outbox_batch(*db);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 1u);
  const auto& back = (*batch)[0];
  EXPECT_EQ(back.schema_version, 1);
  EXPECT_EQ(back.event_id, "e1");
  EXPECT_EQ(back.project_id, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(back.kind, "velka.knowledge.upsert");
  EXPECT_EQ(back.entity_id, "k1");
  EXPECT_EQ(back.base_version, std::optional<int64_t>(-4));
  EXPECT_EQ(back.payload, e.payload);

  // Only the id matches the stored event, and that is enough: the second insert is refused with
  // SQLite's own message rather than replacing or skipping the row.
  auto again = enqueue_outbox_event(*db, event("e1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: sync_outbox.event_id");
}

// 150 pending events among settled ones and ones in conflict: the first batch
// is the 100 oldest pending, the next the other 50, then nothing.
TEST(SyncOutbox, BatchesAreTheOldestHundredPendingEvents) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  std::vector<std::string> pending;
  for (int i = 0; i < 150; ++i) {
    pending.push_back(numbered("pending-", i));
    ASSERT_TRUE(enqueue_outbox_event(*db, event(pending.back())));
    // Holds for i = 0, 40, 80 and 120, which adds four events in conflict and four settled ones.
    // Three of each lie among the first hundred pending events and one among the other fifty, so
    // both batches have rows to skip.
    if (i % 40 == 0) {
      ASSERT_TRUE(enqueue_outbox_event(*db, event(numbered("conflict-", i))));
      // Sets only the conflict version and leaves uploaded at 0, so these rows have to be kept out
      // of a batch by their conflict alone.
      ASSERT_TRUE(db->execute("UPDATE sync_outbox SET conflict_version=3 WHERE event_id=?1",
                              {numbered("conflict-", i)}));
      ASSERT_TRUE(enqueue_outbox_event(*db, event(numbered("settled-", i))));
      ASSERT_TRUE(mark_event_uploaded(*db, numbered("settled-", i)));
    }
  }
  auto first = read_outbox_batch(*db);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids_of(*first), std::vector<std::string>(pending.begin(), pending.begin() + 100));
  // Marking is what moves the queue on: uploaded events drop out of the next read, which then
  // starts at pending-100.
  for (const auto& e : *first) ASSERT_TRUE(mark_event_uploaded(*db, e.event_id));

  auto second = read_outbox_batch(*db);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ids_of(*second), std::vector<std::string>(pending.begin() + 100, pending.end()));
  for (const auto& e : *second) ASSERT_TRUE(mark_event_uploaded(*db, e.event_id));
  EXPECT_TRUE(read_outbox_batch(*db).value().empty());
  // The four rows left are the conflicts 000, 040, 080 and 120. They still count as not uploaded
  // although no batch offers them.
  EXPECT_EQ(text_of(*db, "SELECT count(*) FROM sync_outbox WHERE uploaded=0"), "4");
}

TEST(SyncOutbox, APayloadThatIsNotJsonFailsTheWholeRead) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  // A readable event comes first, yet the read below returns an error and not a batch holding just
  // this one.
  ASSERT_TRUE(enqueue_outbox_event(*db, event("good")));
  ASSERT_TRUE(
      db->execute("INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,payload) "
                  "VALUES('bad','p','harness.chat','c','{not json')"));
  auto batch = read_outbox_batch(*db);
  ASSERT_FALSE(batch);
  // Column 2 is the n right after the opening brace, where the parser expects a quoted key.
  EXPECT_EQ(batch.error(),
            "Conversion error from type Text at index: 5, key must be a string at "
            "line 1 column 2");
}

// Accepting a knowledge change with base version 4 gives the entry version 5
// on the server: its row learns it, and later unsent changes build on it.
TEST(SyncOutbox, AcceptedKnowledgeChangeRaisesTheVersions) {
  // The accepted event e1 has base version 4, so the version it reaches is 4 + 1 = 5. Versions
  // only rise: an entry at 2 goes to 5, one already at 9 stays there. The same holds for waiting
  // events, where e2 goes from 3 to 5 and e3 keeps 6. An event without a base (e4), one for
  // another entry (e5) and one already uploaded (e6) stay as they are.
  struct Case {
    const char* kind;
    int64_t server_version_before;
    const char* server_version_after;
    const char* later_bases;  // e2 (3), e3 (6), e4 (none), e5 other entry (1), e6 uploaded (2)
  } cases[] = {
      {"velka.knowledge.upsert", 2, "5", "5,6,none,1,2"},
      {"velka.knowledge.delete", 9, "9", "5,6,none,1,2"},
      // Other kinds only get their mark.
      {"harness.memory.upsert", 2, "2", "3,6,none,1,2"},
  };
  for (const Case& c : cases) {
    // Each case needs a new database, as it inserts the same entry and event ids again.
    auto service = open_memory();
    auto db = service->db->lock_ignoring_poison();
    ASSERT_TRUE(db->execute(
        "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
        "server_version,created_at,updated_at) "
        "VALUES('k','memory','p','personal','b','a',1,?1,1,1)",
        {c.server_version_before}));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e1", c.kind, "k", 4)));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e2", "velka.knowledge.upsert", "k", 3)));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e3", "velka.knowledge.delete", "k", 6)));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e4", "velka.knowledge.upsert", "k")));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e5", "velka.knowledge.upsert", "other", 1)));
    ASSERT_TRUE(enqueue_outbox_event(*db, event("e6", "velka.knowledge.upsert", "k", 2)));
    // Set by SQL and not through mark_event_uploaded, which would settle e6 as an accepted change
    // with base 2 and raise the entry to 3 before e1 is looked at. The third case, which expects
    // the entry to stay at 2, would then fail.
    ASSERT_TRUE(db->execute("UPDATE sync_outbox SET uploaded=1 WHERE event_id='e6'"));

    ASSERT_TRUE(mark_event_uploaded(*db, "e1"));
    EXPECT_EQ(text_of(*db, "SELECT uploaded FROM sync_outbox WHERE event_id='e1'"), "1") << c.kind;
    EXPECT_EQ(text_of(*db, "SELECT server_version FROM velka_knowledge"), c.server_version_after)
        << c.kind;
    // The inner query orders by rowid, which is the order of enqueueing, so the list reads e2 to
    // e6. The settled event e1 is left out.
    EXPECT_EQ(text_of(*db,
                      "SELECT group_concat(coalesce(base_version,'none')) FROM (SELECT "
                      "base_version FROM sync_outbox WHERE event_id<>'e1' ORDER BY rowid)"),
              c.later_bases)
        << c.kind;
    // Autocommit is on only outside a transaction, so this shows that settling left none open on
    // the shared connection.
    EXPECT_TRUE(db->autocommit());
  }
}

TEST(SyncOutbox, SettlingAnUnknownEventChangesNothing) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  ASSERT_TRUE(enqueue_outbox_event(*db, event("e1", "velka.knowledge.upsert", "k", 1)));
  // An id that isn't in the outbox is no error. The call succeeds, and the waiting event keeps
  // both its mark and its base version.
  ASSERT_TRUE(mark_event_uploaded(*db, "nope"));
  EXPECT_EQ(text_of(*db, "SELECT uploaded || ',' || base_version FROM sync_outbox"), "0,1");
  EXPECT_TRUE(db->autocommit());
}

TEST(SyncOutbox, AFailedSettlementIsRolledBackWhole) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  // The trigger refuses updates of knowledge rows but leaves the outbox writable, so settling
  // fails partway. SQLite triggers fire per affected row, which is why the entry k must exist:
  // with no row to update, nothing would be refused.
  ASSERT_TRUE(db->execute_batch(
      "INSERT INTO velka_knowledge(id,kind,project_id,scope,body,source_agent,revision,"
      "created_at,updated_at) VALUES('k','memory','p','personal','b','a',1,1,1);"
      "CREATE TRIGGER refuse BEFORE UPDATE ON velka_knowledge BEGIN "
      "SELECT RAISE(ABORT, 'Wissen gesperrt'); END;"));
  ASSERT_TRUE(enqueue_outbox_event(*db, event("e1", "velka.knowledge.upsert", "k", 4)));
  auto r = mark_event_uploaded(*db, "e1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Wissen gesperrt");
  EXPECT_EQ(text_of(*db, "SELECT uploaded FROM sync_outbox"), "0");
  // RAISE(ABORT) undoes just the failing statement and leaves an open transaction open. Autocommit
  // being on again therefore means that the settlement ended its transaction itself; otherwise
  // later writes would land inside it.
  EXPECT_TRUE(db->autocommit());
  // The connection takes the next write as usual.
  EXPECT_TRUE(enqueue_outbox_event(*db, event("e2")));
}

TEST(SyncOutbox, PendingKnowledgeEventCountsConflictsAsUnsent) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  // With nothing queued the answer is a success holding no id, which callers have to tell apart
  // from a failed query.
  EXPECT_EQ(pending_knowledge_event(*db, "k"), Result<std::optional<std::string>>(std::nullopt));
  // The first two events must be passed over: m1 names the same entity but is not a knowledge
  // kind, and "sent" is already uploaded. That leaves two unsent knowledge events, of which the
  // one enqueued first is the answer.
  ASSERT_TRUE(enqueue_outbox_event(*db, event("m1", "harness.memory.upsert", "k", 1)));
  ASSERT_TRUE(enqueue_outbox_event(*db, event("sent", "velka.knowledge.upsert", "k", 1)));
  ASSERT_TRUE(db->execute("UPDATE sync_outbox SET uploaded=1 WHERE event_id='sent'"));
  ASSERT_TRUE(enqueue_outbox_event(*db, event("conflicted", "velka.knowledge.upsert", "k", 2)));
  ASSERT_TRUE(db->execute("UPDATE sync_outbox SET conflict_version=7 WHERE event_id='conflicted'"));
  ASSERT_TRUE(enqueue_outbox_event(*db, event("later", "velka.knowledge.delete", "k", 2)));
  EXPECT_EQ(pending_knowledge_event(*db, "k"),
            Result<std::optional<std::string>>(std::string("conflicted")));
  // The batch treats conflicts the other way: "conflicted" is held back here although it was just
  // reported as unsent. A later event for the same entry is still offered.
  EXPECT_EQ(ids_of(read_outbox_batch(*db).value()), (std::vector<std::string>{"m1", "later"}));
  EXPECT_EQ(pending_knowledge_event(*db, "other"),
            Result<std::optional<std::string>>(std::nullopt));
}

TEST(SyncCursor, StoredTextReadsAsANumberOrZero) {
  auto service = open_memory();
  auto db = service->db->lock_ignoring_poison();
  // A new database has no cursor row, and that reads as 0 rather than as an error.
  EXPECT_EQ(read_sync_cursor(*db), Result<int64_t>(0));
  // Accepted is one optional sign followed by digits only, within the range of int64_t; leading
  // zeros are fine. Everything else reads as 0, including blanks around the number. A value one
  // past either limit is not clamped to the limit but becomes 0 too.
  struct Row {
    const char* text;
    int64_t cursor;
  } rows[] = {
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1e3", 0},
      {"12.0", 0},
  };
  for (const Row& row : rows) {
    // The key is unique, so each pass overwrites the one cursor row.
    ASSERT_TRUE(
        db->execute("INSERT INTO sync_state(key,value) VALUES('cursor',?1) ON "
                    "CONFLICT(key) DO UPDATE SET value=excluded.value",
                    {row.text}));
    EXPECT_EQ(read_sync_cursor(*db), Result<int64_t>(row.cursor)) << "'" << row.text << "'";
  }
  // A value that is no text is a database failure, not a cursor.
  ASSERT_TRUE(db->execute_batch(
      "DROP TABLE sync_state; CREATE TABLE sync_state(key TEXT PRIMARY KEY, value);"
      "INSERT INTO sync_state VALUES('cursor', 5);"));
  // The table was rebuilt with an untyped value column so that the 5 stays an integer. In a column
  // declared TEXT, SQLite would have turned it into the text '5', and the read would have found a
  // valid cursor.
  auto number = read_sync_cursor(*db);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "Invalid column type Integer at index: 0, name: value");
}

// Runs the command against a temporary home directory and an in-memory database. The app and the
// fixture share one service, so rows written through sql() are the ones the command reads.
class SyncStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the app is made, so that neither the app nor the command looks at the real home
    // directory of whoever runs the tests.
    env_ = std::make_unique<testing::ScopedEnv>(home_.env());
    app_ = testing::make_test_app();
    service_ = open_memory();
    app_->manage(service_);
  }
  // Replaces any earlier file. The stream is a temporary and closes at the end of its statement,
  // so the text is on disk before the command runs. Binary mode keeps line ends as given on every
  // platform.
  void write_config(const std::string& text) {
    fs::create_directories(home_.app_dir());
    std::ofstream(home_.app_dir() / "harness-sync.json", std::ios::binary) << text;
  }
  // The guard lasts only for the first statement, so the lock is free again when a test calls the
  // command. A failed ASSERT here leaves just this helper; the test itself goes on, marked as
  // failed.
  void sql(const std::string& text) {
    auto r = service_->db->lock_ignoring_poison()->execute_batch(text);
    ASSERT_TRUE(r) << r.error();
  }
  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // home it points to goes away.
  testing::TempHome home_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<HarnessService> service_;
};

TEST_F(SyncStatus, UnconfiguredEmptyStore) {
  // No configuration file has been written, and that counts as not configured, not as a failure.
  // Values that were never stored come back as null, except the cursor, which is 0.
  auto reply = testing::call(*app_, "harness_sync_status");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text,
            R"({"configured":false,"conflicts":0,"cursor":0,"lastError":null,"lastSuccess":null,)"
            R"("pending":0,"serverUrl":null,"unmappedProjects":[]})");
}

TEST_F(SyncStatus, CountsConflictsProjectsAndState) {
  write_config("{\n  \"serverUrl\": \"https://sync.example/velka\"\n}");
  // Pending counts a and b; c is in conflict and d is uploaded. The 3 conflicts are one open row
  // of the memory table and two of the learning table, while the resolved row is left out.
  // Projects without a path count as unmapped, so Gamma is missing, and Alpha comes before Beta
  // although it was inserted after it.
  sql("INSERT INTO sync_outbox(event_id,project_id,kind,entity_id,payload,uploaded,"
      "conflict_version) VALUES('a','p','harness.chat','c','{}',0,NULL),"
      "('b','p','harness.chat','c','{}',0,NULL),('c','p','harness.memory.upsert','m','{}',0,4),"
      "('d','p','harness.chat','c','{}',1,NULL);"
      "INSERT INTO harness_memory_conflicts(entity_id,project_id,remote_version,remote_kind,"
      "remote_payload,local_event_id,resolved) VALUES('m','p',1,'k','{}','c',0),"
      "('m','p',1,'k','{}','c',1);"
      "INSERT INTO velka_learning_conflicts(entity_id,project_id,remote_version,remote_kind,"
      "remote_payload,local_event_id,resolved) VALUES('k','p',1,'k','{}','x',0),"
      "('k','p',2,'k','{}','y',0);"
      "INSERT INTO harness_projects VALUES('p2',NULL,'Beta'),('p1',NULL,'Alpha'),"
      "('p3','/x','Gamma');"
      "INSERT INTO sync_state VALUES('cursor','+12'),('last_success','1700000000000'),"
      "('last_error','Server nicht erreichbar');");
  auto reply = testing::call(*app_, "harness_sync_status");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(
      reply.text,
      R"({"configured":true,"conflicts":3,"cursor":12,"lastError":"Server nicht erreichbar",)"
      R"("lastSuccess":1700000000000,"pending":2,"serverUrl":"https://sync.example/velka",)"
      R"("unmappedProjects":[{"name":"Alpha","projectId":"p1"},{"name":"Beta","projectId":"p2"}]})");

  // Both values are now unreadable as numbers, but they fall back differently: the cursor to 0,
  // the time of the last success to null.
  sql("UPDATE sync_state SET value='9223372036854775808' WHERE key='cursor';"
      "UPDATE sync_state SET value='gestern' WHERE key='last_success';");
  reply = testing::call(*app_, "harness_sync_status");
  EXPECT_NE(reply.text.find(R"("cursor":0,)"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find(R"("lastSuccess":null,)"), std::string::npos) << reply.text;
}

TEST_F(SyncStatus, AConfigurationThatDoesNotReadIsTheReply) {
  // Unlike a missing file, one that can't be parsed makes the whole command fail, with the
  // parser's message as the reply.
  write_config("{");
  auto reply = testing::call(*app_, "harness_sync_status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "EOF while parsing an object at line 1 column 1");
  write_config(R"({"server":"x"})");
  reply = testing::call(*app_, "harness_sync_status");
  // Valid JSON without the required field fails as well. Column 14 is the closing brace, where the
  // object ends without it.
  EXPECT_EQ(reply.text, "missing field `serverUrl` at line 1 column 14");
}

TEST_F(SyncStatus, PoisonedLockIsAnsweredAsSuch) {
  try {
    // The guard has to live inside the try block: it is destroyed while the exception unwinds, and
    // that poisons the lock. The fixture's own helpers would still get through with
    // lock_ignoring_poison, whereas the command must report the state.
    auto guard = service_->db->lock_ignoring_poison();
    throw std::runtime_error("a task failed");
  } catch (const std::runtime_error&) {
  }
  auto reply = testing::call(*app_, "harness_sync_status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velka::harness
