/*
 * Connects the main window and the artifact windows to the artifact store, the local page server,
 * the embedded browser view and the desktop's opener. Commands on a project's pages first import
 * what is staged for it and then work in the folder that import returns. Browser view commands
 * pass the application and the shared WebView state on to artifacts. Toolbar commands carry no
 * window id: the label of the calling webview tells the body which window is meant. A step that
 * fails ends its command, so later steps do not run, but what earlier steps did stays done.
 */
#include "app/artifact_wrappers.hpp"

#include <algorithm>

#include "artifacts/artifact_server.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/artifact_windows.hpp"
#include "artifacts/web_view.hpp"
#include "json/write.hpp"
#include "shell/desktop_plugins.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

std::string to_json_ai_artifacts(const std::vector<records::ArtifactSummary>& summaries) {
  return json::to_text(summaries);
}

std::string to_json_artifact_changes(const std::vector<records::ArtifactChange>& changes) {
  return json::to_text(changes);
}

// Joins values that are already JSON into one array. The size test spots the first element, as out
// then holds just the bracket: for 1 and 2 it grows from "[" to "[1", then "[1,2", and ends as
// "[1,2]". An empty list gives "[]". The test works because the text of a JSON value is never
// empty.
std::string to_json_value_list(const std::vector<json::Value>& values) {
  std::string out = "[";
  for (const json::Value& value : values) {
    if (out.size() > 1) out += ',';
    out += json::to_text(value);
  }
  return out + "]";
}

}  // namespace

CommandResult cmd_ai_artifact_list(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  // The import has to come first, since it returns the folder that is listed. When it fails the
  // caller gets the error, not a list without the staged pages.
  std::string folder = VELKA_TRY(artifacts::import_staged_artifacts(*workspace, project));
  return reply_json(to_json_ai_artifacts(artifacts::list_ai_artifacts(folder)));
}

CommandResult cmd_ai_artifact_changes(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  uint64_t since = VELKA_TRY(arg_u64(ctx, "since"));
  std::string folder = VELKA_TRY(artifacts::import_staged_artifacts(*workspace, project));
  // The caller's since value goes on unchanged; which changes count as newer is decided in
  // collect_artifact_changes. Staged pages were imported just before, so they are in the folder
  // when it looks.
  return reply_json(to_json_artifact_changes(artifacts::collect_artifact_changes(folder, since)));
}

CommandResult cmd_ai_artifact_url(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  // A call without a version leaves this empty, and open_artifact_page chooses what to show; no
  // default is filled in here.
  auto version = VELKA_TRY(arg_optional_record<uint32_t>(ctx, "version"));
  std::string folder = VELKA_TRY(artifacts::import_staged_artifacts(*workspace, project));
  auto page = VELKA_TRY(artifacts::open_artifact_page(*server, folder, id, version));
  return reply_json(artifacts::to_json_artifact_url(page));
}

CommandResult cmd_ai_artifact_comments(CommandContext& ctx) {
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  return reply_json(to_json_value_list(VELKA_TRY(artifacts::artifact_comments(*server))));
}

CommandResult cmd_ai_artifact_comment_remove(CommandContext& ctx) {
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(artifacts::remove_artifact_comment(*server, id));
  return reply_null();
}

CommandResult cmd_ai_artifact_reveal(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string folder = VELKA_TRY(artifacts::import_staged_artifacts(*workspace, project));
  records::Meta meta = VELKA_TRY(artifacts::load_artifact_meta(folder, id));
  // The newest version is the one with the highest n, not the last in the list: versions 1, 3, 2
  // give 3. The empty test is required, because std::ranges::max on an empty range is undefined
  // behaviour; without versions the number stays 1 and artifact_version_path decides whether that
  // has a file.
  uint32_t newest = 1;
  if (!meta.versions.empty()) newest = std::ranges::max(meta.versions, {}, &records::Version::n).n;
  auto file = VELKA_TRY(artifacts::artifact_version_path(folder, meta, newest));
  // The opener is looked up last, so an import or metadata failure is reported ahead of a missing
  // opener, and the import has already taken place by then. The lookup gives a null handle when
  // the service is absent, so it must be tested before use.
  auto opener = ctx.app.state<shell::DesktopServices>();
  if (!opener) return fail(missing_state_text("opener", ctx.cmd()));
  VELKA_TRY(opener->reveal({file.string()}));
  return reply_null();
}

CommandResult cmd_web_open(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  std::string url = VELKA_TRY(arg_text(ctx, "url"));
  auto lock_origin = VELKA_TRY(arg_optional_bool(ctx, "lockOrigin"));
  // A call that leaves lockOrigin out counts as false, so the lock has to be asked for.
  VELKA_TRY(artifacts::web_open(ctx.app, *state, url, lock_origin.value_or(false)));
  return reply_null();
}

CommandResult cmd_web_navigate(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  std::string url = VELKA_TRY(arg_text(ctx, "url"));
  auto lock_origin = VELKA_TRY(arg_optional_bool(ctx, "lockOrigin"));
  // The default is the same as for opening: a navigation without lockOrigin passes false and does
  // not repeat the value given to cmd_web_open. A caller that wants the lock has to send it with
  // each navigation.
  VELKA_TRY(artifacts::web_navigate(ctx.app, *state, url, lock_origin.value_or(false)));
  return reply_null();
}

CommandResult cmd_web_bounds(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  // The bounds are read as one record, so a call with unreadable bounds ends here and web_bounds
  // is not called with half of them.
  auto bounds = VELKA_TRY(arg_record<records::Bounds>(ctx, "bounds"));
  VELKA_TRY(artifacts::web_bounds(ctx.app, *state, bounds));
  return reply_null();
}

CommandResult cmd_web_visible(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  bool visible = VELKA_TRY(arg_bool(ctx, "visible"));
  VELKA_TRY(artifacts::web_visible(ctx.app, *state, visible));
  return reply_null();
}

CommandResult cmd_web_nav(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  std::string action = VELKA_TRY(arg_text(ctx, "action"));
  // The action is passed on as plain text without a check here; web_nav decides which words it
  // accepts.
  VELKA_TRY(artifacts::web_nav(ctx.app, *state, action));
  return reply_null();
}

CommandResult cmd_web_close(CommandContext& ctx) {
  auto state = VELKA_TRY(take_state<artifacts::WebView>(ctx, "webView"));
  VELKA_TRY(artifacts::web_close(ctx.app, *state));
  return reply_null();
}

CommandResult cmd_artifact_window_open(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto version = VELKA_TRY(arg_optional_record<uint32_t>(ctx, "version"));
  auto geometry = VELKA_TRY(arg_optional_record<records::Geometry>(ctx, "geometry"));
  // The windows state goes in as the handle itself, while the server and the workspace are
  // dereferenced. The body therefore receives something it can hold on to, not just a reference
  // for the length of the call; keep this difference when changing the signature.
  VELKA_TRY(artifacts::artifact_window_open(ctx.app, windows, *server, *workspace, project, id,
                                            version, geometry));
  return reply_null();
}

CommandResult cmd_artifact_window_update(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string project = VELKA_TRY(arg_text(ctx, "project"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  // The project and id name the page to update, not the calling window, so the main window can
  // send this for a page shown elsewhere. The body's yes or no is the reply.
  return reply_bool(VELKA_TRY(
      artifacts::artifact_window_update(ctx.app, *windows, *server, *workspace, project, id)));
}

CommandResult cmd_artifact_window_reload(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  auto server = VELKA_TRY(take_state<artifacts::ArtifactServer>(ctx, "server"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  // The window to reload is found by the label of the webview that made the call. A toolbar thus
  // acts on its own window and cannot name another one by an argument.
  VELKA_TRY(artifacts::artifact_window_reload(ctx.app, *windows, *server, *workspace,
                                              ctx.call.webview_label()));
  return reply_null();
}

CommandResult cmd_artifact_window_list(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  return reply_json(artifacts::to_json_artifact_windows(
      VELKA_TRY(artifacts::artifact_window_list(ctx.app, *windows))));
}

CommandResult cmd_artifact_window_to_velka(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  VELKA_TRY(artifacts::artifact_window_to_velka(ctx.app, *windows, ctx.call.webview_label()));
  return reply_null();
}

CommandResult cmd_artifact_window_control(CommandContext& ctx) {
  auto action = VELKA_TRY(arg_record<records::WindowAction>(ctx, "action"));
  // This needs the application and the label but no ArtifactWindows state, unlike most of the
  // toolbar commands around it. The action is parsed into its record type first, so one that does
  // not parse never reaches the window.
  return reply_bool(
      VELKA_TRY(artifacts::artifact_window_control(ctx.app, ctx.call.webview_label(), action)));
}

CommandResult cmd_artifact_window_pin(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  bool pinned = VELKA_TRY(arg_bool(ctx, "pinned"));
  // The wanted state is sent in full instead of being toggled, so repeating a call asks for the
  // same result again.
  VELKA_TRY(artifacts::artifact_window_pin(ctx.app, *windows, ctx.call.webview_label(), pinned));
  return reply_null();
}

CommandResult cmd_artifact_window_comment(CommandContext& ctx) {
  VELKA_TRY(artifacts::artifact_window_comment(ctx.app, ctx.call.webview_label()));
  return reply_null();
}

CommandResult cmd_artifact_window_info(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  return reply_json(artifacts::artifact_window_info_to_value(
      VELKA_TRY(artifacts::artifact_window_info(*windows, ctx.call.webview_label()))));
}

CommandResult cmd_artifact_window_reveal(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  auto opener = ctx.app.state<shell::DesktopServices>();
  // Here the opener is tested before any work starts, whereas cmd_ai_artifact_reveal tests it
  // after its import. The missing object is named in the error together with the command.
  if (!opener) return fail(missing_state_text("opener", ctx.cmd()));
  VELKA_TRY(
      artifacts::artifact_window_reveal(*windows, *workspace, *opener, ctx.call.webview_label()));
  return reply_null();
}

CommandResult cmd_artifact_window_browser(CommandContext& ctx) {
  auto windows = VELKA_TRY(take_state<artifacts::ArtifactWindows>(ctx, "windows"));
  // The address is optional: without one the body gets an empty optional along with the window's
  // label and has to settle what to open. An unreadable url is reported before a missing opener,
  // because it is read first.
  auto url = VELKA_TRY(arg_optional_text(ctx, "url"));
  auto opener = ctx.app.state<shell::DesktopServices>();
  if (!opener) return fail(missing_state_text("opener", ctx.cmd()));
  VELKA_TRY(artifacts::artifact_window_browser(*windows, *opener, ctx.call.webview_label(), url));
  return reply_null();
}

}  // namespace velka::app
