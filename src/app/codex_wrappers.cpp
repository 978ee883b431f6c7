/*
 * Serves the auto-run switches and the Codex threads and turns by passing program state and call
 * arguments to the bodies in codex. Each wrapper takes its state objects first and its arguments
 * after them, so a missing state object is reported before a bad argument. The auto-run getter and
 * setter answer with serialized provider flags, the other commands with the value their body
 * returns. Threads are addressed by id together with the project folder, except when a turn is
 * interrupted.
 */
#include "app/codex_wrappers.hpp"

#include "codex/auto_run.hpp"
#include "codex/codex_auto_run.hpp"
#include "codex/codex_service.hpp"
#include "codex/codex_threads.hpp"
#include "codex/codex_turns.hpp"
#include "memory/memory_store.hpp"
#include "records/auto_run.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

using Images = std::optional<std::vector<std::string>>;

}  // namespace

CommandResult cmd_auto_run_get(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  return reply_json(
      records::serialize_provider_flags(VELKA_TRY(codex::auto_run_get(*store, *workspace, cwd))));
}

CommandResult cmd_auto_run_set(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto journal = VELKA_TRY(take_state<codex::ResetJournal>(ctx, "journal"));
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  auto provider = VELKA_TRY(arg_record<records::Provider>(ctx, "provider"));
  bool enabled = VELKA_TRY(arg_bool(ctx, "enabled"));
  // The reply has the same form as that of cmd_auto_run_get and is built from what the setter
  // returns, so a caller can read both replies with the same code. Besides the store, the setter
  // is given the journal and the service, which the getter does without.
  return reply_json(records::serialize_provider_flags(VELKA_TRY(codex::auto_run_set(
      ctx.app, *store, *workspace, *journal, *service, cwd, provider, enabled))));
}

CommandResult cmd_codex_auto_run_availability(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto journal = VELKA_TRY(take_state<codex::ResetJournal>(ctx, "journal"));
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  // This question takes the same four state objects as the setter, not just the store, and its
  // answer is a free JSON value instead of provider flags.
  return reply_value(VELKA_TRY(
      codex::codex_auto_run_availability(ctx.app, *store, *workspace, *journal, *service, cwd)));
}

CommandResult cmd_codex_thread_list(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  auto cursor = VELKA_TRY(arg_optional_text(ctx, "cursor"));
  // A missing cursor stays an empty optional, which leaves the starting point of the listing to
  // the body. It is moved because nothing here uses it afterwards.
  return reply_value(
      VELKA_TRY(codex::codex_thread_list(ctx.app, *service, *workspace, cwd, std::move(cursor))));
}

CommandResult cmd_codex_thread_new(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  return reply_value(VELKA_TRY(codex::codex_thread_new(ctx.app, *service, *workspace, cwd)));
}

CommandResult cmd_codex_thread_read(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  // The folder goes along with the thread id, so the body can relate the thread to the project; no
  // such check is made here.
  return reply_value(
      VELKA_TRY(codex::codex_thread_read(ctx.app, *service, *workspace, cwd, thread_id)));
}

CommandResult cmd_codex_thread_compact(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  return reply_value(
      VELKA_TRY(codex::codex_thread_compact(ctx.app, *service, *workspace, cwd, thread_id)));
}

// This does not use agent_turn_start, which reads one request record and knows no journal. Here
// the journal is an extra state object, and folder, thread, text and images come as separate
// arguments.
CommandResult cmd_codex_turn_start(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto auto_run = VELKA_TRY(take_state<codex::AutoRunStore>(ctx, "autoRun"));
  auto journal = VELKA_TRY(take_state<codex::ResetJournal>(ctx, "journal"));
  auto memory = VELKA_TRY(take_state<memory::MemoryStore>(ctx, "memory"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  // No images argument gives an empty optional, whereas an empty list gives an optional holding a
  // list of length 0. Both reach the body as they are, so it can tell them apart.
  Images images = VELKA_TRY(arg_optional_record<std::vector<std::string>>(ctx, "images"));
  return reply_value(VELKA_TRY(codex::codex_turn_start(
      ctx.app, *service, *workspace, *auto_run, *journal, *memory, cwd, thread_id, text, images)));
}

// Steering takes the same four arguments as a turn start but not the auto-run store, the journal
// or the memory, so its body cannot consult them through this call.
CommandResult cmd_codex_turn_steer(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  std::string text = VELKA_TRY(arg_text(ctx, "text"));
  Images images = VELKA_TRY(arg_optional_record<std::vector<std::string>>(ctx, "images"));
  return reply_value(VELKA_TRY(
      codex::codex_turn_steer(ctx.app, *service, *workspace, cwd, thread_id, text, images)));
}

CommandResult cmd_codex_turn_interrupt(CommandContext& ctx) {
  auto service = VELKA_TRY(take_state<codex::CodexService>(ctx, "service"));
  std::string thread_id = VELKA_TRY(arg_text(ctx, "threadId"));
  // The thread id alone names the turn to stop; neither folder nor workspace is asked for, so a
  // project that no longer resolves does not block the interrupt here. Unlike the Claude
  // interrupt, which goes by run id and answers null, this one returns the body's value.
  return reply_value(VELKA_TRY(codex::codex_turn_interrupt(ctx.app, *service, thread_id)));
}

}  // namespace velka::app
