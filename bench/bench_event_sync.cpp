// The event sync against the fake sync server on 127.0.0.1: 10,000 chat
// messages uploaded from the outbox (in batches of 100), and 10,000 downloaded
// in pages of 100 and applied one by one, into a fresh harness.sqlite each
// time. Items per second are events per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/sync_server.hpp"
#include "sync/harness_sync.hpp"

namespace {

namespace fs = std::filesystem;
using velka::json::Value;

constexpr int kEvents = 10000;
// The project and chat ids appear both in the rows that Database inserts and in the events, so the
// messages refer to a chat that exists. Change them only through these constants.
constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";
constexpr const char* kChat = "cccccccc-0000-4000-8000-000000000001";

// The payload is the same for all events; only the event and entity ids differ.
std::string message_payload() {
  return std::string(R"({"chatId":")") + kChat +
         R"(","role":"assistant","text":"Eine Antwort von mittlerer Länge.","createdAt":5})";
}

// A new harness.sqlite in its own directory, holding one project and one chat in it. Each round
// gets its own, so no round meets events that an earlier one stored.
struct Database {
  fs::path root;
  std::shared_ptr<velka::harness::HarnessService> service;

  Database() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    service = *velka::harness::open_harness_db(root / "harness.sqlite");
    // The lock is held to the end of the constructor, so both rows are in place before anyone else
    // can use the connection through it.
    auto db = service->db->lock_ignoring_poison();
    (void)db->execute_batch(
        std::string("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES('") +
        kProject + "',NULL,'Projekt');" +
        "INSERT INTO harness_chats(id,cwd,project_id,provider,model,title,created_at,updated_at) "
        "VALUES('" +
        kChat + "','','" + kProject + "','harness','m','T',1,1);");
  }
  ~Database() {
    // Gives up this reference to the service before the directory with its database file is
    // deleted.
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The callback supplies an empty object. The string "default" is also the key under which
// BM_DownloadEvents seeds its events.
velka::sync::EventSyncPeers peers() {
  return {[]() -> velka::Result<Value> { return velka::json::Object{}; }, "default"};
}

// Returns false after reporting an error. The caller must then break, because SkipWithError does
// not leave a range-based benchmark loop by itself.
bool run(benchmark::State& state, Database& db, velka::testing::SyncServer& server) {
  auto result = velka::sync::run_event_sync(peers(), *db.service, server.url(),
                                            velka::testing::kSyncDeviceCode);
  if (!result) state.SkipWithError(result.error().c_str());
  return result.has_value();
}

void BM_UploadEvents(benchmark::State& state) {
  velka::testing::SyncServer server;
  int round = 0;
  std::unique_ptr<Database> db;
  for (auto _ : state) {
    state.PauseTiming();
    // Resetting first removes the old directory before the new one is made; the assignment alone
    // would build the new database while the old one still existed.
    db.reset();
    db = std::make_unique<Database>();
    {
      // The inner block releases this lock before run passes the same service to the sync. The
      // single transaction spares a commit for each of the 10,000 inserts.
      auto conn = db->service->db->lock_ignoring_poison();
      (void)conn->execute_batch("BEGIN");
      velka::records::SyncEvent event;
      event.schema_version = 1;
      event.project_id = kProject;
      event.kind = "harness.message";
      event.payload = *velka::json::parse(message_payload());
      for (int i = 0; i < kEvents; ++i) {
        // The server outlives the rounds while the database does not, so the round number keeps
        // ids from repeating: round 0 gives up-0-0 to up-0-9999, and round 1 would start at
        // up-1-0.
        event.event_id = "up-" + std::to_string(round) + "-" + std::to_string(i);
        event.entity_id = event.event_id;
        (void)velka::harness::enqueue_outbox_event(*conn, event);
      }
      (void)conn->execute_batch("COMMIT");
    }
    ++round;
    // Only the upload is measured: the download finds an empty page.
    server.set(
        *velka::json::parse(R"({"replies":[{"method":"GET","path":"/v1/sync/events","status":200,)"
                            R"("body":"{\"events\":[],\"hasMore\":false}"}]})"));
    state.ResumeTiming();
    if (!run(state, *db, server)) break;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Real time is used because waiting for the server's replies does not show up in this thread's CPU
// time, which would make the events per second look too high.
BENCHMARK(BM_UploadEvents)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownloadEvents(benchmark::State& state) {
  velka::testing::SyncServer server;
  velka::json::Array events;
  for (int i = 0; i < kEvents; ++i) {
    // Each event has its own entity id and a null baseVersion, so no event is an update of
    // another: down-0, down-1 and so on to down-9999.
    std::string id = "down-" + std::to_string(i);
    events.push_back(Value::object({{"schemaVersion", 1},
                                    {"eventId", id},
                                    {"projectId", kProject},
                                    {"kind", "harness.message"},
                                    {"entityId", id},
                                    {"baseVersion", nullptr},
                                    {"payload", *velka::json::parse(message_payload())}}));
  }
  // The server is seeded once, before the loop. Every round can fetch the same events because its
  // database is new and has applied none of them.
  server.set(Value::object(
      {{"seed", Value::object({{"default", Value::object({{"events", std::move(events)}})}})}}));
  std::unique_ptr<Database> db;
  for (auto _ : state) {
    state.PauseTiming();
    // The swap of databases is untimed. Nothing is put into the new outbox here, unlike in
    // BM_UploadEvents, so the run is left with the download.
    db.reset();
    db = std::make_unique<Database>();
    state.ResumeTiming();
    if (!run(state, *db, server)) break;
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_DownloadEvents)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
