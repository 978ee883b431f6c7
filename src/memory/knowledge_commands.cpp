/*
 * Turns a command for a project folder into one JSON request and runs it through run_learning_cli
 * on the blocking pool. Most commands go through learning_command, which resolves the project,
 * adds the database path and project id and decides on the author context. learning_dream_save
 * builds its own request, because its author is not the user. The first failing step ends a
 * command, so the bridge isn't started for a folder that can't be resolved.
 * learning_rematerialize_thread stands apart: it works on the active data folder without a
 * project.
 */
#include "memory/knowledge_commands.hpp"

#include "common/blocking.hpp"
#include "common/utf8.hpp"
#include "harness/harness_projects.hpp"
#include "workspace/profile_data.hpp"
#include "workspace/workspace.hpp"

namespace velka::memory {

namespace fs = std::filesystem;

namespace {

// The last component of the folder; "Projekt" for a root or a name that is
// not UTF-8.
std::string project_name(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // The trailing slashes had to go first, since filename() is empty after a slash: "/home/a/"
  // becomes "/home/a" and gives "a". The loop leaves a lone "/" in place, which gives an empty
  // name and so the fallback.
  std::string name = fs::path(folder).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "Projekt";
  return name;
}

// What every request of a project needs: its folder, id and data folder.
struct ProjectTarget {
  // The resolved folder, not the `cwd` text the command was given.
  std::string folder;
  std::string id;
  fs::path data;
};

// The order matters: the id is asked for the resolved folder, so resolving has to come first.
Result<ProjectTarget> target(shell::App& app, workspace::Workspace& workspace,
                             std::string_view cwd) {
  ProjectTarget t;
  t.folder = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  t.id = VELKA_TRY(harness::harness_project_id(app, t.folder));
  t.data = VELKA_TRY(workspace::active_data_dir(app));
  return t;
}

// Says who makes a change and for which project. `chat` is null for the user's own changes and
// holds the source text for a dream lesson. The skills folder lies in the same data folder as the
// database of the request.
json::Value author_context(const ProjectTarget& t, std::string_view agent, json::Value chat) {
  return json::Value::object({{"agent", std::string(agent)},
                              {"chatId", std::move(chat)},
                              {"projectId", t.id},
                              {"projectName", project_name(t.folder)},
                              {"skillsDir", (t.data / "skills").string()}});
}

// Runs the bridge on the blocking pool; a job that ends without a result
// answers its failure text.
Result<json::Value> run_request(const json::Value& request, const KnowledgeBridge& bridge) {
  // The paths are settled before the job is queued, so a bridge that can't be located fails
  // without using the pool. The job captures these locals by reference and therefore relies on
  // blocking_value not returning before the job has ended.
  fs::path claude = VELKA_TRY(platform::claude_bridge_script(bridge.folders));
  fs::path script = claude.parent_path() / "learning-cli.mjs";
  fs::path node = platform::node_runtime_path(bridge.folders);
  return blocking_value([&] { return run_learning_cli(node, script, request, bridge.limit); });
}

}  // namespace

// `op` and `input` go to the bridge unchecked by this function, so a caller that accepts only
// certain values has to test them first, as learning_save does with `kind`.
Result<json::Value> learning_command(shell::App& app, workspace::Workspace& workspace,
                                     std::string_view cwd, std::string_view op, json::Value input,
                                     AuthorContext context, const KnowledgeBridge& bridge) {
  ProjectTarget t = VELKA_TRY(target(app, workspace, cwd));
  json::Value request = json::Value::object(
      {{"context",
        context == AuthorContext::kUser ? author_context(t, "user", json::Value()) : json::Value()},
       {"dbPath", (t.data / "harness.sqlite").string()},
       {"input", std::move(input)},
       {"op", std::string(op)},
       {"projectId", t.id}});
  return run_request(request, bridge);
}

Result<json::Value> learning_list(shell::App& app, workspace::Workspace& workspace,
                                  std::string_view cwd, const std::optional<std::string>& query,
                                  const KnowledgeBridge& bridge) {
  // Deleted entries are asked for as well, and a missing query is sent as an empty text.
  json::Value entries = VELKA_TRY(learning_command(
      app, workspace, cwd, "list",
      json::Value::object({{"includeDeleted", true}, {"query", query.value_or("")}}),
      AuthorContext::kNone, bridge));
  // A separate process with its own time limit: with 3000 ms the two runs may take about 6000 ms
  // together. A change made between them can show in the switch but not in the list.
  json::Value enabled = VELKA_TRY(learning_command(app, workspace, cwd, "enabled", json::Object{},
                                                   AuthorContext::kNone, bridge));
  return json::Value::object({{"enabled", std::move(enabled)}, {"entries", std::move(entries)}});
}

Result<json::Value> learning_versions(shell::App& app, workspace::Workspace& workspace,
                                      std::string_view cwd, std::string_view id,
                                      const KnowledgeBridge& bridge) {
  return learning_command(app, workspace, cwd, "versions",
                          json::Value::object({{"id", std::string(id)}}), AuthorContext::kNone,
                          bridge);
}

Result<json::Value> learning_save(shell::App& app, workspace::Workspace& workspace,
                                  std::string_view cwd, std::string_view kind, json::Value input,
                                  const KnowledgeBridge& bridge) {
  // The kind only selects the operation name; `input` is passed on unchanged. The comparison is
  // exact, so "Skill" yields nullptr and is refused.
  const char* op = kind == "skill" ? "saveSkill" : kind == "memory" ? "saveMemory" : nullptr;
  if (op == nullptr) return fail("Unbekannte Wissensart.");
  return learning_command(app, workspace, cwd, op, std::move(input), AuthorContext::kUser, bridge);
}

Result<json::Value> learning_change(shell::App& app, workspace::Workspace& workspace,
                                    std::string_view cwd, json::Value input,
                                    const KnowledgeBridge& bridge) {
  // The user is sent as author, as in learning_save; the kind of change has to be inside `input`.
  return learning_command(app, workspace, cwd, "change", std::move(input), AuthorContext::kUser,
                          bridge);
}

Result<json::Value> learning_set_enabled(shell::App& app, workspace::Workspace& workspace,
                                         std::string_view cwd, bool enabled,
                                         const KnowledgeBridge& bridge) {
  // Sent without an author context, unlike saving and changing an entry.
  return learning_command(app, workspace, cwd, "setEnabled",
                          json::Value::object({{"enabled", enabled}}), AuthorContext::kNone,
                          bridge);
}

Result<json::Value> learning_dream_save(shell::App& app, workspace::Workspace& workspace,
                                        std::string_view cwd, std::string_view body,
                                        std::string_view source, const KnowledgeBridge& bridge) {
  // learning_command can't be used here, as it can only name the user as author. This request has
  // no `projectId` of its own; the project's id and name travel inside the context, and `source`
  // becomes the `chatId` there.
  ProjectTarget t = VELKA_TRY(target(app, workspace, cwd));
  json::Value request = json::Value::object(
      {{"context", author_context(t, "harness", json::Value(std::string(source)))},
       {"dbPath", (t.data / "harness.sqlite").string()},
       {"input", json::Value::object({{"body", std::string(body)}, {"scope", "project"}})},
       {"op", "saveMemory"}});
  return run_request(request, bridge);
}

void learning_rematerialize_thread(shell::App& app, const KnowledgeBridge& bridge) {
  // A thread body has no caller to take the Result, so the failure goes out as an event. Both
  // arguments are references and must stay alive until the run has ended.
  auto done = learning_rematerialize(app, bridge.folders, bridge.limit);
  if (!done) (void)app.emit("velka://learning", json::Value(done.error()));
}

}  // namespace velka::memory
