#pragma once
// The knowledge commands of the pages: each resolves the project folder,
// builds one knowledge bridge request and hands back the bridge's value
// unchanged. The commands never touch the knowledge tables themselves.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "memory/knowledge.hpp"
#include "platform/bridge_paths.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::memory {

// Where the bridge is looked for and how long it may take: the program's own
// folders and the runner's limit, or a test's.
struct KnowledgeBridge {
  platform::BridgeFolders folders = platform::program_bridge_folders();
  std::chrono::milliseconds limit = learning_limit();
};

// Whether a request carries the author context of the change.
enum class AuthorContext { kNone, kUser };

// One bridge run for the project of `cwd`: {op, dbPath, projectId, input,
// context}. The context is null unless asked for.
Result<json::Value> learning_command(shell::App& app, workspace::Workspace& workspace,
                                     std::string_view cwd, std::string_view op, json::Value input,
                                     AuthorContext context, const KnowledgeBridge& bridge = {});

// {"entries": the list, "enabled": the learning switch}: two bridge runs, the
// second only after the first succeeded.
Result<json::Value> learning_list(shell::App& app, workspace::Workspace& workspace,
                                  std::string_view cwd, const std::optional<std::string>& query,
                                  const KnowledgeBridge& bridge = {});

Result<json::Value> learning_versions(shell::App& app, workspace::Workspace& workspace,
                                      std::string_view cwd, std::string_view id,
                                      const KnowledgeBridge& bridge = {});

// `kind` must be exactly "skill" or "memory"; any other text is refused
// before the project is resolved.
Result<json::Value> learning_save(shell::App& app, workspace::Workspace& workspace,
                                  std::string_view cwd, std::string_view kind, json::Value input,
                                  const KnowledgeBridge& bridge = {});

Result<json::Value> learning_change(shell::App& app, workspace::Workspace& workspace,
                                    std::string_view cwd, json::Value input,
                                    const KnowledgeBridge& bridge = {});

Result<json::Value> learning_set_enabled(shell::App& app, workspace::Workspace& workspace,
                                         std::string_view cwd, bool enabled,
                                         const KnowledgeBridge& bridge = {});

// A lesson of a dream analysis, always a project memory of the resolved
// project, written by "harness" with the chat it came from.
Result<json::Value> learning_dream_save(shell::App& app, workspace::Workspace& workspace,
                                        std::string_view cwd, std::string_view body,
                                        std::string_view source,
                                        const KnowledgeBridge& bridge = {});

// The body of the thread the start leaves running: rewrites the skill files
// and reports a failure as a `velka://learning` event.
void learning_rematerialize_thread(shell::App& app, const KnowledgeBridge& bridge = {});

}  // namespace velka::memory
