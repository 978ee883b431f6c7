#pragma once
// The MCP servers of all profiles (mcp-servers.json) and the profile list.

namespace velka::tools {

struct McpRegistry {};

}  // namespace velka::tools
