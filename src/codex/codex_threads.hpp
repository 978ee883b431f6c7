#pragma once
// Codex chats are threads of the app server. The program keeps none itself:
// it lists them per project folder, creates them with its MCP bridge
// configuration, reads them for display, resumes them before a turn and
// starts the compaction of their context.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::workspace {
struct Workspace;
}

namespace velka::codex {

struct CodexConnection;
struct CodexService;

// The thread's `cwd` names the folder: "Dieser Chat gehört zu einem anderen
// Projekt." when it names another one, "Chat hat keinen Projektpfad." when it
// is missing or no text.
Result<void> check_thread_project(const json::Value& thread, std::string_view cwd);

// Keeps, in their order, the entries whose `cwd` is a text naming the folder.
void retain_threads_in_cwd(json::Array& threads, std::string_view cwd);

// The thread a turn runs on: the cached thread of a fresh entry as it is
// (checked, no request), otherwise the thread read and resumed with the
// folder and the configuration.
Result<json::Value> ensure_codex_thread(CodexConnection& connection,
                                        const std::optional<json::Value>& cached,
                                        std::string_view thread_id, std::string_view cwd,
                                        const json::Value& config);

// Up to 20 pages of thread/list for the folder: {data, nextCursor}.
Result<json::Value> list_codex_threads(std::string_view cwd, std::optional<std::string> cursor,
                                       CodexConnection& connection);

// Reads, resumes and starts the compaction of a thread.
Result<json::Value> compact_codex_thread(CodexConnection& connection, std::string_view thread_id,
                                         std::string_view cwd, const json::Value& config);

// Commands.
Result<json::Value> codex_thread_list(shell::App& app, CodexService& service,
                                      workspace::Workspace& workspace, std::string_view cwd,
                                      std::optional<std::string> cursor);
Result<json::Value> codex_thread_new(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, std::string_view cwd);
Result<json::Value> codex_thread_read(shell::App& app, CodexService& service,
                                      workspace::Workspace& workspace, std::string_view cwd,
                                      std::string_view thread_id);
Result<json::Value> codex_thread_compact(shell::App& app, CodexService& service,
                                         workspace::Workspace& workspace, std::string_view cwd,
                                         std::string_view thread_id);

}  // namespace velka::codex
