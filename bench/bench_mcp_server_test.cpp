// The MCP server test (`mcp_server_test`) of a stdio server: each call starts
// the probe script under node, which starts the fake MCP server, asks for its
// tools and ends it. One call per repetition, 20 repetitions, so the median
// is the figure (node's start included).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "support/fake_credentials.hpp"
#include "tools/mcp_probe.hpp"
#include "tools/mcp_registry.hpp"

namespace {

void BM_McpServerTestStdio(benchmark::State& state) {
  velka::records::McpServer server;
  server.id = "s1";
  server.name = "fake";
  server.transport = "stdio";
  server.command = "node";
  server.args = {std::string(VELKA_SOURCE_DIR) + "/tests/fakes/fake-mcp-server.mjs", "stdio"};
  server.agents = {"codex"};
  velka::tools::McpRegistryData data;
  data.servers = {server};
  data.profiles.active = "default";
  velka::tools::McpRegistry registry{"", "",
                                     velka::PoisonMutex<velka::tools::McpRegistryData>(data)};
  velka::testing::FakeCredentials credentials;
  for (auto _ : state) {
    auto names = velka::tools::mcp_server_test(registry, "s1", credentials);
    if (!names || names->size() != 1 || names->front() != "echo") {
      state.SkipWithError(names ? "unexpected tool list" : names.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_McpServerTestStdio)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
