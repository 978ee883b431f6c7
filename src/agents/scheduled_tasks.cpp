#include "agents/scheduled_tasks.hpp"

#include <chrono>

#include "common/ids.hpp"
#include "platform/sqlite.hpp"
#include "platform/unicode.hpp"
#include "records/text_helpers.hpp"

namespace velka::agents {
namespace {

namespace fs = std::filesystem;
using platform::SqliteConnection;
using platform::SqliteStatement;
using records::Task;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,"
    "next_run INTEGER NOT NULL,enabled INTEGER NOT NULL);";

constexpr size_t kNameMaxBytes = 120;
constexpr size_t kPromptMaxBytes = 16000;
constexpr uint64_t kIntervalMin = 5;
constexpr uint64_t kIntervalMax = 525600;
constexpr uint64_t kNextRunMax = 4000000000000;
constexpr size_t kStatusMaxChars = 500;
constexpr uint64_t kMinuteMs = 60000;

bool blank(std::string_view text) {
  return platform::trim_white_space(text).empty();
}

// A fresh connection to the active profile's file, created with its table
// when missing; the folder itself must exist.
Result<SqliteConnection> open_tasks_db(const TaskEnv& env) {
  fs::path dir = VELKA_TRY(env.data_dir());
  auto db =
      VELKA_TRY(SqliteConnection::open(dir / kTasksDbName, platform::SqliteOpen::kReadWriteCreate));
  VELKA_TRY(db.set_busy_timeout(std::chrono::milliseconds(5000)));
  VELKA_TRY(db.execute_batch(kCreateTable));
  return db;
}

Result<Task> read_payload(const SqliteStatement& row) {
  std::string payload = VELKA_TRY(row.column_text(0));
  return records::task_from_text(payload);
}

// Whether one of the listed tasks carries this id.
const Task* find_task(const std::vector<Task>& tasks, std::string_view id) {
  for (const Task& task : tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

}  // namespace

uint64_t task_clock_now() {
  int64_t now = now_epoch_ms();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

bool task_is_valid(const Task& task) {
  if (blank(task.name) || task.name.size() > kNameMaxBytes) return false;
  if (blank(task.prompt) || task.prompt.size() > kPromptMaxBytes) return false;
  if (task.agent != "codex" && task.agent != "claude" && task.agent != "harness") return false;
  if (task.cwd.empty()) return false;
  if (task.interval_minutes < kIntervalMin || task.interval_minutes > kIntervalMax) return false;
  if (task.next_run > kNextRunMax) return false;
  if (task.agent == "harness" && (blank(task.provider) || blank(task.model))) return false;
  return true;
}

Result<std::vector<Task>> scheduled_task_list(const TaskEnv& env) {
  auto db = VELKA_TRY(open_tasks_db(env));
  auto query = VELKA_TRY(db.prepare("SELECT payload FROM tasks ORDER BY next_run"));
  std::string profile = VELKA_TRY(env.profile_id());
  std::vector<Task> tasks;
  while (VELKA_TRY(query.step())) {
    Task task = VELKA_TRY(read_payload(query));
    if (task.profile_id == profile) tasks.push_back(std::move(task));
  }
  return tasks;
}

Result<Task> scheduled_task_save(const TaskEnv& env, Task task) {
  std::string profile = VELKA_TRY(env.profile_id());
  const bool is_new = task.id.empty();
  if (is_new) {
    task.profile_id = profile;
  } else {
    auto listed = VELKA_TRY(scheduled_task_list(env));
    const Task* stored = find_task(listed, task.id);
    if (stored == nullptr || stored->profile_id != task.profile_id) {
      return fail(std::string(kTaskOtherProfileText));
    }
  }
  if (!task_is_valid(task)) return fail(std::string(kTaskCheckText));
  VELKA_TRY(env.check_project(task.cwd));
  if (is_new) {
    task.id = uuid_v4();
    task.last_status = kTaskNewStatus;
  } else if (!is_uuid_form(task.id)) {
    return fail(std::string(kTaskBadIdText));
  }
  auto db = VELKA_TRY(open_tasks_db(env));
  VELKA_TRY(
      db.execute("INSERT INTO tasks VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                 "payload=excluded.payload,next_run=excluded.next_run,enabled=excluded.enabled",
                 {task.id, records::serialize_task(task), static_cast<int64_t>(task.next_run),
                  task.enabled ? 1 : 0}));
  return task;
}

Result<void> scheduled_task_delete(const TaskEnv& env, std::string_view id) {
  auto listed = VELKA_TRY(scheduled_task_list(env));
  if (find_task(listed, id) == nullptr) return fail(std::string(kTaskOtherProfileText));
  auto db = VELKA_TRY(open_tasks_db(env));
  VELKA_TRY(db.execute("DELETE FROM tasks WHERE id=?", {id}));
  return {};
}

Result<std::optional<Task>> scheduled_task_claim(const TaskEnv& env, std::string_view id) {
  auto listed = VELKA_TRY(scheduled_task_list(env));
  if (find_task(listed, id) == nullptr) return std::optional<Task>();
  auto db = VELKA_TRY(open_tasks_db(env));
  const uint64_t now = env.now_ms();
  return db.transaction(
      [&]() -> Result<std::optional<Task>> {
        auto found = VELKA_TRY(
            db.query_optional("SELECT payload FROM tasks WHERE id=? AND enabled=1 AND next_run<=?",
                              {id, static_cast<int64_t>(now)}, read_payload));
        if (!found) return std::optional<Task>();
        Task task = std::move(*found);
        // A stored task that breaks a rule stays due and keeps failing here,
        // rather than running with values the form would never have let pass.
        if (!task_is_valid(task)) return fail(std::string(kTaskCheckText));
        // Counted from now, so that any number of missed due times gives one run.
        task.next_run = now + task.interval_minutes * kMinuteMs;
        task.last_status = kTaskClaimedStatus;
        VELKA_TRY(
            db.execute("UPDATE tasks SET payload=?,next_run=? WHERE id=?",
                       {records::serialize_task(task), static_cast<int64_t>(task.next_run), id}));
        return std::optional<Task>(std::move(task));
      },
      platform::TransactionStart::kDeferred);
}

Result<void> scheduled_task_result(const TaskEnv& env, std::string_view id,
                                   std::string_view status) {
  auto db = VELKA_TRY(open_tasks_db(env));
  return db.transaction(
      [&]() -> Result<void> {
        auto found = VELKA_TRY(
            db.query_optional("SELECT payload FROM tasks WHERE id=?", {id}, read_payload));
        // The result of a task deleted meanwhile is dropped.
        if (!found) return {};
        Task task = std::move(*found);
        task.last_status = records::take_chars(status, kStatusMaxChars);
        VELKA_TRY(db.execute("UPDATE tasks SET payload=? WHERE id=?",
                             {records::serialize_task(task), id}));
        return {};
      },
      platform::TransactionStart::kDeferred);
}

}  // namespace velka::agents
