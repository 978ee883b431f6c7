#pragma once
// The reader thread of one harness bridge process. It serves every turn of
// the process while it is kept warm: stores what the chat shows later and the
// token usage, moves the process to `warm` or stops it when a turn completes,
// and forwards every line as a `velka://harness` event, always after its row
// is stored.

#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "harness/harness_service.hpp"
#include "json/value.hpp"
#include "platform/sqlite.hpp"
#include "platform/unique_fd.hpp"
#include "shell/shell.hpp"

namespace velka::agents {

struct HarnessLoopContext {
  shell::App* app = nullptr;
  std::string chat_id;
  // The model of the process's start; the usage rows carry it.
  std::string model;
  harness::RunSlot current_run;
  std::shared_ptr<PoisonMutex<platform::SqliteConnection>> db;
  std::shared_ptr<PoisonMutex<harness::RunMap>> runs;
  std::shared_ptr<PoisonMutex<harness::RunMap>> warm;
  platform::UniqueFd output;
  bool keep_alive = false;
};

// The thread body; ends when the process's output ends.
void harness_event_loop(HarnessLoopContext context);

// The first five question texts of a "question" event, one per line; none
// when it has none.
std::optional<std::string> question_event_text(const json::Value& event);

// A resolved answer {"answers":[{"selected":[…],"custom":…}]} as text: per
// answer the selections joined by ", ", then "; " and the custom text, one
// answer per line; none when nothing is left.
std::optional<std::string> interaction_answer_text(const json::Value& answer);

}  // namespace velka::agents
