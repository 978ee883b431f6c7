// The sync connection (address and device code, the command that stores them)
// and the event sync against the fake sync server on 127.0.0.1, with a real
// harness.sqlite of a throwaway profile and a real keyring.
#include "sync/harness_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/sync.hpp"
#include "support/command_harness.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"
#include "support/sqlite_cli.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_status.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::kSyncDeviceCode;

// An id other than "default": a run for it ends early unless the server names the profiles
// feature.
constexpr const char* kProfile = "5f0c2a7e-9b1d-4c3e-8f6a-1b2c3d4e5f60";
// Local and remote events alike carry this project id.
constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";

// A text that does not parse fails the test but does not end it: the caller goes on with a default
// Value.
json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error() << " in " << text;
  return value ? *value : json::Value();
}

// The variables every test here runs with: a throwaway HOME, no proxy, and
// the system's trusted certificates.
std::map<std::string, std::optional<std::string>> sync_env(const testing::TempHome& home) {
  auto env = home.env();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
    // ScopedEnv takes nullopt as "unset", so a proxy set on the machine cannot come between the
    // client and 127.0.0.1. HTTPS trust starts without a certificate file, which the HTTPS test
    // then sets itself.
    env[name] = std::nullopt;
  }
  return env;
}

// The member as JSON text, so a string keeps its quotes ("\"default\"") and a null member reads
// "null", while a missing one reads "(none)". Checks can thus tell null from absent.
std::string field(const json::Value& value, const char* key) {
  const json::Value* member = value.find(key);
  return member == nullptr ? "(none)" : json::to_text(*member);
}

// "METHOD path" of each request, with "?query" when it had one.
std::vector<std::string> lines_of(const json::Array& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    std::string line = r.find("method")->as_string() + " " + r.find("path")->as_string();
    if (!r.find("query")->as_string().empty()) line += "?" + r.find("query")->as_string();
    lines.push_back(line);
  }
  return lines;
}

// How many events each upload carried, in order.
std::vector<size_t> upload_sizes(const json::Array& requests) {
  std::vector<size_t> sizes;
  for (const auto& r : requests) {
    if (r.find("method")->as_string() == "POST" &&
        r.find("path")->as_string().ends_with("/v1/sync/events")) {
      // The log holds the body as text, so it has to be parsed again to count its events.
      sizes.push_back(parse(r.find("body")->as_string()).find("events")->as_array().size());
    }
  }
  return sizes;
}

// A chat's payload with this title.
json::Value chat_payload(const std::string& title) {
  return json::Value::object({{"provider", "harness"},
                              {"model", "m"},
                              {"title", title},
                              {"createdAt", 10},
                              {"updatedAt", 20}});
}

// A local change; by default a new chat, which the store can also take back
// when the server hands it out again.
records::SyncEvent event(const std::string& id, const std::string& kind = "harness.chat",
                         std::optional<int64_t> base = std::nullopt) {
  // The entity id follows from the event id ("m1" gives "entity-m1"), which lets a test seed the
  // server with a version of the same entity. Kinds other than a chat get the bare payload
  // {"n":1}, so they serve for uploads only.
  records::SyncEvent e;
  e.schema_version = 1;
  e.event_id = id;
  e.project_id = kProject;
  e.kind = kind;
  e.entity_id = "entity-" + id;
  e.base_version = base;
  e.payload = kind == "harness.chat" ? chat_payload("T") : json::Value::object({{"n", 1}});
  return e;
}

// A chat event whose compact JSON text is exactly `bytes` long.
records::SyncEvent event_of_size(const std::string& id, size_t bytes) {
  records::SyncEvent e = event(id);
  e.payload = chat_payload("");
  // Measures the event with an empty title, then fills the title up to the wanted size. Each 'x'
  // is one byte and needs no JSON escape, so if the empty form took 300 bytes, 51200 would need
  // 50900 of them. `bytes` must not be below the empty form's size, because the subtraction is
  // unsigned.
  size_t base = records::sync_event_to_text(e).size();
  e.payload = chat_payload(std::string(bytes - base, 'x'));
  EXPECT_EQ(records::sync_event_to_text(e).size(), bytes);
  return e;
}

// A chat event as the server keeps it.
json::Value chat_event(int n) {
  // Pads n to twelve digits so that the id keeps the UUID form: 7 ends in 000000000007. The 36
  // characters and the closing zero fit the buffer. Each n gives a chat of its own, so the number
  // of events equals the number of chats they create.
  char id[40];
  std::snprintf(id, sizeof id, "cccccccc-0000-4000-8000-%012d", n);
  return json::Value::object({{"schemaVersion", 1},
                              {"eventId", "remote-" + std::to_string(n)},
                              {"projectId", kProject},
                              {"kind", "harness.chat"},
                              {"entityId", std::string(id)},
                              {"baseVersion", nullptr},
                              {"payload", parse(R"({"provider":"harness","model":"m","title":"T",)"
                                                R"("createdAt":10,"updatedAt":20})")}});
}

// Both ends are included: (1, 150) gives 150 events and (151, 151) gives one.
json::Value chat_events(int from, int to) {
  json::Array events;
  for (int n = from; n <= to; ++n) events.push_back(chat_event(n));
  return events;
}

// The profile list as the run's peers answer it. The first id is the active one; with no ids the
// active one is "default" and there is no record to send, which the tests use where a profile push
// would only be in the way.
json::Value profile_list(std::vector<std::string> ids) {
  json::Array items;
  for (const auto& id : ids) {
    items.push_back(json::Value::object(
        {{"id", id}, {"name", "Arbeit"}, {"abbreviation", "A"}, {"icon", "briefcase"}}));
  }
  return json::Value::object({{"active", ids.empty() ? "default" : ids[0]}, {"items", items}});
}

// One scripted answer for a request with this method and path. Several for the same path are used
// up in their order, one per request, so a test can give successive runs different answers.
json::Value reply(const std::string& method, const std::string& path, int status,
                  const std::string& body, json::Value headers = json::Object{}) {
  return json::Value::object({{"method", method},
                              {"path", path},
                              {"status", status},
                              {"body", body},
                              {"headers", std::move(headers)}});
}

// Each test gets its own home folder, database and fake server. Local changes go in with
// enqueue(), run() does one whole sync, and the outcome is read from three sides: the status in
// last_, the database through sql(), and the server's request log.
class EventSync : public ::testing::Test {
 protected:
  EventSync() : env_(sync_env(home_)) {
    // The folder has to exist before the database file can be created in it.
    fs::create_directories(home_.app_dir());
    auto service = harness::open_harness_db(db_path());
    // A fatal gtest assertion cannot be used in a constructor, so a database that does not open is
    // reported by throwing.
    if (!service) throw std::runtime_error(service.error());
    service_ = *service;
  }

  fs::path db_path() const { return home_.app_dir() / "harness.sqlite"; }

  // The run's status object as text, or "error: <message>".
  std::string run(const std::string& profile = "default",
                  json::Value profiles = profile_list({"default"}),
                  std::chrono::milliseconds limit = kSyncRequestLimit,
                  const std::string& url = "") {
    EventSyncPeers peers;
    // The list is captured by value, so the callback does not depend on the argument's life.
    peers.velka_profiles = [profiles]() -> Result<json::Value> { return profiles; };
    peers.profile_id = profile;
    peers.request_limit = limit;
    auto result =
        run_event_sync(peers, *service_, url.empty() ? server_.url() : url, kSyncDeviceCode);
    // A failed run leaves last_ as it was, so after an error it still holds the status of the last
    // run that succeeded. Check the returned text before reading last_. outputs_ gets both kinds
    // of result, which lets a test search everything the runs said for the device code.
    if (!result) {
      outputs_ += result.error() + "\n";
      return "error: " + result.error();
    }
    last_ = *result;
    outputs_ += json::to_text(*result) + "\n";
    return json::to_text(*result);
  }

  void enqueue(const records::SyncEvent& e) {
    // The lock is held until this helper returns, so it is free again when run() needs the
    // database. A failed ASSERT leaves only the helper, not the test that called it.
    auto db = *service_->db->lock();
    auto done = harness::enqueue_outbox_event(*db, e);
    ASSERT_TRUE(done) << done.error();
  }

  // The first column of the first row, as text ("NULL" for none).
  std::string sql(const std::string& query) {
    // Wrapping the query as a scalar subquery takes its first row and turns an empty result into
    // NULL. The cast makes a count of 150 compare as "150". The query must yield a single column.
    auto db = *service_->db->lock();
    auto r = db->query_row(
        "SELECT CAST((" + query + ") AS TEXT)", {},
        [](const platform::SqliteStatement& row) { return row.column_optional_text(0); });
    if (!r) return "error: " + r.error();
    return *r ? **r : "NULL";
  }

  void exec(const std::string& statement) {
    auto db = *service_->db->lock();
    auto done = db->execute_batch(statement);
    ASSERT_TRUE(done) << done.error();
  }

  // The order of these members matters. env_ is built from home_, and the fake server is started
  // after env_, so the node process inherits the throwaway variables. Destruction runs backwards:
  // the server is killed and the database released before the variables are restored and the
  // folder is removed.
  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::shared_ptr<harness::HarnessService> service_;
  testing::SyncServer server_;
  // The status of the last successful run; run() writes it, so a test that runs on another thread
  // may read it only after that run's future is ready.
  json::Value last_;
  // Every result and message the runs answered.
  std::string outputs_;
};

// A run with nothing to send or fetch still counts as a success: it stores the time and deletes
// the old error that is put there first.
TEST_F(EventSync, EmptyRunAsksHealthTwiceAndOnePage) {
  exec("INSERT INTO sync_state(key,value) VALUES('last_error','alt')");
  int64_t before = harness::epoch_ms(std::chrono::system_clock::now());
  // No profile is settled in this process: the header says "default".
  std::string result = run(workspace::active_profile_id());
  int64_t after = harness::epoch_ms(std::chrono::system_clock::now());
  ASSERT_FALSE(result.starts_with("error")) << result;

  EXPECT_EQ(field(last_, "uploaded"), "0");
  EXPECT_EQ(field(last_, "downloaded"), "0");
  EXPECT_EQ(field(last_, "configured"), "true");
  EXPECT_EQ(field(last_, "serverUrl"), json::to_text(json::Value(server_.url())));
  EXPECT_EQ(field(last_, "lastError"), "null");
  // The times before and after the run come from the same clock in milliseconds, so they bound the
  // stored success time without a tolerance.
  int64_t success = *last_.find("lastSuccess")->get_i64();
  EXPECT_GE(success, before);
  EXPECT_LE(success, after);
  EXPECT_EQ(sql("SELECT value FROM sync_state WHERE key='last_success'"), std::to_string(success));
  EXPECT_EQ(sql("SELECT count(*) FROM sync_state WHERE key='last_error'"), "0");

  auto requests = server_.requests();
  EXPECT_EQ(lines_of(requests),
            (std::vector<std::string>{"GET /v1/health", "GET /v1/health",
                                      "GET /v1/sync/events?after=0&limit=100&knowledge=1"}));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(field(requests[i], "profile"), "\"default\"");
    // The two health requests go without credentials; only the event request carries the device
    // code as a bearer token.
    EXPECT_EQ(field(requests[i], "authorization"), i < 2 ? "false" : "true");
    if (i == 2) {
      EXPECT_EQ(field(requests[i], "bearer"), "true");
    }
  }
}

// Ids with a line feed, a DEL or another control character end the run before it sends a request,
// as the empty log at the end shows.
TEST_F(EventSync, ProfileHeaderRefusesControlCharacters) {
  // The second literal is split because a hex escape takes every hex digit after it: written in
  // one piece, \x7fb would be read as a single escape instead of DEL and then "b".
  for (std::string id : {std::string("a\nb"),
                         std::string("a\x7f"
                                     "b"),
                         std::string("a\x01")}) {
    EXPECT_EQ(run(id), "error: Ungültiges Sync-Profil.");
  }
  // A tab is a valid header character.
  EXPECT_EQ(sync_default_headers("a\tb").value().at(0).second, "a\tb");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EventSync, ProfilesNeedTheServersSupportAndAreSentFirst) {
  const std::string unsupported =
      "error: Sync-Server unterstützt getrennte Profile noch nicht. Es wurden keine Profildaten "
      "übertragen.";
  // Without the feature the run ends after its first health request, before a profile record or an
  // event leaves the machine.
  EXPECT_EQ(run(kProfile, profile_list({kProfile})), unsupported);
  EXPECT_EQ(lines_of(server_.requests()), std::vector<std::string>{"GET /v1/health"});

  server_.set(json::Value::object({{"features", json::Value::array({"velka-profiles-v1"})}}));
  enqueue(event("a"));
  // The list also holds "other", ahead of the run's own profile, to show that only the record of
  // the synced profile is sent.
  ASSERT_FALSE(run(kProfile, profile_list({"other", kProfile})).starts_with("error"));
  // The first run's health request, then this run's.
  auto requests = server_.requests();
  // The record goes out between the two health requests and so before the events, which the server
  // then files under that profile.
  EXPECT_EQ(lines_of(requests),
            (std::vector<std::string>{"GET /v1/health", "GET /v1/health", "POST /v1/sync/profiles",
                                      "GET /v1/health", "POST /v1/sync/events",
                                      "GET /v1/sync/events?after=0&limit=100&knowledge=1"}));
  // The record goes unchanged, with the device code, for this profile.
  EXPECT_EQ(field(requests[2], "body"),
            json::to_text(
                json::Value(json::to_text(profile_list({kProfile}).find("items")->as_array()[0]))));
  EXPECT_EQ(field(requests[2], "bearer"), "true");
  EXPECT_EQ(field(requests[4], "profile"), json::to_text(json::Value(kProfile)));
  EXPECT_EQ(server_.state().find("data")->find(kProfile)->find("events")->as_array().size(), 1u);

  // A refused push ends the run with the client's text; a redirect counts as
  // sent; a list without the profile sends nothing and goes on.
  server_.set(json::Value::object(
      {{"replies", json::Value::array({reply("POST", "/v1/sync/profiles", 404, "nein")})}}));
  EXPECT_EQ(run(kProfile, profile_list({kProfile})),
            "error: HTTP-Status 404 Not Found von " + server_.url() + "/v1/sync/profiles");
  // The redirect target must not be requested; the loop at the end of the test looks for "GET /x"
  // in the whole log.
  server_.set(json::Value::object(
      {{"replies", json::Value::array({reply("POST", "/v1/sync/profiles", 302, "",
                                             json::Value::object({{"Location", "/x"}}))})}}));
  EXPECT_FALSE(run(kProfile, profile_list({kProfile})).starts_with("error"));
  // The log keeps growing through the test, so the pushes are counted before and after the next
  // two runs. One has a list without the profile, the other has text where the array of items
  // belongs; neither may add a push.
  size_t pushes_before = 0;
  for (const auto& line : lines_of(server_.requests()))
    pushes_before += line == "POST /v1/sync/profiles";
  EXPECT_FALSE(run(kProfile, profile_list({"other"})).starts_with("error"));
  EXPECT_FALSE(run(kProfile, json::Value::object({{"items", "kein Feld"}})).starts_with("error"));
  size_t pushes_after = 0;
  for (const auto& line : lines_of(server_.requests()))
    pushes_after += line == "POST /v1/sync/profiles";
  EXPECT_EQ(pushes_after, pushes_before);
  for (const auto& line : lines_of(server_.requests())) EXPECT_NE(line, "GET /x");
}

// An unsent knowledge event makes the run ask for health a third time, to look for the feature.
// Without it the run stops before uploading and the event stays in the queue.
TEST_F(EventSync, UnsentKnowledgeNeedsTheKnowledgeFeature) {
  enqueue(event("k1", "velka.knowledge.upsert", 0));
  EXPECT_EQ(run(),
            "error: Velka-Sync-Server unterstützt Gedächtnis & Skills noch nicht. Bitte den "
            "Server aktualisieren.");
  EXPECT_EQ(lines_of(server_.requests()),
            (std::vector<std::string>{"GET /v1/health", "GET /v1/health", "GET /v1/health"}));
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='k1'"), "0");

  // Only the third reply's body counts, whatever its status.
  server_.set(json::Value::object(
      {{"replies", json::Value::array(
                       {json::Value::object({{"method", "GET"}, {"path", "/v1/health"}}),
                        json::Value::object({{"method", "GET"}, {"path", "/v1/health"}}),
                        reply("GET", "/v1/health", 503, R"({"features":["velka-knowledge-v1"]})"),
                        reply("GET", "/v1/sync/events", 200, R"({"events":[]})")})}}));
  std::string result = run();
  ASSERT_FALSE(result.starts_with("error")) << result;
  EXPECT_EQ(field(last_, "uploaded"), "1");
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='k1'"), "1");
}

TEST_F(EventSync, UploadsInBatchesBoundedByCountAndBytes) {
  // Starting at 1000 gives ids of equal length, small-1000 to small-1149. The 150 events need two
  // uploads, because one carries at most 100.
  for (int i = 0; i < 150; ++i) enqueue(event("small-" + std::to_string(1000 + i)));
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(upload_sizes(server_.requests()), (std::vector<size_t>{100, 50}));
  EXPECT_EQ(field(last_, "uploaded"), "150");
  EXPECT_EQ(field(last_, "pending"), "0");
  // The events go in queue order, each in its compact form.
  auto first = parse(server_.requests()[2].find("body")->as_string());
  EXPECT_EQ(json::to_text(first.find("events")->as_array()[0]),
            json::to_text(records::sync_event_to_value(event("small-1000"))));

  // A fresh server has an empty log, so only the uploads of the second part are counted.
  testing::SyncServer second;
  // Here the bytes set the bound, not the count. 81 events of 51200 bytes make 4147200; one more
  // would make 4198400 and pass 4 MiB (4194304), so 81 go first and the other 19 follow.
  for (int i = 0; i < 100; ++i) enqueue(event_of_size("sized-" + std::to_string(100 + i), 51200));
  ASSERT_FALSE(run("default", profile_list({"default"}), kSyncRequestLimit, second.url())
                   .starts_with("error"));
  EXPECT_EQ(upload_sizes(second.requests()), (std::vector<size_t>{81, 19}));
}

// Checks both sides of the limit for a single event: 2097152 bytes still go out, one byte more
// ends the run with an error.
TEST_F(EventSync, AnEventOverTwoMebibytesStopsTheRunAndStays) {
  enqueue(event_of_size("largest", 2097152));
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(upload_sizes(server_.requests()), std::vector<size_t>{1});
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='largest'"), "1");

  enqueue(event_of_size("too-large", 2097153));
  // The refused event costs only the two health requests: it is neither uploaded nor dropped, and
  // no page is fetched after it.
  size_t requests_before = server_.requests().size();
  EXPECT_EQ(run(), "error: Eine DeepSeek-Nachricht ist zu groß für den Abgleich.");
  EXPECT_EQ(upload_sizes(server_.requests()), std::vector<size_t>{1});
  EXPECT_EQ(server_.requests().size(), requests_before + 2);  // the two health requests
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='too-large'"), "0");
}

// Runs one event against many server answers. "accepted" and "duplicate" both settle it. A
// conflict is taken only for the memory and knowledge kinds and needs a whole version number; for
// a message it counts as a refusal. The number of results has to match the batch, and every result
// has to name the event sent.
TEST_F(EventSync, UploadResultsAreCheckedAgainstTheBatch) {
  struct Case {
    std::string kind;  // of the one event "e1"
    std::string body;  // the server's reply
    std::string outcome;
  };
  const std::string refused = "error: Server hat ein Harness-Ereignis abgewiesen.";
  const std::string bad_version = "error: Ungültige Konfliktversion.";
  // The version 9223372036854775808 is one above the largest signed 64-bit value, so it is refused
  // like 7.5 and "7". A negative version such as -3 is a valid whole number and is stored as it
  // is.
  const Case cases[] = {
      {"harness.message", R"({"results":[{"eventId":"e1","status":"accepted"}]})", "uploaded"},
      {"harness.message", R"({"results":[{"eventId":"e1","status":"duplicate"}]})", "uploaded"},
      {"harness.message", R"({"results":{}})", "error: Ungültige Serverantwort."},
      {"harness.message", R"({"ok":true})", "error: Ungültige Serverantwort."},
      {"harness.message", R"({"results":[]})",
       "error: Server hat nicht alle Ereignisse bestätigt."},
      {"harness.message",
       R"({"results":[{"eventId":"e1","status":"accepted"},{"eventId":"e1","status":"accepted"}]})",
       "error: Server hat nicht alle Ereignisse bestätigt."},
      {"harness.message", R"({"results":[{"eventId":"e2","status":"accepted"}]})",
       "error: Serverantwort passt nicht zum Upload."},
      {"harness.message", R"({"results":[{"eventId":1,"status":"accepted"}]})",
       "error: Serverantwort passt nicht zum Upload."},
      {"harness.message", R"({"results":["e1"]})", "error: Serverantwort passt nicht zum Upload."},
      {"harness.message",
       R"({"results":[{"eventId":"e1","status":"conflict","currentVersion":7}]})", refused},
      {"harness.message", R"({"results":[{"eventId":"e1","status":"rejected"}]})", refused},
      {"harness.message", R"({"results":[{"eventId":"e1"}]})", refused},
      {"harness.message", R"({"results":[{"eventId":"e1","status":1}]})", refused},
      {"harness.memory.upsert",
       R"({"results":[{"eventId":"e1","status":"conflict","currentVersion":7.5}]})", bad_version},
      {"harness.memory.upsert",
       R"({"results":[{"eventId":"e1","status":"conflict","currentVersion":"7"}]})", bad_version},
      {"velka.knowledge.delete",
       R"({"results":[{"eventId":"e1","status":"conflict","currentVersion":9223372036854775808}]})",
       bad_version},
      {"velka.knowledge.upsert",
       R"({"results":[{"eventId":"e1","status":"conflict","currentVersion":-3}]})", "conflict -3"},
  };
  // Without this feature the knowledge cases would end at the health check and never reach the
  // scripted upload answer.
  server_.set(json::Value::object({{"features", json::Value::array({"velka-knowledge-v1"})}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body);
    // Leaves this case's event as the only row, which is the one the state query below reads.
    exec("DELETE FROM sync_outbox");
    enqueue(event("e1", c.kind, 1));
    server_.set(json::Value::object(
        {{"replies", json::Value::array({reply("POST", "/v1/sync/events", 200, c.body)})}}));
    std::string result = run();
    // The uploaded flag and the conflict version in one text: "1 -" is settled, "0 -" is still
    // waiting, and "0 -3" is a conflict with version -3.
    std::string state = sql("SELECT uploaded||' '||ifnull(conflict_version,'-') FROM sync_outbox");
    if (c.outcome == "uploaded") {
      EXPECT_FALSE(result.starts_with("error")) << result;
      EXPECT_EQ(field(last_, "uploaded"), "1");
      EXPECT_EQ(state, "1 -");
    } else if (c.outcome.starts_with("conflict")) {
      EXPECT_FALSE(result.starts_with("error")) << result;
      EXPECT_EQ(field(last_, "uploaded"), "0");
      // Skips the nine characters of "conflict " and leaves the version.
      EXPECT_EQ(state, "0 " + c.outcome.substr(9));
    } else {
      // After any refused answer the event keeps its place in the queue for a later run.
      EXPECT_EQ(result, c.outcome);
      EXPECT_EQ(state, "0 -");
    }
  }

  // A body that is not JSON: the client's text, with the position.
  exec("DELETE FROM sync_outbox");
  enqueue(event("e1"));
  // The reply stops after the colon, so the parser reaches the end in the middle of the object.
  server_.set(json::Value::object(
      {{"replies", json::Value::array({reply("POST", "/v1/sync/events", 200, "{\"results\":")})}}));
  std::string result = run();
  EXPECT_TRUE(
      result.starts_with("error: Ungültiges JSON von " + server_.url() + "/v1/sync/events: "))
      << result;
  EXPECT_NE(result.find("line 1 column"), std::string::npos) << result;
}

// Results are matched to the batch by position. There are three for three events, so the count
// passes and "a" is settled; then "c" stands where "b" is expected and the run ends. "a" keeps its
// mark, while "b" and "c" stay unsent although the server named both as accepted.
TEST_F(EventSync, ResultsOutOfOrderSettleTheEntriesBeforeTheMismatch) {
  for (const char* id : {"a", "b", "c"}) enqueue(event(id));
  server_.set(json::Value::object(
      {{"replies", json::Value::array({reply("POST", "/v1/sync/events", 200,
                                             R"({"results":[{"eventId":"a","status":"accepted"},)"
                                             R"({"eventId":"c","status":"accepted"},)"
                                             R"({"eventId":"b","status":"accepted"}]})")})}}));
  EXPECT_EQ(run(), "error: Serverantwort passt nicht zum Upload.");
  EXPECT_EQ(sql("SELECT group_concat(event_id||uploaded,' ') FROM sync_outbox ORDER BY rowid"),
            "a1 b0 c0");
}

TEST_F(EventSync, AConflictTakesTheEventOutOfLaterUploads) {
  // The server holds version 7 of the memory; the change was made on version 3.
  server_.set(parse(R"({"seed":{"default":{"versions":{"entity-m1":7}}}})"));
  // The id "m1" makes the entity "entity-m1", the one seeded with version 7.
  enqueue(event("m1", "harness.memory.upsert", 3));
  enqueue(event("plain"));
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(sql("SELECT conflict_version FROM sync_outbox WHERE event_id='m1'"), "7");
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='m1'"), "0");
  // Only "plain" counts as uploaded. The conflicted event is neither uploaded nor pending, though
  // its row stays in the queue with the server's version.
  EXPECT_EQ(field(last_, "uploaded"), "1");
  EXPECT_EQ(field(last_, "pending"), "0");

  enqueue(event("later"));
  ASSERT_FALSE(run().starts_with("error"));
  auto requests = server_.requests();
  // The last request of a run is the page it fetches, so the one before it is the upload. It holds
  // "later" alone, which shows that m1 was not sent again.
  auto last_upload = parse(requests[requests.size() - 2].find("body")->as_string());
  ASSERT_EQ(last_upload.find("events")->as_array().size(), 1u);
  EXPECT_EQ(field(last_upload.find("events")->as_array()[0], "eventId"), "\"later\"");
}

// Three runs use up the three replies in turn. The redirect and the 599 end their runs and leave
// the event queued, so the third run can still send it and takes 201 as a success.
TEST_F(EventSync, UploadStatusOutsideSuccessFails) {
  enqueue(event("a"));
  server_.set(json::Value::object(
      {{"replies",
        json::Value::array({reply("POST", "/v1/sync/events", 302, "",
                                  json::Value::object({{"Location", "/v1/sync/elsewhere"}})),
                            reply("POST", "/v1/sync/events", 599, "{}"),
                            reply("POST", "/v1/sync/events", 201,
                                  R"({"results":[{"eventId":"a","status":"accepted"}]})")})}}));
  EXPECT_EQ(run(), "error: Sync-Upload fehlgeschlagen: HTTP 302 Found");
  EXPECT_EQ(run(), "error: Sync-Upload fehlgeschlagen: HTTP 599 <unknown status code>");
  EXPECT_FALSE(run().starts_with("error"));
  // The address in the redirect must not show up in the log.
  for (const auto& line : lines_of(server_.requests())) {
    EXPECT_EQ(line.find("elsewhere"), std::string::npos) << line;
  }
  EXPECT_EQ(sql("SELECT uploaded FROM sync_outbox WHERE event_id='a'"), "1");
}

// While the gate holds back the server's reply, the status call has to get at the same database.
// This works only as long as the run does not keep the database locked during a request.
TEST_F(EventSync, StatusAnswersWhileAnUploadWaitsForTheServer) {
  enqueue(event("a"));
  server_.set(parse(R"({"replies":[{"method":"POST","path":"/v1/sync/events","gate":"up"}]})"));
  auto running = std::async(std::launch::async, [&] { return run(); });
  // Once the upload is in the server's log the run is known to be waiting for the reply, so the
  // status call below falls within that wait.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& line : lines_of(server_.requests())) {
      if (line == "POST /v1/sync/events") return true;
    }
    return false;
  }));
  auto app = testing::make_test_app();
  auto status =
      std::async(std::launch::async, [&] { return harness_sync_status(*app, *service_); });
  ASSERT_EQ(status.wait_for(testing::kProgramWait), std::future_status::ready);
  auto value = status.get();
  ASSERT_TRUE(value) << value.error();
  // The event counts as pending until the server has confirmed it.
  EXPECT_EQ(field(parse(*value), "pending"), "1");
  // The gate has to open before the future is read, or the run would wait for its time limit.
  server_.open_gate("up");
  EXPECT_FALSE(running.get().starts_with("error"));
  EXPECT_EQ(field(last_, "pending"), "0");
}

// A stored cursor that is not a number counts as 0, as the later request with after=0 shows. The
// copy of the database is made when a first event arrives, not for an empty page.
TEST_F(EventSync, DownloadAppliesPagesFromTheStoredCursor) {
  exec("INSERT INTO sync_state(key,value) VALUES('cursor','abc')");
  fs::path backup = home_.app_dir() / "harness.pre-sync.bak";
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_FALSE(fs::exists(backup)) << "an empty page writes no backup";

  // With 100 events a page, 150 take two requests: after=0, then after=100.
  server_.set(json::Value::object(
      {{"seed", json::Value::object(
                    {{"default", json::Value::object({{"events", chat_events(1, 150)}})}})}}));
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(field(last_, "downloaded"), "150");
  EXPECT_EQ(field(last_, "cursor"), "150");
  EXPECT_EQ(sql("SELECT count(*) FROM harness_chats"), "150");
  auto lines = lines_of(server_.requests());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"GET /v1/sync/events?after=0&limit=100&knowledge=1",
                                      "GET /v1/sync/events?after=100&limit=100&knowledge=1"}));
  ASSERT_TRUE(fs::exists(backup));
  // The copy holds the database as it was before the first event came.
  EXPECT_EQ(testing::sqlite_query(backup, "SELECT count(*) FROM harness_chats;"), "0\n");

  // Later pages leave the copy alone.
  server_.set(json::Value::object(
      {{"seed", json::Value::object(
                    {{"default", json::Value::object({{"events", chat_events(151, 151)}})}})}}));
  // Without a cursor the server hands out all 151 events again. The 150 known chats do not get in
  // the way, and the old copy is not overwritten: it still has no chats.
  exec("DELETE FROM sync_state WHERE key='cursor'");
  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(field(last_, "downloaded"), "151") << "known events count and move the cursor";
  EXPECT_EQ(field(last_, "cursor"), "151");
  EXPECT_EQ(testing::sqlite_query(backup, "SELECT count(*) FROM harness_chats;"), "0\n");
}

// With the cursor at 5, an event needs a whole sequence number above 5. A refused page leaves the
// cursor where it was, so each case starts from the same state.
TEST_F(EventSync, DownloadRefusesBadPages) {
  exec("INSERT INTO sync_state(key,value) VALUES('cursor','5')");
  auto page = [](const std::string& seq, const std::string& more = "false") {
    std::string e = json::to_text(chat_event(1));
    // The number is put in as raw text after the opening brace, so a case can send forms such as
    // 5.0, "6" in quotes or a value past 64 bits exactly as written.
    e.insert(1, "\"seq\":" + seq + ",");
    return "{\"events\":[" + e + "],\"hasMore\":" + more + "}";
  };
  struct Case {
    std::string body;
    std::string outcome;
  };
  // The one page that is taken has to stay last, because it moves the cursor to 6 and the cases
  // before it count on 5.
  const Case cases[] = {
      {page("5.0"), "error: Sync-Ereignis ohne Nummer."},
      {page("\"6\""), "error: Sync-Ereignis ohne Nummer."},
      {page("9223372036854775808"), "error: Sync-Ereignis ohne Nummer."},
      {R"({"events":[{"eventId":"x"}]})", "error: Sync-Ereignis ohne Nummer."},
      {page("5"), "error: Sync-Reihenfolge ist ungültig."},
      {page("4"), "error: Sync-Reihenfolge ist ungültig."},
      {R"({"events":{}})", "error: Ungültige Serverantwort."},
      {R"([])", "error: Ungültige Serverantwort."},
      {R"({"events":[],"hasMore":true})", "error: Server meldet weitere Ereignisse ohne Inhalt."},
      // "true" as text ends the download after the page.
      {page("6", "\"true\""), "downloaded 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set(json::Value::object(
        {{"replies", json::Value::array({reply("GET", "/v1/sync/events", 200, c.body)})}}));
    std::string result = run();
    if (c.outcome.starts_with("downloaded")) {
      // Skips the eleven characters of "downloaded " and leaves the count.
      EXPECT_EQ(field(last_, "downloaded"), c.outcome.substr(11)) << result;
    } else {
      EXPECT_EQ(result, c.outcome);
    }
  }
  EXPECT_EQ(sql("SELECT value FROM sync_state WHERE key='cursor'"), "6");
  server_.set(json::Value::object(
      {{"replies", json::Value::array({reply("GET", "/v1/sync/events", 404, "")})}}));
  EXPECT_EQ(run(), "error: Sync-Download fehlgeschlagen: HTTP 404 Not Found");
}

// The first upload of 100 gets the fake's usual answer, the second gets a 500. The first 100 stay
// marked as uploaded, and the failing run changes neither the last success nor the last error.
TEST_F(EventSync, AFailedCycleKeepsWhatEarlierCyclesStored) {
  exec("INSERT INTO sync_state(key,value) VALUES('last_success','123'),('last_error','alt')");
  for (int i = 0; i < 150; ++i) enqueue(event("e" + std::to_string(1000 + i)));
  server_.set(json::Value::object(
      {{"replies",
        json::Value::array({json::Value::object({{"method", "POST"}, {"path", "/v1/sync/events"}}),
                            reply("POST", "/v1/sync/events", 500, "kaputt")})}}));
  EXPECT_EQ(run(), "error: Sync-Upload fehlgeschlagen: HTTP 500 Internal Server Error");
  EXPECT_EQ(sql("SELECT count(*) FROM sync_outbox WHERE uploaded=1"), "100");
  EXPECT_EQ(sql("SELECT value FROM sync_state WHERE key='last_success'"), "123");
  EXPECT_EQ(sql("SELECT value FROM sync_state WHERE key='last_error'"), "alt");

  ASSERT_FALSE(run().starts_with("error"));
  EXPECT_EQ(field(last_, "uploaded"), "50");
  // The failed upload of 50 is in the log as well, so the sizes are 100, 50 and, for the next run,
  // the same 50 again.
  EXPECT_EQ(upload_sizes(server_.requests()), (std::vector<size_t>{100, 50, 50}));
}

// The event part of two runs must not overlap, but their profile pushes may. The gate holds the
// first run at its page, and there is only one gated reply, so nothing on the server's side holds
// up the second run.
TEST_F(EventSync, TwoRunsPushAtOnceAndSyncOneAfterTheOther) {
  server_.set(parse(R"({"features":["velka-profiles-v1"],)"
                    R"("replies":[{"method":"GET","path":"/v1/sync/events","gate":"first"}]})"));
  auto first = std::async(std::launch::async, [&] { return run("default"); });
  auto count = [&](const std::string& wanted) {
    size_t n = 0;
    for (const auto& line : lines_of(server_.requests())) n += line.starts_with(wanted);
    return n;
  };
  // The second run starts only when the first is already at its page; this fixes the order of the
  // requests compared at the end.
  ASSERT_TRUE(testing::eventually([&] { return count("GET /v1/sync/events") == 1; }));
  auto second = std::async(std::launch::async, [&] { return run("default"); });
  // The second run's push does not wait for the first run's event sync.
  ASSERT_TRUE(testing::eventually([&] { return count("POST /v1/sync/profiles") == 2; }));
  server_.open_gate("first");
  EXPECT_FALSE(first.get().starts_with("error"));
  EXPECT_FALSE(second.get().starts_with("error"));

  // The second run's second health request follows the first run's page.
  const std::string page = "GET /v1/sync/events?after=0&limit=100&knowledge=1";
  EXPECT_EQ(lines_of(server_.requests()),
            (std::vector<std::string>{"GET /v1/health", "POST /v1/sync/profiles", "GET /v1/health",
                                      page, "GET /v1/health", "POST /v1/sync/profiles",
                                      "GET /v1/health", page}));
}

// Both server certificates are signed by the same test authority, but the second names another
// host. This separates the two checks: the first run fails for lack of trust, the second for the
// name alone, and the third passes both.
TEST_F(EventSync, HttpsNeedsATrustedCertificateForTheHost) {
  testing::TestCertificates certificates;
  auto [cert, key] = certificates.server("local", "IP:127.0.0.1,IP:::1,DNS:localhost");
  auto [other_cert, other_key] = certificates.server("other", "DNS:other.example");
  testing::SyncServer secure({cert, key, ""});
  testing::SyncServer stranger({other_cert, other_key, ""});
  enqueue(event("a"));

  std::string untrusted = run("default", profile_list({}), kSyncRequestLimit, secure.url());
  EXPECT_TRUE(untrusted.starts_with("error: TLS-Fehler bei " + secure.url() + "/v1/health: "))
      << untrusted;
  {
    // The authority is trusted only within this block. The earlier run in the same process had no
    // such file, so the setting has to be picked up by each new run.
    testing::ScopedEnv trust({{"SSL_CERT_FILE", certificates.ca().string()}});
    std::string wrong_host = run("default", profile_list({}), kSyncRequestLimit, stranger.url());
    EXPECT_TRUE(wrong_host.starts_with("error: TLS-Fehler bei " + stranger.url() + "/v1/health: "))
        << wrong_host;
    std::string result = run("default", profile_list({}), kSyncRequestLimit, secure.url());
    ASSERT_FALSE(result.starts_with("error")) << result;
    EXPECT_EQ(field(last_, "uploaded"), "1");
  }
  // The log holds only the trusted run: the run that refused the certificate sent no request, and
  // neither did the one to the other host.
  EXPECT_EQ(lines_of(secure.requests()),
            (std::vector<std::string>{"GET /v1/health", "GET /v1/health", "POST /v1/sync/events",
                                      "GET /v1/sync/events?after=0&limit=100&knowledge=1"}));
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_EQ(outputs_.find(kSyncDeviceCode), std::string::npos) << outputs_;
}

// The first run meets a gate that is never opened and ends at its limit; the second has its
// connection dropped. Neither message may contain the device code.
TEST_F(EventSync, StalledOrDroppedRepliesEndTheRun) {
  server_.set(parse(R"({"replies":[{"method":"GET","path":"/v1/sync/events","gate":"never"},)"
                    R"({"method":"GET","path":"/v1/sync/events","drop":true}]})"));
  // The limit holds for every request of the run: a loaded machine may take
  // a good part of a second to answer the health check before the stall.
  std::string stalled = run("default", profile_list({}), std::chrono::milliseconds(5000));
  EXPECT_EQ(stalled, "error: Zeitüberschreitung bei " + server_.url() +
                         "/v1/sync/events?after=0&limit=100&knowledge=1: Zeitlimit von 5000 ms "
                         "überschritten");
  // Only the start of the message is compared, as the rest is the client's own account of the
  // broken connection.
  std::string dropped = run();
  EXPECT_TRUE(dropped.starts_with("error: Anfrage an " + server_.url() + "/v1/sync/events?"))
      << dropped;
  EXPECT_EQ(outputs_.find(kSyncDeviceCode), std::string::npos) << outputs_;
}

// The one case that waits for the real limit of a request.
TEST_F(EventSync, AStalledServerIsLeftAfterTwentySeconds) {
  // The very first health request already stalls, so the run spends one limit and not several.
  server_.set(parse(R"({"replies":[{"method":"GET","path":"/v1/health","gate":"never"}]})"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), "error: Zeitüberschreitung bei " + server_.url() +
                       "/v1/health: Zeitlimit von 20000 ms überschritten");
  // The steady clock does not follow changes of the system time, so the measured wait cannot come
  // out too short through a clock correction.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace velka::sync
