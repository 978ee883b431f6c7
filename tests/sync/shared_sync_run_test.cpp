// The shared sync run against the fake sync server, and the commands
// `shared_sync_status` and `shared_sync_resolve` called in-process on an
// application whose HOME is a throwaway folder (the default profile, whose
// data folder is the application data folder).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/shared_sync_peers.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_cli.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/shared_sync.hpp"
#include "tools/mcp_registry.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::kSyncDeviceCode;

// Shared by the cases in which the server's feature list does not contain the expected entry.
constexpr const char* kUpdateServer =
    "Sync-Server aktualisieren: gemeinsame Artifacts und MCP-Vorlagen werden noch nicht "
    "unterstützt.";

// Invalid text marks the test as failed but does not stop it; the caller goes on with a
// default-constructed value.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : json::Value();
}

std::map<std::string, std::optional<std::string>> sync_env(const testing::TempHome& home) {
  auto env = home.env();
  // These get no value, so proxy or certificate settings of the machine running the tests do not
  // steer the requests meant for the fake server.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
    env[name] = std::nullopt;
  }
  return env;
}

// A scripted one-shot reply.
json::Value reply(const std::string& method, const std::string& path, const std::string& body,
                  int status = 200) {
  // The body is passed as a string and not as a JSON value, so a test can choose the exact text
  // that the run has to parse.
  return json::Value::object({{"method", method},
                              {"path", path},
                              {"status", status},
                              {"body", body},
                              {"headers", json::Value::object({})}});
}

// A listing page of mcp documents t000.. with the given version.
std::string page(int from, int count, int version = 0) {
  // The ids are padded to three digits so that their text order matches their number: page(0, 100)
  // ends with t099, which the cursor test relies on.
  json::Array documents;
  for (int n = from; n < from + count; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "t%03d", n);
    documents.push_back(
        json::Value::object({{"kind", "mcp"}, {"id", std::string(id)}, {"version", version}}));
  }
  return json::to_text(json::Value::object({{"documents", std::move(documents)}}));
}

// A template as its payload would be shared.
json::Value template_payload(const std::string& name) {
  return json::Value::object({{"name", name},
                              {"transport", "stdio"},
                              {"command", "npx"},
                              {"args", json::Array{"-y", "srv"}},
                              {"url", ""}});
}

// Whether the thread waits in the kernel on a futex (a mutex held elsewhere).
bool waits_on_futex(pid_t tid) {
  // For a blocked thread this file starts with the number of its system call. For a running one it
  // holds a word, the extraction fails and number becomes 0; if the file cannot be opened it stays
  // -1. Neither equals SYS_futex.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

// Gives each test its own home, fake server and application. Helpers prepare both sides of a sync,
// run() and command() drive it, and query() and document_requests() show what was stored and what
// was sent.
class SharedRun : public ::testing::Test {
 protected:
  SharedRun() : env_(sync_env(home_)), app_(testing::make_test_app()) {
    fs::create_directories(data_dir());
    // The server offers the shared feature from the start, so a test passes the feature check
    // unless it sets something else.
    server_.set(json::Value::object({{"features", json::Array{"velka-shared-v1"}}}));
  }

  fs::path data_dir() const { return home_.app_dir(); }
  fs::path db_file() const { return data_dir() / kSharedSyncFile; }
  // Reads the file through the SQLite command line, so the checks do not depend on the store code
  // under test.
  std::string query(const std::string& sql) { return testing::sqlite_query(db_file(), sql); }

  // "ok" or the run's message.
  std::string run(SharedRunOptions options = {}) {
    // Calls the run directly with the application's peers, so a test can pass options that no
    // command offers, such as before_apply.
    auto result = run_shared_sync(app::shared_sync_peers(*app_), data_dir(), server_.url(),
                                  kSyncDeviceCode, options);
    return result ? "ok" : result.error();
  }

  // The reply of a command as "ok: <json>" or "error: <message>".
  std::string command(const std::string& name, const std::string& args = "{}") {
    // Goes through the command by name, so argument parsing and the error text are covered as
    // well.
    auto reply = testing::call(*app_, name, args);
    return (reply.ok ? "ok: " : "error: ") + reply.text;
  }
  std::string resolve(const std::string& kind, const std::string& id, const std::string& choice) {
    return command(
        "shared_sync_resolve",
        json::to_text(json::Value::object({{"kind", kind}, {"id", id}, {"choice", choice}})));
  }

  void put_template(const std::string& id, const json::Value& payload) {
    // The connection lives only until the helper returns, so it is closed before a run opens the
    // store. A failed ASSERT leaves this helper but not the calling test.
    auto db = open_shared_sync_db(data_dir());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(upsert_shared_template(*db, id, payload));
  }
  void seed(const std::string& kind, const std::string& id, int version,
            const json::Value& payload) {
    // Seeds add up: seeding t3 and then "fresh" makes the server list both. Seeding the same id
    // again with a higher version stands for a change made by another device.
    server_.set(json::Value::object(
        {{"seed", json::Value::object(
                      {{"default",
                        json::Value::object({{"documents", json::Array{json::Value::object(
                                                               {{"kind", kind},
                                                                {"id", id},
                                                                {"version", version},
                                                                {"payload", payload}})}}})}})}}));
  }
  void script(const json::Value& replies) {
    // Scripted replies are used up one by one; after that the server answers from its own
    // documents.
    server_.set(json::Value::object({{"replies", replies}}));
  }

  // "METHOD ?query" of the document requests since the last call, POST
  // bodies as sent.
  std::vector<std::string> document_requests() {
    std::vector<std::string> lines;
    auto requests = server_.requests();
    // Starts where the previous call stopped, so each call reports only newer requests. Call it
    // once to drop the requests of a run that is not being checked.
    for (size_t i = seen_; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // Requests to other paths, such as the health check, are skipped but still count as seen.
      if (r.find("path")->as_string() != "/v1/sync/documents") continue;
      const std::string method = r.find("method")->as_string();
      lines.push_back(
          method + " " +
          (method == "POST" ? r.find("body")->as_string() : "?" + r.find("query")->as_string()));
    }
    seen_ = requests.size();
    return lines;
  }

  // A global (or other scope) html artifact with one version and page data.
  void put_artifact(const std::string& id, const std::string& scope) {
    // Writes the page, its state and its metadata, so a shared artifact yields two documents: the
    // artifact and its state.
    const fs::path folder = data_dir() / ".velka" / "artifacts" / id;
    testing::put(folder / "v1.html", "<p>" + id + "</p>");
    testing::put(folder / "state.json", R"({"data":{"k":1},"revision":1})");
    testing::put(folder / "meta.json", R"({"id":")" + id +
                                           R"(","title":"T","kind":"html","versions":[{"n":1,)" +
                                           R"("created":10,"note":""}],"scope":")" + scope +
                                           R"(","originProject":null})");
  }

  // The order of these members matters. The home must exist before env_ points the process at it,
  // and env_ must be set before app_ is built. Destruction runs the other way, so the application
  // goes first and its folder last.
  testing::TempHome home_;
  testing::ScopedEnv env_;
  testing::SyncServer server_;
  std::unique_ptr<shell::App> app_;
  // Index into the server's request log up to which document_requests() has reported.
  size_t seen_ = 0;
};

TEST_F(SharedRun, AServerWithoutTheFeatureOrARefusingGateEndsTheRunBeforeTheStore) {
  // The first four cases lack the feature: an empty list, other entries, a plain string and an
  // object with the right key. The last one has it but asks for a separate profile, which this
  // server does not announce.
  struct Case {
    json::Value features;
    std::string profile;
    std::string message;
  } cases[] = {
      {json::Array{}, "default", kUpdateServer},
      {json::Array{"velka-shared-v2", 1, nullptr}, "default", kUpdateServer},
      {json::Value("velka-shared-v1"), "default", kUpdateServer},
      {json::Value::object({{"velka-shared-v1", true}}), "default", kUpdateServer},
      {json::Array{"velka-shared-v1"}, "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c",
       "Sync-Server unterstützt getrennte Profile noch nicht. Es wurden keine Profildaten "
       "übertragen."},
  };
  for (const Case& c : cases) {
    server_.set(json::Value::object({{"features", c.features}}));
    SharedRunOptions options;
    options.profile_id = c.profile;
    EXPECT_EQ(run(options), c.message) << json::to_text(c.features);
    // The gate comes before the store is opened, so a refused run leaves no database behind.
    EXPECT_FALSE(fs::exists(db_file()));
  }
  // Foreign elements in the list are skipped, but a nested list is not searched.
  EXPECT_TRUE(has_shared_feature(json::Array{1, "velka-shared-v1"}));
  EXPECT_FALSE(has_shared_feature(json::Array{json::Array{"velka-shared-v1"}}));
  EXPECT_TRUE(document_requests().empty());
}

TEST_F(SharedRun, ListingPagesFollowTheCursorAndRefuseOneThatDoesNotAdvance) {
  // A full page with version 0 asks for nothing of its documents.
  script(json::Array{reply("GET", "/v1/sync/documents", page(0, 100))});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(document_requests(),
            (std::vector<std::string>{"GET ?after=", "GET ?after=mcp%2Ft099"}));

  // The second page ends in t099 again. Following that cursor would request the same page forever,
  // so the run stops with an error after two requests.
  script(json::Array{reply("GET", "/v1/sync/documents", page(0, 100)),
                     reply("GET", "/v1/sync/documents", page(0, 100))});
  EXPECT_EQ(run(), "Ungültiger Sync-Cursor.");
  EXPECT_EQ(document_requests(),
            (std::vector<std::string>{"GET ?after=", "GET ?after=mcp%2Ft099"}));
}

TEST_F(SharedRun, ABadListingEndsTheRunBeforeAnyUpload) {
  // This template has no baseline and would go up in a normal run, so a missing POST shows that
  // the bad listing stopped the run.
  put_template("local", template_payload("local"));
  // Each body breaks one thing: the list is an object, the kind is missing, the id is a number,
  // the kind is unknown, the version is negative, or the version is a fraction.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"documents":{}})", "Ungültige Server-Antwort."},
      {R"({"documents":[{"id":"a","version":1}]})", "Art fehlt."},
      {R"({"documents":[{"kind":"mcp","id":7,"version":1}]})", "ID fehlt."},
      {R"({"documents":[{"kind":"plugin","id":"a","version":1}]})", "Unbekannte Datenart."},
      {R"({"documents":[{"kind":"mcp","id":"a","version":-1}]})", "Version fehlt."},
      {R"({"documents":[{"kind":"mcp","id":"a","version":1.5}]})", "Version fehlt."},
  };
  for (const auto& [body, message] : cases) {
    script(json::Array{reply("GET", "/v1/sync/documents", body)});
    EXPECT_EQ(run(), message) << body;
    // One listing request and nothing after it: the whole run ends, rather than just skipping the
    // bad entry.
    EXPECT_EQ(document_requests(), std::vector<std::string>{"GET ?after="}) << body;
  }
  EXPECT_EQ(query("SELECT count(*) FROM baseline"), "0\n");
}

TEST_F(SharedRun, UploadsGoUpWithTheirBaseVersionAndOnlyWhenThePayloadChanged) {
  put_template("t1", template_payload("eins"));
  // Version 7 is arbitrary on purpose: the baseline must take over the version in the reply and
  // not count up from the base version 0.
  script(json::Array{reply("POST", "/v1/sync/documents", R"({"status":"accepted","version":7})")});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(
      document_requests(),
      (std::vector<std::string>{
          "GET ?after=",
          "POST " + json::to_text(json::Value::object({{"kind", "mcp"},
                                                       {"id", "t1"},
                                                       {"baseVersion", 0},
                                                       {"payload", template_payload("eins")}}))}));
  // The baseline records what both sides now agree on, the uploaded payload under the server's
  // version. Later runs compare the local template with it.
  EXPECT_EQ(query("SELECT kind,id,version,payload FROM baseline"),
            "mcp|t1|7|" + json::to_text(template_payload("eins")) + "\n");

  // A baseline with the keys in another order is the same payload; 1.0 is
  // not 1.
  put_template("t1", parsed(R"({"name":"n","x":1})"));
  testing::sqlite_query(db_file(),
                        R"(UPDATE baseline SET payload='{"x":1,"name":"n"}' WHERE id='t1')");
  // The payloads are compared as values and not as text, so only the listing is requested.
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(document_requests(), std::vector<std::string>{"GET ?after="});
  testing::sqlite_query(db_file(),
                        R"(UPDATE baseline SET payload='{"x":1.0,"name":"n"}' WHERE id='t1')");
  // "unchanged" counts as success just like "accepted": the baseline moves from 7 to 8 and takes
  // the local payload.
  script(json::Array{reply("POST", "/v1/sync/documents", R"({"status":"unchanged","version":8})")});
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(
      document_requests(),
      (std::vector<std::string>{"GET ?after=", R"(POST {"baseVersion":7,"id":"t1","kind":"mcp",)"
                                               R"("payload":{"name":"n","x":1}})"}));
  EXPECT_EQ(query("SELECT version,payload FROM baseline WHERE id='t1'"),
            "8|{\"name\":\"n\",\"x\":1}\n");

  // Neither a status nor a version the run knows.
  put_template("t1", parsed(R"({"name":"n","x":2})"));
  // An unknown status, a missing status, and a valid status with a negative version.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"status":"ok","version":9})", "Ungültige Sync-Antwort."},
      {R"({"version":9})", "Ungültige Sync-Antwort."},
      {R"({"status":"accepted","version":-9})", "Version fehlt."},
  };
  // A failed upload leaves the baseline alone, so the template still differs and each round sends
  // it again.
  for (const auto& [body, message] : bad) {
    script(json::Array{reply("POST", "/v1/sync/documents", body)});
    EXPECT_EQ(run(), message) << body;
  }
  EXPECT_EQ(query("SELECT version FROM baseline WHERE id='t1'"), "8\n");
}

TEST_F(SharedRun, AConflictKeepsTheLocalDocumentUntilResolvedThenGoesUpOnTheConflictsVersion) {
  const json::Value mine = template_payload("meins");
  const json::Value theirs = template_payload("deins");
  // There is no baseline for t2, so nothing tells which side is newer. With two different payloads
  // the run must record a conflict and overwrite neither.
  put_template("t2", mine);
  seed("mcp", "t2", 3, theirs);
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(query("SELECT kind,id,version,payload FROM conflicts"),
            "mcp|t2|3|" + json::to_text(theirs) + "\n");
  EXPECT_EQ(query("SELECT payload FROM mcp_templates WHERE id='t2'"), json::to_text(mine) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM baseline"), "0\n");
  // Drops the first run's requests, so that the next check sees only those of the second run.
  document_requests();

  // The server moves on: the key stays alone while in conflict.
  seed("mcp", "t2", 5, theirs);
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(document_requests(), std::vector<std::string>{"GET ?after="});

  // Choosing the local side turns the conflict's version and payload into the baseline. The local
  // template now differs from it, so the next run uploads it.
  EXPECT_EQ(resolve("mcp", "t2", "local"), "ok: null");
  EXPECT_EQ(query("SELECT count(*) FROM conflicts"), "0\n");
  // Version 3 and not 5: the conflict row was not refreshed while the server moved on.
  EXPECT_EQ(query("SELECT version,payload FROM baseline WHERE id='t2'"),
            "3|" + json::to_text(theirs) + "\n");
  EXPECT_EQ(run(), "ok");
  const auto requests = document_requests();
  // The listing and one upload. The check must stop the test here, because the next line reads the
  // second entry and cuts off the leading "POST ".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parsed(requests[1].substr(5)).find("baseVersion")->get_u64(), 3u);
  // The server was at 5 meanwhile: a conflict again, now with version 5.
  EXPECT_EQ(query("SELECT version FROM conflicts WHERE id='t2'"), "5\n");
}

TEST_F(SharedRun, ArtifactKeysGoFirstThenTheirStatesThenTemplates) {
  // The names are chosen to expose the order: "a-template" sorts before the artifacts but must go
  // last, and zeta is written before alpha but must follow it.
  put_template("a-template", template_payload("v"));
  put_artifact("zeta-abc123", "global");
  put_artifact("alpha-abc123", "global");
  // This one and the next must not go up: one has the scope "once", the other is global but its
  // folder name is not accepted as an artifact id.
  put_artifact("local-abc123", "once");
  put_artifact("not-an-id", "global");
  EXPECT_EQ(run(), "ok");
  std::vector<std::string> keys;
  for (const std::string& line : document_requests()) {
    if (!line.starts_with("POST ")) continue;
    const json::Value body = parsed(line.substr(5));
    keys.push_back(body.find("kind")->as_string() + "/" + body.find("id")->as_string());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact/alpha-abc123", "artifact/zeta-abc123",
                                            "artifact-state/alpha-abc123",
                                            "artifact-state/zeta-abc123", "mcp/a-template"}));
  // The artifact that stays local must not leave a baseline either, as if it had been shared.
  EXPECT_EQ(query("SELECT count(*) FROM baseline WHERE id='local-abc123'"), "0\n");
}

TEST_F(SharedRun, ANewerServerDocumentIsAppliedUnlessTheLocalOneChangesFirst) {
  const json::Value agreed = template_payload("alt");
  const json::Value newer = template_payload("neu");
  put_template("t3", agreed);
  {
    auto db = open_shared_sync_db(data_dir());
    ASSERT_TRUE(db);
    // The baseline equals the local template, so there is no local edit to lose and the server's
    // version 4 may replace version 2.
    ASSERT_TRUE(upsert_baseline(*db, "mcp", "t3", 2, agreed));
  }
  seed("mcp", "t3", 4, newer);
  seed("mcp", "fresh", 1, template_payload("frisch"));
  EXPECT_EQ(run(), "ok");
  // The listing is followed by one request for each newer document. They come in key order, so
  // "fresh" is fetched before t3 although it was seeded later.
  EXPECT_EQ(document_requests(), (std::vector<std::string>{"GET ?after=", "GET ?kind=mcp&id=fresh",
                                                           "GET ?kind=mcp&id=t3"}));
  EXPECT_EQ(query("SELECT id,version,payload FROM baseline ORDER BY id"),
            "fresh|1|" + json::to_text(template_payload("frisch")) + "\nt3|4|" +
                json::to_text(newer) + "\n");
  EXPECT_EQ(query("SELECT payload FROM mcp_templates WHERE id='t3'"), json::to_text(newer) + "\n");

  // An edit right before the apply turns the fetched document into a conflict.
  const json::Value edited = template_payload("hier");
  const json::Value newest = template_payload("neuer");
  seed("mcp", "t3", 6, newest);
  SharedRunOptions options;
  // The hook runs after the document was fetched. By then the template no longer matches the
  // baseline, so applying version 6 would destroy the edit.
  options.before_apply = [&] { put_template("t3", edited); };
  EXPECT_EQ(run(options), "ok");
  EXPECT_EQ(query("SELECT version,payload FROM conflicts WHERE id='t3'"),
            "6|" + json::to_text(newest) + "\n");
  EXPECT_EQ(query("SELECT payload FROM mcp_templates WHERE id='t3'"), json::to_text(edited) + "\n");
  // The baseline stays at 4, the last version both sides agreed on; version 6 is recorded only in
  // the conflict.
  EXPECT_EQ(query("SELECT version FROM baseline WHERE id='t3'"), "4\n");
}

TEST_F(SharedRun, StatusListsConflictsTemplatesAndThePluginFileAsStored) {
  {
    auto db = open_shared_sync_db(data_dir());
    ASSERT_TRUE(db);
    // z is stored first and expected first in the list, although both its kind and its id sort
    // after those of the other row.
    ASSERT_TRUE(upsert_conflict(*db, "mcp", "z", parsed(R"({"version":2,"payload":{"a":1}})")));
    ASSERT_TRUE(upsert_conflict(*db, "artifact", "a", parsed(R"({"version":1})")));
  }
  // A payload that is not valid JSON must not make the whole status fail; it is reported as a null
  // remote.
  testing::sqlite_query(db_file(), "UPDATE conflicts SET payload='{' WHERE id='a'");
  put_template("t", template_payload("t"));
  const std::string lists = R"({"conflicts":[{"id":"z","kind":"mcp","remote":{"a":1},"version":2},)"
                            R"({"id":"a","kind":"artifact","remote":null,"version":1}],)"
                            R"("plugins":)";
  const std::string templates =
      R"(,"templates":[{"config":)" + json::to_text(template_payload("t")) + R"(,"id":"t"}]})";
  const fs::path file = data_dir() / kPluginSyncStatusFile;
  // Without the file, plugins is null. The cut-off JSON written next gives null too, so a
  // half-written file does not hide the conflicts and templates.
  EXPECT_EQ(command("shared_sync_status"), "ok: " + lists + "null" + templates);
  testing::put(file, R"({"errors":["Plugin x: kaputt"],"warnings":[])");
  EXPECT_EQ(command("shared_sync_status"), "ok: " + lists + "null" + templates);
  // The valid file is passed through with its contents; only the key order changes, because the
  // output sorts keys.
  testing::put(file, R"({"warnings":[],"errors":["Plugin x: kaputt"]})");
  EXPECT_EQ(command("shared_sync_status"),
            "ok: " + lists + R"({"errors":["Plugin x: kaputt"],"warnings":[]})" + templates);
}

TEST_F(SharedRun, ResolvingChecksTheChoiceAndTheRowAndNeverOverwritesAFreshEdit) {
  const json::Value theirs = template_payload("server");
  put_template("t4", template_payload("vorher"));
  {
    auto db = open_shared_sync_db(data_dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_conflict(*db, "mcp", "t4",
                                json::Value::object({{"version", 9}, {"payload", theirs}})));
  }
  // A dump of the whole database, so the check after the three refusals covers each table and not
  // just the conflict row.
  const std::string before = query(".dump");
  // The row for t4 exists, so only the choice can be the reason for this refusal. The next two
  // have a valid choice but no conflict row.
  EXPECT_EQ(resolve("mcp", "t4", "keep"), "error: Ungültige Auswahl.");
  EXPECT_EQ(resolve("mcp", "nope", "remote"), "error: Query returned no rows");
  EXPECT_EQ(resolve("mcp", "nope", "local"), "error: Query returned no rows");
  EXPECT_EQ(query(".dump"), before);

  // An edit after the status was shown but before the command reads is
  // replaced; one between its read and its write is not.
  put_template("t4", template_payload("danach"));
  auto peers = app::shared_sync_peers(*app_);
  // Called directly and not as a command, because the hook is needed to edit the template between
  // the read and the write.
  auto refused = shared_sync_resolve(peers, "mcp", "t4", "remote",
                                     [&] { put_template("t4", template_payload("mittendrin")); });
  EXPECT_EQ(refused ? "(no failure)" : refused.error(),
            "Daten wurden inzwischen geändert. Erneut prüfen.");
  // The refusal keeps the conflict, so the user can look again and repeat the choice. The second
  // attempt reads "mittendrin" as the current state and may replace it.
  EXPECT_EQ(query("SELECT version FROM conflicts WHERE id='t4'"), "9\n");
  EXPECT_EQ(resolve("mcp", "t4", "remote"), "ok: null");
  EXPECT_EQ(query("SELECT payload FROM mcp_templates WHERE id='t4'"), json::to_text(theirs) + "\n");
  // The server's payload becomes the baseline as well, so the next run sees no local change to
  // upload.
  EXPECT_EQ(query("SELECT version,payload FROM baseline WHERE id='t4'"),
            "9|" + json::to_text(theirs) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM conflicts"), "0\n");
}

TEST_F(SharedRun, AResolutionAndAPublicationWaitWhileARunHoldsTheLock) {
  {
    auto db = open_shared_sync_db(data_dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_conflict(*db, "mcp", "t5",
                                json::Value::object({{"version", 1}, {"payload", nullptr}})));
  }
  auto registry = tools::load_mcp_registry(*app_);
  ASSERT_TRUE(registry) << registry.error();
  // The publish command looks its server up in the registry held by the application, so the
  // registry has to be handed over before the command is called.
  app_->manage(*registry);
  json::Value held = reply("GET", "/v1/health", R"({"features":["velka-shared-v1"]})");
  // The server holds this reply back until the gate is opened, which keeps the run at its first
  // request for as long as the test needs.
  held["gate"] = "health";
  script(json::Array{held});
  std::thread runner([&] { EXPECT_EQ(run(), "ok"); });
  // Once the request has arrived, the run is known to be under way, so the two threads below
  // cannot get ahead of it.
  ASSERT_TRUE(testing::eventually([&] { return !server_.requests().empty(); }));

  // Both wait on the lock the run holds while its health request hangs.
  std::atomic<pid_t> resolver_tid{0}, publisher_tid{0};
  std::atomic<bool> resolver_done{false}, publisher_done{false};
  // Plain strings are enough here, since they are read only after the threads that write them have
  // been joined.
  std::string resolved, published;
  std::thread resolver([&] {
    resolver_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    resolved = resolve("mcp", "t5", "local");
    resolver_done = true;
  });
  std::thread publisher([&] {
    publisher_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    published = command("shared_mcp_publish", R"({"id":"missing"})");
    publisher_done = true;
  });
  // Waits until both threads are blocked. Without this, the checks below could pass merely because
  // the threads had not reached their commands.
  ASSERT_TRUE(testing::eventually([&] {
    return resolver_tid != 0 && publisher_tid != 0 && waits_on_futex(resolver_tid) &&
           waits_on_futex(publisher_tid);
  }));
  EXPECT_FALSE(resolver_done);
  EXPECT_FALSE(publisher_done);
  // The conflict is still there, so the resolution did not write anything before it began to wait.
  EXPECT_EQ(query("SELECT count(*) FROM conflicts"), "1\n");
  // The gate must open before the joins: the run waits for the health reply, and the other two
  // wait for the run.
  server_.open_gate("health");
  runner.join();
  resolver.join();
  publisher.join();
  EXPECT_EQ(resolved, "ok: null");
  // The id is not in the registry, so this answer shows that the publication went on after the
  // wait and reached its own check.
  EXPECT_EQ(published, "error: MCP-Server fehlt.");
  EXPECT_EQ(query("SELECT count(*) FROM conflicts"), "0\n");
}

}  // namespace
}  // namespace velka::sync
