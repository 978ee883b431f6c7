/*
 * Answers the commands on registered project files, on artifact builds and on app control by
 * collecting what a body in artifacts needs and calling it. State objects and named arguments are
 * fetched step by step, and the first that fails ends the command before the body runs. The body's
 * result is then wrapped in the reply form of its command: record, text, value or null. Nothing is
 * kept here between calls; the registry and the workspace come from the program's state.
 */
#include "app/artifact_file_wrappers.hpp"

#include "artifacts/app_control.hpp"
#include "artifacts/artifact_build.hpp"
#include "artifacts/artifact_registry.hpp"
#include "common/blocking.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

// A command on one registered file, named by its `id`.
Result<std::string> with_record_id(CommandContext& ctx,
                                   Result<std::string> (*body)(artifacts::ArtifactRegistry&,
                                                               workspace::Workspace&,
                                                               std::string_view)) {
  auto registry = VELKA_TRY(take_state<artifacts::ArtifactRegistry>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  // The body gets a view of the local id, valid only until it returns. A plain function pointer is
  // enough because preview and image path share this exact signature.
  return body(*registry, *workspace, id);
}

}  // namespace

CommandResult cmd_artifact_list(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<artifacts::ArtifactRegistry>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  return reply_record(VELKA_TRY(artifacts::artifact_list(*registry, *workspace, project)));
}

CommandResult cmd_artifact_create(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<artifacts::ArtifactRegistry>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string relative = VELKA_TRY(arg_text(ctx, "relativePath"));
  std::string content = VELKA_TRY(arg_text(ctx, "content"));
  return reply_record(
      VELKA_TRY(artifacts::artifact_create(*registry, *workspace, project, relative, content)));
}

CommandResult cmd_artifact_register(CommandContext& ctx) {
  auto registry = VELKA_TRY(take_state<artifacts::ArtifactRegistry>(ctx, "store"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string relative = VELKA_TRY(arg_text(ctx, "relativePath"));
  return reply_record(
      VELKA_TRY(artifacts::artifact_register(*registry, *workspace, project, relative)));
}

CommandResult cmd_artifact_preview(CommandContext& ctx) {
  return reply_text(VELKA_TRY(with_record_id(ctx, artifacts::artifact_preview)));
}

CommandResult cmd_artifact_image_path(CommandContext& ctx) {
  return reply_text(VELKA_TRY(with_record_id(ctx, artifacts::artifact_image_path)));
}

CommandResult cmd_artifact_build(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string recipe = VELKA_TRY(arg_text(ctx, "recipe"));
  // The project is resolved before the build starts, so one that does not resolve never reaches
  // run_artifact_build. The lambda below borrows folder and recipe from this frame and must finish
  // before the command returns.
  std::string folder = VELKA_TRY(workspace::resolve_project(*workspace, project));
  return reply_text(
      VELKA_TRY(blocking_value([&] { return artifacts::run_artifact_build(folder, recipe); })));
}

CommandResult cmd_app_control_pending(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto folder = VELKA_TRY(workspace::active_data_dir(ctx.app));
  // The clock goes in as a function, not as a time read here, so the body decides when to ask it.
  return reply_value(json::Value(
      VELKA_TRY(artifacts::app_control_pending(folder, *workspace, artifacts::unix_now_ms))));
}

CommandResult cmd_app_control_reply(CommandContext& ctx) {
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  json::Value result = VELKA_TRY(arg_any(ctx, "result"));
  // The data folder goes in as an unopened Result, unlike in cmd_app_control_pending: when it
  // cannot be found, app_control_reply itself deals with the failure.
  VELKA_TRY(artifacts::app_control_reply(workspace::active_data_dir(ctx.app), id, result));
  return reply_null();
}

}  // namespace velka::app
