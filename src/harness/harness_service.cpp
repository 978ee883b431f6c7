#include "harness/harness_service.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/harness_sync_store.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "shell/test_hooks.hpp"

namespace velka::harness {

namespace fs = std::filesystem;

namespace {

// The base tables every version has.
constexpr const char* kBaseSchema =
    "CREATE TABLE IF NOT EXISTS harness_chats(id TEXT PRIMARY KEY,cwd TEXT NOT NULL,"
    "provider TEXT NOT NULL,model TEXT NOT NULL,title TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS harness_chats_cwd_updated ON harness_chats(cwd, updated_at DESC);"
    "CREATE TABLE IF NOT EXISTS harness_messages(id INTEGER PRIMARY KEY,"
    "chat_id TEXT NOT NULL REFERENCES harness_chats(id) ON DELETE CASCADE,"
    "role TEXT NOT NULL CHECK(role IN ('user','assistant')),text TEXT NOT NULL,"
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS harness_messages_chat ON harness_messages(chat_id, id);";

// Token usage lies outside the versioned layout: it is ensured at every start.
constexpr const char* kUsageSchema =
    "CREATE TABLE IF NOT EXISTS model_usage(id TEXT PRIMARY KEY,provider TEXT NOT NULL,"
    "model TEXT NOT NULL,created_at INTEGER NOT NULL,input_tokens INTEGER NOT NULL,"
    "output_tokens INTEGER NOT NULL,total_tokens INTEGER NOT NULL,cache_read_tokens INTEGER,"
    "reasoning_tokens INTEGER);"
    "CREATE INDEX IF NOT EXISTS model_usage_time ON model_usage(created_at DESC);";

// Upload batches and the pending count look only at unsent events; without
// this index each read walks every event ever settled. It belongs to no
// layout version: any file at the current version gets it, and an older
// program simply keeps it up to date.
constexpr const char* kPendingOutboxIndex =
    "CREATE INDEX IF NOT EXISTS sync_outbox_pending ON sync_outbox(uploaded) "
    "WHERE uploaded=0 AND conflict_version IS NULL;";

// A downloaded knowledge change looks for an unsent local change of the same
// entry; without this index each lookup walks every event ever settled.
// Outside the layout versions, as the index above.
constexpr const char* kUnsentEntityIndex =
    "CREATE INDEX IF NOT EXISTS sync_outbox_unsent_entity ON sync_outbox(entity_id) "
    "WHERE uploaded=0;";

// The history of a prompt reads a chat's newest messages, not yet synced ones
// first, and reading a chat back runs the same order forwards; this index
// gives both without sorting every message of the chat. Outside the layout
// versions, as the indexes above.
constexpr const char* kChatHistoryIndex =
    "CREATE INDEX IF NOT EXISTS harness_messages_chat_history ON "
    "harness_messages(chat_id, server_seq IS NULL, server_seq, id);";

constexpr std::chrono::milliseconds kStartLockWait{60000};

}  // namespace

Result<std::shared_ptr<HarnessService>> open_harness_db(const fs::path& path, WallClock clock) {
  if (path.has_parent_path()) VELKA_TRY(platform::create_dirs(path.parent_path()));
  // Only a file that was there before gets backup copies.
  bool existed_before = platform::file_exists(path);
  auto db =
      VELKA_TRY(platform::SqliteConnection::open(path, platform::SqliteOpen::kReadWriteCreate));
  // Foreign keys hold for the connection's whole life (deleting a chat
  // deletes its messages); the switch is ignored inside a transaction.
  VELKA_TRY(db.execute_batch("PRAGMA foreign_keys = ON;"));
  // The whole start runs under the write lock, the version read inside it:
  // programs starting together on one file take turns, and each later one
  // finds the work done. A file without any table holds nothing worth a copy
  // (it may be one that another start has only just created). A migration of
  // a long history holds the lock longer than a write would, so the start
  // waits for it longer than the connection's usual time.
  auto start = [&]() -> Result<void> {
    bool has_layout = VELKA_TRY(db.query_row("SELECT EXISTS(SELECT 1 FROM sqlite_master)", {},
                                             [](const platform::SqliteStatement& row) {
                                               return row.column_i64(0);
                                             })) != 0;
    VELKA_TRY(db.execute_batch(kBaseSchema));
    VELKA_TRY(migrate_harness_db(db, path, existed_before && has_layout));
    VELKA_TRY(db.execute_batch(kUsageSchema));
    VELKA_TRY(db.execute_batch(kPendingOutboxIndex));
    VELKA_TRY(db.execute_batch(kChatHistoryIndex));
    return db.execute_batch(kUnsentEntityIndex);
  };
  VELKA_TRY(db.set_busy_timeout(kStartLockWait));
  VELKA_TRY(db.transaction(start));
  VELKA_TRY(db.set_busy_timeout(kBusyTimeout));

  auto service = std::make_shared<HarnessService>();
  service->db = std::make_shared<PoisonMutex<platform::SqliteConnection>>(std::move(db));
  std::thread(harness_sweep_loop, std::weak_ptr<PoisonMutex<RunMap>>(service->warm),
              std::move(clock), std::chrono::milliseconds(kSweepInterval))
      .detach();
  return service;
}

int64_t epoch_ms(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string harness_config_fingerprint(std::string_view text) {
  return platform::sha256_hex(text);
}

bool harness_has_running(HarnessService& service) {
  auto runs = service.runs->lock();
  return !runs || !(*runs)->empty();
}

void harness_stop_all(HarnessService& service) {
  // No stop thread: the program is ending. The bridges are asked to end, so
  // that the commands and servers their engines started end with them, and
  // what has not ended after a short while is killed.
  std::vector<HarnessRun> ending;
  for (auto* map : {&service.runs, &service.warm}) {
    auto guard = (*map)->lock();
    if (!guard) continue;
    for (auto& [key, run] : **guard) ending.push_back(std::move(run));
    (*guard)->clear();
  }
  std::vector<platform::Child*> children;
  for (auto& run : ending) children.push_back(&run.child);
  platform::end_children(children, std::chrono::steady_clock::now() + kShutdownGrace);
}

std::chrono::milliseconds harness_stop_grace() {
  const char* grace = std::getenv("VELKA_TEST_HARNESS_GRACE_MS");
  if (grace == nullptr || !shell::test_hooks_enabled()) return kStopGrace;
  return std::chrono::milliseconds(std::strtoll(grace, nullptr, 10));
}

platform::ExitStatus stop_child_process(platform::Child child) {
  const auto deadline = std::chrono::steady_clock::now() + harness_stop_grace();
  do {
    if (auto status = child.try_wait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return child.kill_group();
}

void stop_harness_process(platform::Child child) {
  std::thread([process = std::move(child)]() mutable {
    stop_child_process(std::move(process));
  }).detach();
}

void drop_harness_process(HarnessRun run) {
  run.child.close_stdin();
  stop_harness_process(std::move(run.child));
}

std::optional<std::string> oldest_entry(const RunMap& warm) {
  const std::pair<const std::string, HarnessRun>* oldest = nullptr;
  for (const auto& entry : warm) {
    if (oldest == nullptr || entry.second.last_used < oldest->second.last_used) oldest = &entry;
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->first;
}

void keep_warm(RunMap& warm, HarnessRun run, int64_t now_ms) {
  run.last_used = now_ms;
  if (auto earlier = warm.extract(run.chat_id)) earlier.mapped().child.release();
  std::string chat_id = run.chat_id;
  warm.emplace(std::move(chat_id), std::move(run));
  if (warm.size() <= kMaxWarm) return;
  if (auto oldest = oldest_entry(warm))
    drop_harness_process(std::move(warm.extract(*oldest).mapped()));
}

void sweep_warm(RunMap& warm, const WallClock& clock) {
  std::vector<std::string> idle;
  for (const auto& [chat_id, run] : warm) {
    int64_t now = epoch_ms(clock());
    int64_t idle_ms = 0;
    if (__builtin_sub_overflow(now, run.last_used, &idle_ms)) {
      idle_ms = run.last_used < 0 ? std::numeric_limits<int64_t>::max()
                                  : std::numeric_limits<int64_t>::min();
    }
    if (idle_ms > kWarmIdleLimitMs) idle.push_back(chat_id);
  }
  for (const auto& chat_id : idle) drop_harness_process(std::move(warm.extract(chat_id).mapped()));
}

void harness_sweep_loop(std::weak_ptr<PoisonMutex<RunMap>> warm, WallClock clock,
                        std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    auto map = warm.lock();
    if (!map) return;
    if (auto guard = map->lock()) sweep_warm(**guard, clock);
  }
}

}  // namespace velka::harness
