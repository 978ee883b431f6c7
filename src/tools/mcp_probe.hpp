#pragma once
// Which tools an MCP server offers, asked by the probe script
// `mcp-probe.mjs` of the bridge folder under the node runtime: the core
// writes it one description of the server and reads the tool names, or a
// failure kind that becomes a German message. The script bounds its own wait
// (30 seconds for an unanswered server); the core waits for it without a
// limit and reads its whole output. No probe changes stored data.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/credentials.hpp"

namespace velka::tools {

struct McpRegistry;

// The message of a failure kind the script reports ("timeout", "forbidden",
// …); every other value, a missing one included, gives the general one.
std::string mcp_probe_failure_text(const json::Value* kind);

// Runs the script once with the request on its standard input and reads its
// answer. Runs on a blocking thread.
Result<std::vector<std::string>> mcp_probe_blocking(const std::filesystem::path& node,
                                                    const std::filesystem::path& script,
                                                    const json::Value& request);

// The probe with the program's node runtime and its bridge folder's script,
// on the blocking-thread pool.
Result<std::vector<std::string>> run_mcp_probe(const json::Value& request);

// The request of a server test: the active profile's server with this id as
// its JSON object, with `headers` holding its stored access token, if any.
Result<json::Value> mcp_server_test_request(
    McpRegistry& registry, std::string_view id,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

// Command `mcp_server_test`: probes the active profile's server with this id,
// with its stored access token as the request's `headers`.
Result<std::vector<std::string>> mcp_server_test(
    McpRegistry& registry, std::string_view id,
    platform::CredentialBackend& credentials = platform::secret_service_credentials());

}  // namespace velka::tools
