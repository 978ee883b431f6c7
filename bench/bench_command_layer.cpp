// One command call through the command layer: guard, lookup in the command
// index, argument decoding, the body and the encoding of the reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "app/setup.hpp"
#include "app/velka.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "records/mcp_server.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless_backend.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/workspace.hpp"

namespace {

// Takes the replies and discards them. Passing the text to DoNotOptimize keeps the compiler from
// dropping the work that built it. An error is consumed just like a success, so the loops in this
// file do not tell the two apart.
struct NullSink : velka::shell::ReplySink {
  void ok_json(std::string t) override { benchmark::DoNotOptimize(t); }
  void ok_raw(std::string) override {}
  void error(std::string m) override { benchmark::DoNotOptimize(m); }
};

// Sets up an app with the guard and a Velka state object, then times the same call over and over.
// args_json has to be valid JSON, because the parse result is dereferenced directly.
void run_calls(benchmark::State& state, const char* cmd, const char* args_json) {
  velka::shell::App app(velka::shell::make_headless_backend(),
                        std::make_shared<velka::shell::Context>());
  app.set_invoke_handler(velka::app::guard_invoke);
  app.manage(std::make_shared<velka::app::Velka>(velka::app::VelkaFields{}));
  auto sink = std::make_shared<NullSink>();
  // Parsed once before the loop, so reading the JSON text is not part of the measured time.
  auto args = *velka::json::parse(args_json);
  // The command's diagnostic line goes to stdout; keep it off the terminal.
  int saved = ::dup(STDOUT_FILENO);
  // The order matters: descriptor 1 was duplicated before it is replaced here, and it is put back
  // after the loop, since the benchmark library prints its own report there.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) {
    // The Invoke is built anew for each call, so its construction is included in the time.
    velka::shell::Invoke call(cmd, args, "main", "main", sink);
    app.handle_invoke(call);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}

void BM_VelkaUiChanged(benchmark::State& state) {
  run_calls(state, "velka_ui_changed", R"({"change":{"kind":"theme","value":"opus"}})");
}
BENCHMARK(BM_VelkaUiChanged);

void BM_VelkaSnapshot(benchmark::State& state) {
  run_calls(state, "velka_snapshot", "{}");
}
BENCHMARK(BM_VelkaSnapshot);

// mcp_server_save up to its body (the registry's body is not built yet):
// guard, lookup, both state objects and the McpServer record decoded; then
// the reply encoding of the decoded server.
void BM_McpServerSaveDecode(benchmark::State& state) {
  // This app is set up by hand instead of through run_calls, because the command needs the
  // registry and the workspace as its state objects, not Velka.
  velka::shell::App app(velka::shell::make_headless_backend(),
                        std::make_shared<velka::shell::Context>());
  app.set_invoke_handler(velka::app::guard_invoke);
  app.manage(std::make_shared<velka::tools::McpRegistry>());
  app.manage(std::make_shared<velka::workspace::Workspace>());
  auto sink = std::make_shared<NullSink>();
  // The adjacent raw literals join into one JSON text before parsing: the server record, then
  // bearerToken, which is passed as an explicit null.
  auto args = *velka::json::parse(
      R"({"server":{"id":"","profileId":"default","name":"docs","description":"Dokumentation",)"
      R"("icon":"book","usageRule":"","transport":"stdio","command":"node","args":["server.js","--port","9"],)"
      R"("url":"","projects":["/home/a/p"],"agents":["codex","claude"],"enabled":true,"skillIds":[]},"bearerToken":null})");
  for (auto _ : state) {
    velka::shell::Invoke call("mcp_server_save", args, "mcp-setup", "mcp-setup", sink);
    app.handle_invoke(call);
  }
}
BENCHMARK(BM_McpServerSaveDecode);

void BM_McpServerEncode(benchmark::State& state) {
  // Parsing and decoding happen once here, so the loop times to_text alone. This record names only
  // six members, fewer than the one in the save benchmark.
  auto server = *velka::json::from_value<velka::records::McpServer>(*velka::json::parse(
      R"({"id":"1","name":"docs","transport":"stdio","command":"node","args":["server.js"],"agents":["codex"]})"));
  for (auto _ : state) {
    auto text = velka::json::to_text(server);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_McpServerEncode);

void BM_RefusedByGuard(benchmark::State& state) {
  velka::shell::App app(velka::shell::make_headless_backend(),
                        std::make_shared<velka::shell::Context>());
  // Only the guard is installed and no state object is handed over, since the call is meant to end
  // at the guard, before any command body runs.
  app.set_invoke_handler(velka::app::guard_invoke);
  auto sink = std::make_shared<NullSink>();
  velka::json::Value args(velka::json::Object{});
  for (auto _ : state) {
    velka::shell::Invoke call("artifact_window_open", args, "artifact-bar-12", "artifact-12", sink);
    app.handle_invoke(call);
  }
}
BENCHMARK(BM_RefusedByGuard);

}  // namespace

BENCHMARK_MAIN();
