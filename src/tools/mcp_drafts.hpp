#pragma once
// MCP server proposals that processes outside the program leave as draft
// files `<id>.json` in the active profile's `mcp-drafts` folder, and the
// setup window `mcp-setup` that shows one of them with the draft handed to
// its page before the page's own scripts run. The program never writes a
// draft; it lists, removes and shows them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "records/mcp_server.hpp"
#include "shell/shell.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/workspace.hpp"

namespace velka::tools {

inline constexpr std::string_view kMcpSetupLabel = "mcp-setup";
inline constexpr std::string_view kMcpSetupPage = "mcp-window.html";
inline constexpr std::size_t kMaxDraftBytes = 16000;
inline constexpr std::size_t kMaxListedDrafts = 20;

// The drafts folder below a profile's data folder.
std::filesystem::path mcp_drafts_dir(const std::filesystem::path& data_dir);

// Command `mcp_chat_drafts`: the drafts of the folder, in listing order, that
// are readable, named after their UUID, and whose server belongs to the
// active profile and passes the server rules; at most 20, each as read. A
// bad draft is passed over and stays in the folder; only a folder that
// cannot be listed or a poisoned registry lock fail.
Result<json::Array> mcp_chat_drafts(McpRegistry& registry, const std::filesystem::path& data_dir);

// Command `mcp_chat_dismiss`: removes the draft of this UUID (any of its four
// text forms) under its lower-case hyphenated name, or else a file of the
// same name in other letter case. A draft that is gone already is no error.
Result<void> mcp_chat_dismiss(const std::filesystem::path& data_dir, std::string_view id);

// The draft a setup window is opened with, and its server record.
struct McpSetupDraft {
  json::Value draft;
  records::McpServer server;
};

// Steps of `mcp_setup_open` before any window: the draft's server must
// decode and name one project, which is resolved, and one agent the program
// runs; the server then stands in the draft in full form.
Result<McpSetupDraft> mcp_setup_draft(workspace::Workspace& workspace, json::Value draft);

// The draft as compact JSON, its server's fields in their record order.
std::string mcp_setup_draft_text(const McpSetupDraft& setup);

// The script that hands the draft to the setup page. Drafts come from
// outside: `<`, `>`, `&`, U+2028 and U+2029 are written as escapes, so that
// no text of a draft can end or break the script it stands in.
std::string mcp_setup_context_script(const McpSetupDraft& setup);

// On the window event loop: brings an open setup window to the front (its
// page keeps its draft), or opens it with the draft. `attach_hooks` gives
// the web view the navigation rule of the setup window.
using McpSetupHooks = std::function<void(shell::WebviewConfig&)>;
Result<void> mcp_setup_show(shell::App& app, const McpSetupDraft& setup,
                            const McpSetupHooks& attach_hooks);

// Command `mcp_setup_control`, on the event loop: `drag`, `minimize` or
// `close` for the setup window, when the call came from it.
Result<void> mcp_setup_control(shell::App& app, std::string_view window, std::string_view action);

}  // namespace velka::tools
