// Shared sync's local side: shared-sync.sqlite (read back with the sqlite3
// tool), payload equality, the MCP template checks, the template documents
// and the publication's lock.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/shared_sync.hpp"
#include "tools/mcp_servers.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_query;

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : json::Value();
}

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "(no failure)" : result.error();
}

class SharedStoreTest : public ::testing::Test {
 protected:
  fs::path db_file() const { return home_.root() / kSharedSyncFile; }
  platform::SqliteConnection open() {
    auto db = open_shared_sync_db(home_.root());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  std::string query(const std::string& sql) { return sqlite_query(db_file(), sql); }

  testing::TempHome home_;
};

TEST_F(SharedStoreTest, FirstOpenCreatesTheThreeTablesAndReopeningChangesNothing) {
  ASSERT_FALSE(fs::exists(db_file()));
  { open(); }
  const std::string schema = query(".schema");
  EXPECT_EQ(schema,
            "CREATE TABLE baseline(kind TEXT,id TEXT,version INTEGER,payload "
            "TEXT,PRIMARY KEY(kind,id));\n"
            "CREATE TABLE conflicts(kind TEXT,id TEXT,version INTEGER,payload "
            "TEXT,PRIMARY KEY(kind,id));\n"
            "CREATE TABLE mcp_templates(id TEXT PRIMARY KEY,payload TEXT);\n");
  {
    auto db = open();
    ASSERT_TRUE(upsert_baseline(db, "mcp", "a", 3, parsed(R"({"x":1})")));
  }
  { open(); }
  EXPECT_EQ(query(".schema"), schema);
  EXPECT_EQ(query("SELECT kind,id,version,payload FROM baseline"), "mcp|a|3|{\"x\":1}\n");
}

TEST_F(SharedStoreTest, RowsAreWrittenAndReadAsTheStoreKeepsThem) {
  auto db = open();
  // A baseline written twice is one row with the second values.
  ASSERT_TRUE(upsert_baseline(db, "artifact", "a", 1, parsed(R"({"b":2,"a":[1,2.5]})")));
  ASSERT_TRUE(upsert_baseline(db, "artifact", "a", 2, parsed(R"({"z":null})")));
  // The largest version keeps its 64 bits.
  ASSERT_TRUE(upsert_baseline(db, "mcp", "big", UINT64_MAX, nullptr));
  EXPECT_EQ(query("SELECT kind,id,version,payload FROM baseline ORDER BY id"),
            "artifact|a|2|{\"z\":null}\nmcp|big|-1|null\n");
  auto big = query_baseline(db, "mcp", "big");
  ASSERT_TRUE(big && *big) << message_of(big);
  EXPECT_EQ((*big)->version, UINT64_MAX);
  EXPECT_EQ((*big)->payload, "null");
  auto missing = query_baseline(db, "mcp", "none");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // Conflicts take the document's version (0 unless a non-negative integer)
  // and payload (null when missing).
  struct Case {
    const char* id;
    const char* document;
    const char* row;
  } cases[] = {
      {"full", R"({"version":9,"payload":{"k":"v"}})", "mcp|full|9|{\"k\":\"v\"}"},
      {"no-version", R"({"payload":[1]})", "mcp|no-version|0|[1]"},
      {"negative", R"({"version":-4,"payload":1})", "mcp|negative|0|1"},
      {"float", R"({"version":2.0,"payload":1})", "mcp|float|0|1"},
      {"no-payload", R"({"version":5})", "mcp|no-payload|5|null"},
  };
  std::string want;
  for (const Case& c : cases) {
    ASSERT_TRUE(upsert_conflict(db, "mcp", c.id, parsed(c.document)));
    want += std::string(c.row) + "\n";
  }
  EXPECT_EQ(query("SELECT kind,id,version,payload FROM conflicts ORDER BY rowid"), want);
  auto full = query_shared_conflict(db, "mcp", "full");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, 9u);
  EXPECT_EQ(full->payload, R"({"k":"v"})");
  EXPECT_EQ(shared_conflict_exists(db, "mcp", "full"), true);

  // A missing conflict: the lookup fails, the test for it says no.
  EXPECT_EQ(message_of(query_shared_conflict(db, "mcp", "gone")), "Query returned no rows");
  EXPECT_EQ(shared_conflict_exists(db, "mcp", "gone"), false);
  ASSERT_TRUE(delete_shared_conflict(db, "mcp", "full"));
  EXPECT_EQ(shared_conflict_exists(db, "mcp", "full"), false);
  EXPECT_EQ(shared_conflict_exists(db, "artifact", "no-version"), false);
}

TEST_F(SharedStoreTest, StatusEntriesParseWhatParsesAndShowNullOtherwise) {
  { open(); }
  ASSERT_EQ(testing::sqlite_cli(db_file(),
                                "INSERT INTO conflicts VALUES('artifact','x-abcdef',4,'{');"
                                "INSERT INTO conflicts VALUES('mcp','m',7,'{\"a\":1}');"
                                "INSERT INTO mcp_templates VALUES('t1','{\"name\":\"n\"}');"
                                "INSERT INTO mcp_templates VALUES('t2','not json');"),
            "");
  auto db = open();
  auto conflicts = shared_conflict_entries(db);
  ASSERT_TRUE(conflicts) << conflicts.error();
  EXPECT_EQ(json::to_text(json::Value(*conflicts)),
            R"([{"id":"x-abcdef","kind":"artifact","remote":null,"version":4},)"
            R"({"id":"m","kind":"mcp","remote":{"a":1},"version":7}])");
  auto templates = shared_template_entries(db);
  ASSERT_TRUE(templates) << templates.error();
  EXPECT_EQ(json::to_text(json::Value(*templates)),
            R"([{"config":{"name":"n"},"id":"t1"},{"config":null,"id":"t2"}])");
  auto ids = shared_template_ids(db);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(SharedStoreTest, AFolderThatCannotHoldTheFileGivesTheDatabaseText) {
  auto db = open_shared_sync_db(home_.root() / "missing" / "folder");
  EXPECT_EQ(message_of(db), "unable to open database file");
}

// ---------------------------------------------------------------------------
// Payload equality

TEST(PayloadEquality, ComparesJsonValuesNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {R"("a")", R"("A")", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2]", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"null", "false", false},
      {"-3", "-3", true},
      {"18446744073709551615", "18446744073709551615", true},
      // The reader keeps -0 as a float.
      {"0", "-0", false},
      {"0.0", "-0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payloads_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // One held signed and one unsigned.
  EXPECT_TRUE(payloads_equal(json::Value(int64_t{1}), json::Value(uint64_t{1})));
  EXPECT_TRUE(payloads_equal(json::Value(int64_t{7}), parsed("7")));
  EXPECT_FALSE(payloads_equal(json::Value(int64_t{1}), json::Value(1.0)));
  // Documents that may be absent.
  EXPECT_TRUE(documents_equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(documents_equal(json::Value(nullptr), std::nullopt));
  EXPECT_FALSE(documents_equal(std::nullopt, json::Value(nullptr)));
}

// ---------------------------------------------------------------------------
// Templates

SharedSyncPeers template_peers() {
  SharedSyncPeers peers;
  peers.validate_mcp_server = tools::validate_mcp_server;
  return peers;
}

TEST(McpTemplate, RefusesWhatCannotBeSharedWithThePartsMessages) {
  const std::string no_credentials_in_address =
      "Geteilte MCP-Adressen dürfen keine Parameter oder Fragmente mit Zugangsdaten enthalten.";
  const std::string no_credentials_in_args =
      "Zugangsdaten in MCP-Argumenten dürfen nicht geteilt werden.";
  struct Case {
    const char* value;
    std::string message;
  } cases[] = {
      {R"({"name":"f","transport":"stdio","command":"npx","args":["-y","srv"],"url":""})", ""},
      {R"({"name":"h","transport":"http","url":"https://h.test/mcp"})", ""},
      {R"([1])", "Ungültige MCP-Vorlage."},
      {R"("x")", "Ungültige MCP-Vorlage."},
      {R"({"name":"f","transport":"stdio","command":"c","description":"d"})",
       "Ungültige MCP-Vorlage."},
      // Keys are tested before the address.
      {R"({"url":"https://h/?a=1","id":"x"})", "Ungültige MCP-Vorlage."},
      {R"({"name":"h","transport":"http","url":"nope"})", "Ungültige MCP-Adresse."},
      {R"({"name":"h","transport":"http","url":"https://h.test/mcp?"})", no_credentials_in_address},
      {R"({"name":"h","transport":"http","url":"https://h.test/mcp#"})", no_credentials_in_address},
      {R"({"name":"h","transport":"http","url":"https://h.test/mcp?a=1"})",
       no_credentials_in_address},
      {R"({"name":"f","transport":"stdio","command":"c","args":["--TOKEN=x"]})",
       no_credentials_in_args},
      {R"({"name":"f","transport":"stdio","command":"c","args":["Authorization: y"]})",
       no_credentials_in_args},
      {R"({"name":"f","transport":"stdio","command":"c","args":["Bearer z"]})",
       no_credentials_in_args},
      {R"({"name":"f","transport":"stdio","command":"c","args":["task-runner"]})",
       no_credentials_in_args},
      {R"({"name":"f","transport":"stdio","command":"c","args":["--disk-cache"]})",
       no_credentials_in_args},
      {R"({"name":"f","transport":"stdio","command":"c","args":["use bearer"]})", ""},
      // An argument that is no text is left to the record reader.
      {R"({"name":"f","transport":"stdio","command":"c","args":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"transport":"stdio","command":"c"})", "missing field `name`"},
      {R"({"name":"s","transport":"sse","url":"https://h.test/mcp"})",
       "MCP-Transport muss stdio oder http sein."},
      {R"({"name":"h","transport":"http","url":"https://u:p@h/mcp"})",
       "MCP-Anmeldedaten gehören nicht in die Adresse."},
  };
  const SharedSyncPeers peers = template_peers();
  for (const Case& c : cases) {
    auto checked = shared_mcp_template(parsed(c.value), peers.validate_mcp_server);
    const std::string got = checked ? "" : checked.error();
    if (c.message.starts_with("invalid type") || c.message.starts_with("missing field")) {
      EXPECT_TRUE(got.starts_with(c.message)) << c.value << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.value;
    }
  }
}

class TemplateDocumentTest : public SharedStoreTest {
 protected:
  Result<bool> apply(const std::string& id, const std::string& remote,
                     const std::optional<json::Value>& expected) {
    return apply_shared_document(template_peers(), home_.root(), "mcp", id, parsed(remote),
                                 expected);
  }
  std::string rows() { return query("SELECT id,payload FROM mcp_templates ORDER BY id"); }
};

TEST_F(TemplateDocumentTest, ApplyWritesOnlyOverTheExpectedLocalTemplate) {
  const std::string a = R"({"name":"a","transport":"stdio","command":"x","args":[]})";
  const std::string b = R"({"args":["1"],"command":"y","name":"b","transport":"stdio"})";
  // The MCP registry beside the database is never touched.
  const std::string registry = R"([{"id":"s","name":"a","transport":"stdio"}])";
  testing::put(home_.root() / "mcp-servers.json", registry);
  // Nothing expected, no row: written.
  ASSERT_EQ(apply("t", a, std::nullopt), true);
  EXPECT_EQ(rows(), "t|{\"args\":[],\"command\":\"x\",\"name\":\"a\",\"transport\":\"stdio\"}\n");
  auto local = local_shared_document(template_peers(), home_.root(), "mcp", "t");
  ASSERT_TRUE(local && *local) << message_of(local);
  EXPECT_TRUE(payloads_equal(**local, parsed(a)));

  const std::string before = rows();
  // Expected unlike the row, expected while no row exists, or nothing
  // expected while a row exists: false, the table as it was.
  EXPECT_EQ(apply("t", b, parsed(b)), false);
  EXPECT_EQ(apply("t", b, std::nullopt), false);
  EXPECT_EQ(apply("u", b, parsed(a)), false);
  EXPECT_EQ(rows(), before);
  // The expected template in another key order is the same template.
  ASSERT_EQ(apply("t", b, parsed(R"({"transport":"stdio","args":[],"name":"a","command":"x"})")),
            true);
  EXPECT_EQ(rows(), "t|" + b + "\n");

  // A refused remote template writes nothing, whatever is expected.
  for (const char* remote :
       {R"({"name":"a","transport":"stdio","command":"x","icon":""})", R"(["name"])"}) {
    EXPECT_EQ(message_of(apply("t", remote, parsed(b))), "Ungültige MCP-Vorlage.");
  }
  EXPECT_EQ(rows(), "t|" + b + "\n");
  EXPECT_FALSE(*local_shared_document(template_peers(), home_.root(), "mcp", "none"));
  EXPECT_EQ(testing::slurp(home_.root() / "mcp-servers.json"), registry);
}

TEST_F(TemplateDocumentTest, AStoredTextThatIsNoJsonFailsTheLocalDocument) {
  { open(); }
  ASSERT_EQ(testing::sqlite_cli(db_file(), "INSERT INTO mcp_templates VALUES('t','{');"), "");
  auto local = local_shared_document(template_peers(), home_.root(), "mcp", "t");
  EXPECT_TRUE(message_of(local).starts_with("EOF while parsing")) << message_of(local);
  EXPECT_EQ(rows(), "t|{\n");
}

// ---------------------------------------------------------------------------
// Publishing

records::McpServer stdio_server(const std::string& id) {
  records::McpServer server;
  server.id = id;
  server.name = "files";
  server.transport = "stdio";
  server.command = "npx";
  server.args = {"-y", "srv"};
  server.projects = {"/p"};
  server.agents = {"codex"};
  server.description = "not shared";
  return server;
}

// Whether the thread waits in the kernel on a futex (a mutex held elsewhere).
bool waits_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

TEST_F(SharedStoreTest, APublicationWaitsForTheSharedSyncLock) {
  SharedSyncPeers peers = template_peers();
  peers.mcp_servers = [] {
    return Result<std::vector<records::McpServer>>(std::vector{stdio_server("s1")});
  };
  peers.data_dir = [this] { return Result<fs::path>(home_.root()); };

  std::optional<PoisonMutex<std::monostate>::Guard> held;
  {
    auto lock = SHARED_SYNC_LOCK.lock();
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  std::atomic<pid_t> tid{0};
  std::optional<Result<void>> published;
  std::thread publisher([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    published = shared_mcp_publish(peers, "s1");
  });
  ASSERT_TRUE(testing::eventually([&] { return tid != 0 && waits_on_futex(tid); }));
  EXPECT_FALSE(fs::exists(db_file()));
  held.reset();
  publisher.join();
  ASSERT_TRUE(published && *published) << (published ? published->error() : "no result");
  EXPECT_EQ(query("SELECT id,payload FROM mcp_templates"),
            "s1|{\"args\":[\"-y\",\"srv\"],\"command\":\"npx\",\"name\":\"files\","
            "\"transport\":\"stdio\",\"url\":\"\"}\n");
}

TEST_F(SharedStoreTest, APoisonedSharedSyncLockRefusesThePublication) {
  SharedSyncPeers peers = template_peers();
  peers.mcp_servers = [] {
    return Result<std::vector<records::McpServer>>(std::vector{stdio_server("s1")});
  };
  peers.data_dir = [this] { return Result<fs::path>(home_.root()); };
  try {
    auto lock = SHARED_SYNC_LOCK.lock();
    throw std::runtime_error("a failing holder");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(message_of(shared_mcp_publish(peers, "s1")),
            "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(db_file()));
  // The rest of this process's tests find the lock as it was.
  {
    auto guard = SHARED_SYNC_LOCK.lock_ignoring_poison();
    SHARED_SYNC_LOCK.clear_poison();
  }
  EXPECT_TRUE(shared_mcp_publish(peers, "s1"));
}

}  // namespace
}  // namespace velka::sync
