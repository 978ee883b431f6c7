/*
 * Reads one bridge's output line by line, stores what belongs in the chat or the usage table, and
 * then emits the line as an event. The shared current_run slot names the turn a line belongs to;
 * while it is empty, lines are dropped. A "completed" line takes the run out of `runs` and either
 * keeps the process warm or stops it, and the same loop goes on reading for the next turn. When
 * the output ends, the process is removed from both maps, and a turn still open gets a failed
 * completion in place of the missing one.
 */
#include "agents/harness_event_loop.hpp"

#include <utility>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "harness/harness_projects.hpp"
#include "harness/usage.hpp"
#include "json/parse.hpp"
#include "platform/line_reader.hpp"

namespace velka::agents {

namespace {

constexpr std::size_t kMaxQuestionTexts = 5;

int64_t now_ms() {
  return harness::epoch_ms(std::chrono::system_clock::now());
}

void emit_harness(HarnessLoopContext& context, const std::string& run_id, json::Value event) {
  (void)context.app->emit(
      "velka://harness",
      json::Object{{"chatId", context.chat_id}, {"event", std::move(event)}, {"runId", run_id}});
}

// A failed write is dropped: the event still goes out.
template <class Write>
void store(HarnessLoopContext& context, Write write) {
  // The lock is held for this one write and not while the event is sent. If it cannot be taken,
  // the row is skipped.
  auto db = context.db->lock();
  if (db) (void)write(**db);
}

void store_line(HarnessLoopContext& context, std::string_view kind, const json::Value& line) {
  // Kinds without a branch here store nothing and are only forwarded.
  if (kind == "message") {
    const json::Value* text = line.find("text");
    if (text == nullptr || !text->is_string()) return;
    store(context, [&](platform::SqliteConnection& db) {
      return harness::append_harness_message(db, context.chat_id, "assistant", text->as_string(),
                                             now_ms());
    });
  } else if (kind == "usage") {
    const json::Value* id = line.find("id");
    const json::Value* usage = line.find("usage");
    if (id == nullptr || !id->is_string() || usage == nullptr) return;
    auto counts = harness::parse_harness_usage(*usage);
    if (!counts) return;
    store(context, [&](platform::SqliteConnection& db) {
      return harness::record_model_usage(db, id->as_string(), "harness", context.model, *counts);
    });
  } else if (kind == "question") {
    // Questions are stored as the assistant's words and the answers below as the user's, so the
    // stored chat reads as a dialogue.
    auto text = question_event_text(line);
    if (!text) return;
    store(context, [&](platform::SqliteConnection& db) {
      return harness::append_harness_message(db, context.chat_id, "assistant", *text, now_ms());
    });
  } else if (kind == "interactionResolved") {
    const json::Value* answer = line.find("answer");
    if (answer == nullptr) return;
    auto text = interaction_answer_text(*answer);
    if (!text) return;
    store(context, [&](platform::SqliteConnection& db) {
      return harness::append_harness_message(db, context.chat_id, "user", *text, now_ms());
    });
  }
}

void complete_turn(HarnessLoopContext& context, const std::string& run_id,
                   const json::Value& line) {
  // A missing or non-boolean "success" counts as failure, and the process is then not kept warm.
  const json::Value* success_member = line.find("success");
  bool success =
      success_member != nullptr && success_member->is_bool() && success_member->as_bool();
  if (auto runs = context.runs->lock()) {
    // Extracting under the lock means a later cancel or reply no longer finds the run. If the
    // record is already gone, there is no process to keep or stop.
    if (auto entry = (*runs)->extract(run_id)) {
      harness::HarnessRun run = std::move(entry.mapped());
      if (success && context.keep_alive) {
        // `warm` is locked while `runs` is held; code that needs both must take them in this order
        // to avoid a deadlock.
        if (auto warm = context.warm->lock()) {
          harness::keep_warm(**warm, std::move(run), now_ms());
        } else {
          run.child.release();
        }
      } else {
        // Its input stays open: a bridge that lives on is killed after the
        // stop thread's checks.
        harness::stop_harness_process(std::move(run.child));
      }
    }
  }
  // With the slot empty, a process that ends between turns does not report a second completion.
  if (auto slot = context.current_run->lock()) (*slot)->reset();
}

void handle_line(HarnessLoopContext& context, const std::string& raw) {
  auto line = json::parse(raw);
  // A line that is not JSON is skipped and the loop goes on.
  if (!line) return;
  std::string run_id;
  {
    // The id is copied so that the slot's lock ends with this block; complete_turn locks the same
    // slot again.
    auto slot = context.current_run->lock();
    if (!slot || !(*slot)->has_value()) return;
    run_id = ***slot;
  }
  const json::Value* kind = line->is_object() ? line->find("kind") : nullptr;
  if (kind != nullptr && kind->is_string()) {
    if (kind->as_string() == "completed") {
      complete_turn(context, run_id, *line);
    } else {
      store_line(context, kind->as_string(), *line);
    }
  }
  // Uses the copied id, because complete_turn has emptied the slot by now.
  emit_harness(context, run_id, std::move(*line));
}

// The process's input closes first, so a bridge that closed its output but
// still reads its input ends; one that lives on anyway is killed after the
// stop checks. Runs after the record has left its map, outside every lock.
platform::ExitStatus end_process(harness::HarnessRun run) {
  run.child.close_stdin();
  return harness::stop_child_process(std::move(run.child));
}

void end_of_output(HarnessLoopContext& context) {
  context.output.reset();
  std::optional<std::string> run_id;
  // Reading and clearing happen under one lock. An id found here means the turn never saw its
  // "completed" line.
  if (auto slot = context.current_run->lock()) run_id = std::exchange(**slot, std::nullopt);
  std::optional<platform::ExitStatus> status;
  if (run_id) {
    std::optional<harness::HarnessRun> run;
    if (auto runs = context.runs->lock()) {
      if (auto entry = (*runs)->extract(*run_id)) run.emplace(std::move(entry.mapped()));
    }
    if (run) status = end_process(std::move(*run));
  }
  std::optional<harness::HarnessRun> idle;
  if (auto warm = context.warm->lock()) {
    auto found = (*warm)->find(context.chat_id);
    // The chat may already have another process in `warm`. Only a record sharing this loop's slot
    // belongs to the process that ended.
    if (found != (*warm)->end() && found->second.current_run == context.current_run) {
      idle.emplace(std::move((*warm)->extract(found).mapped()));
    }
  }
  if (idle) end_process(std::move(*idle));
  // An idle process may end without the windows being told, since no turn is waiting.
  if (!run_id) return;
  std::string message = "Harness-Verbindung wurde beendet.";
  // An exit with code 1 gives "(Exitcode 1)". Without a record or a regular exit the plain
  // sentence stays.
  if (status && status->exited) {
    message = "Harness-Verbindung wurde beendet (Exitcode " + std::to_string(status->code) + ").";
  }
  emit_harness(context, *run_id,
               json::Object{{"kind", "completed"}, {"message", message}, {"success", false}});
}

}  // namespace

void harness_event_loop(HarnessLoopContext context) {
  platform::LineReader reader(std::move(context.output));
  while (auto line = reader.next()) {
    // Output that is not UTF-8 counts as a broken connection.
    if (!is_valid_utf8(*line)) break;
    handle_line(context, *line);
  }
  // Closed before the process is stopped: after a break on bad UTF-8 the bridge may still be
  // writing, and with no reader left it cannot block on a full pipe.
  reader.close();
  end_of_output(context);
}

std::optional<std::string> question_event_text(const json::Value& event) {
  const json::Value* kind = event.find("kind");
  const json::Value* questions = event.find("questions");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "question") return std::nullopt;
  if (questions == nullptr || !questions->is_array()) return std::nullopt;
  std::string text;
  std::size_t taken = 0;
  for (const auto& question : questions->as_array()) {
    const json::Value* words = question.is_object() ? question.find("question") : nullptr;
    // Entries without a question text are skipped and do not count towards the five.
    if (words == nullptr || !words->is_string()) continue;
    if (taken > 0) text.push_back('\n');
    text += words->as_string();
    // The count is raised after appending, so the fifth text is still included.
    if (++taken == kMaxQuestionTexts) break;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Selections "A" and "B" with the custom text "C" give "A, B; C"; a custom text alone gives just
// "C".
std::optional<std::string> interaction_answer_text(const json::Value& answer) {
  const json::Value* answers = answer.is_object() ? answer.find("answers") : nullptr;
  if (answers == nullptr || !answers->is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& entry : answers->as_array()) {
    if (!entry.is_object()) continue;
    std::string selected;
    if (const json::Value* labels = entry.find("selected");
        labels != nullptr && labels->is_array()) {
      bool first_label = true;
      for (const auto& label : labels->as_array()) {
        if (!label.is_string()) continue;
        if (!first_label) selected += ", ";
        selected += label.as_string();
        first_label = false;
      }
    }
    std::string custom;
    if (const json::Value* free = entry.find("custom"); free != nullptr && free->is_string()) {
      custom = free->as_string();
    }
    std::string line = selected;
    if (!selected.empty() && !custom.empty()) line += "; ";
    line += custom;
    // An answer with neither part leaves no blank line, and `first` stays set until a line has
    // really been written.
    if (line.empty()) continue;
    if (!first) text.push_back('\n');
    text += line;
    first = false;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace velka::agents
