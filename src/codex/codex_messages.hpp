#pragma once
// Everything the Codex app server sends: replies go to their waiting request,
// approval requests wait in the connection for the user's decision, other
// server requests are refused, and notifications keep the running turns,
// start the permission reset of auto-run threads, record token usage and go
// on to the pages as `velka://codex` events.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::codex {

struct CodexConnection;

inline constexpr std::string_view kApprovalNotOpenText = "Freigabe ist nicht mehr offen.";

// The value at a JSON pointer ("/params/turn/id"), or nullptr.
const json::Value* value_at(const json::Value& value, std::string_view pointer);

// Sorts one incoming value into a server request, a reply or a notification
// and handles it. Runs on the connection's output reader thread; never fails.
void handle_codex_message(const std::shared_ptr<CodexConnection>& connection,
                          const json::Value& message);

// Answers an open approval with "accept", "decline" or "cancel". The entry
// is taken out before the answer is written, so of two answers to one
// approval only one goes out; a failed write puts it back.
Result<void> answer_codex_approval(CodexConnection& connection, const json::Value& request_id,
                                   std::string_view thread_id, std::string_view decision);

// Whether a tool-call elicitation of the program's own desktop-control tool
// may be accepted without asking: computer use is switched on with a driver
// and the request is a form of kind "mcp_tool_call" from "velka-computer".
bool computer_use_auto_approve(shell::App& app, std::string_view method, const json::Value& params);

}  // namespace velka::codex
