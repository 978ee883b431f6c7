// The MCP bridge of the bridge folder, run under node as Codex runs it: one
// JSON-RPC message per line.
#include <gtest/gtest.h>

#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;

platform::ChildRun run_script(const char* name, const std::string& input) {
  platform::SpawnOptions options;
  options.argv = {platform::node_runtime_path().string(),
                  (fs::path(VELKA_SOURCE_DIR) / "bridge" / name).string()};
  auto run = platform::run_child(options, input, std::chrono::seconds(20));
  EXPECT_TRUE(run) << run.error();
  return run ? *run : platform::ChildRun{};
}

TEST(McpBridgeScript, AnswersInitializeAndListsNoTools) {
  auto run = run_script(
      "velka-mcp.mjs",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"codex","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n\n"
      R"({"jsonrpc":"2.0","id":"zwei","method":"tools/list","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n");
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"velka","version":"0.1.0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"zwei","result":{"tools":[]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: tools/call"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"result":{}})"
      "\n");
}

}  // namespace
}  // namespace velka
