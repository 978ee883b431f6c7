/*
 * Converts a scheduled task between its record and JSON. One key array feeds both the codec and
 * the key lookup, so the number task_field gives for a key is also that field's place in the
 * written text.
 */
#include "records/scheduled_task.hpp"

#include <array>

namespace velka::records {
namespace {

// The keys in field order; the declaration and task_field share them.
constexpr std::array<std::string_view, 12> kTaskKeys = {
    "id",    "profileId",       "name",    "prompt",  "cwd",        "agent", "provider",
    "model", "intervalMinutes", "nextRun", "enabled", "lastStatus",
};

}  // namespace

// Each index must name its own member. Swapping 8 and 9 would still compile, both members being
// uint64_t, and would exchange interval and next run. A missing "profileId" leaves the member at
// "default", while a missing "provider", "model" or "lastStatus" leaves it empty.
const json::Codec& json_codec(const Task*) {
  static const json::Record<Task> record("Task",
                                         {
                                             {kTaskKeys[0], &Task::id},
                                             {kTaskKeys[1], &Task::profile_id, json::kDefault},
                                             {kTaskKeys[2], &Task::name},
                                             {kTaskKeys[3], &Task::prompt},
                                             {kTaskKeys[4], &Task::cwd},
                                             {kTaskKeys[5], &Task::agent},
                                             {kTaskKeys[6], &Task::provider, json::kDefault},
                                             {kTaskKeys[7], &Task::model, json::kDefault},
                                             {kTaskKeys[8], &Task::interval_minutes},
                                             {kTaskKeys[9], &Task::next_run},
                                             {kTaskKeys[10], &Task::enabled},
                                             {kTaskKeys[11], &Task::last_status, json::kDefault},
                                         });
  return record;
}

// Returns the array index, so "nextRun" gives 9. A key inserted in the middle shifts the numbers
// of those after it.
std::optional<size_t> task_field(std::string_view key) {
  for (size_t i = 0; i < kTaskKeys.size(); ++i) {
    if (kTaskKeys[i] == key) return i;
  }
  return std::nullopt;
}

Result<Task> task_from_text(std::string_view text) {
  return json::from_text<Task>(text);
}

Result<Task> task_from_value(const json::Value& value) {
  return json::from_value<Task>(value);
}

std::string serialize_task(const Task& task) {
  return json::to_text(task);
}

}  // namespace velka::records
