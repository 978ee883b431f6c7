#pragma once
// Scheduled tasks: prompts that the main window's scheduler starts in chats of
// their own. The chat view reports each run's course back here.

#include <string_view>

#include "common/result.hpp"

namespace velka::agents {

// Command `scheduled_task_result`: keeps `status` as the task's last status.
// There is no task store yet, so every id is unknown and nothing changes.
Result<void> scheduled_task_result(std::string_view id, std::string_view status);

}  // namespace velka::agents
