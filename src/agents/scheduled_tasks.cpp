#include "agents/scheduled_tasks.hpp"

namespace velka::agents {

Result<void> scheduled_task_result(std::string_view /*id*/, std::string_view /*status*/) {
  // An unknown task changes nothing; the reply is null either way.
  return {};
}

}  // namespace velka::agents
