#pragma once
// Scheduled tasks: prompts that the main window's scheduler starts in chats of
// their own. The tasks of every profile live in scheduled-tasks.sqlite in that
// profile's data folder, one row per task with the whole record as its JSON
// payload; the core hands a due task out once per due time and never starts an
// agent itself. The chat view reports each run's course back here.
//
// Every command opens its own connection and closes it when it ends, so a
// store has no state of its own: what a command needs of the program comes in
// a TaskEnv.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "records/scheduled_task.hpp"

namespace velka::agents {

inline constexpr std::string_view kTasksDbName = "scheduled-tasks.sqlite";

inline constexpr std::string_view kTaskCheckText =
    "Name, Auftrag, Agent, Projekt und Wiederholung (5 Minuten bis 1 Jahr) prüfen.";
inline constexpr std::string_view kTaskOtherProfileText =
    "Aufgabe gehört nicht zum aktiven Profil.";
inline constexpr std::string_view kTaskBadIdText = "Ungültige Aufgaben-ID.";
inline constexpr std::string_view kTaskNewStatus = "Noch nicht ausgeführt";
inline constexpr std::string_view kTaskClaimedStatus =
    "Start angefordert; bei Abbruch nicht automatisch erneut senden";

// What the commands take from the program, each asked when a step needs it;
// a failure text is passed on unchanged.
struct TaskEnv {
  // The active profile's data folder.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The active profile's id.
  std::function<Result<std::string>()> profile_id;
  // Checks that a folder is a registered project.
  std::function<Result<void>(std::string_view cwd)> check_project;
  // Unix epoch milliseconds; the program's clock reads 0 before 1970.
  std::function<uint64_t()> now_ms;
};

// The wall clock in Unix epoch milliseconds, 0 before 1970.
uint64_t task_clock_now();

// True when the task keeps the rules of a stored task (name, prompt, agent,
// folder, interval, due time, and for the harness its provider and model).
bool task_is_valid(const records::Task& task);

// Command `scheduled_task_list`: the active profile's tasks by due time. The
// first stored payload that does not read ends the listing with its message.
Result<std::vector<records::Task>> scheduled_task_list(const TaskEnv& env);

// Command `scheduled_task_save`: a task with an empty id is new and gets an
// id, the active profile and the first status; any other must be one of the
// active profile's tasks and is written as given.
Result<records::Task> scheduled_task_save(const TaskEnv& env, records::Task task);

// Command `scheduled_task_delete`: removes one of the active profile's tasks.
Result<void> scheduled_task_delete(const TaskEnv& env, std::string_view id);

// Command `scheduled_task_claim`: when the active profile's task `id` is
// enabled and due, moves its due time one interval past now and answers it;
// none otherwise.
Result<std::optional<records::Task>> scheduled_task_claim(const TaskEnv& env, std::string_view id);

// Command `scheduled_task_result`: keeps the first 500 characters of `status`
// as the task's last status, whatever its profile; an unknown id changes
// nothing.
Result<void> scheduled_task_result(const TaskEnv& env, std::string_view id,
                                   std::string_view status);

}  // namespace velka::agents
