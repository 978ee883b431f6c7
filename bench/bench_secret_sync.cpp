// One credential run with 50 MCP tokens (and the ORX key) against the fake
// sync server on 127.0.0.1, with the real script bridge/secret-sync-cli.mjs:
// the node start, the vault's read, decryption, merge and (after the first
// run) no write, and the write-back check of every entry in gnome-keyring. The
// figure is the median time per run over the repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/credentials.hpp"
#include "support/command_harness.hpp"
#include "support/keyring_session.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "sync/harness_sync.hpp"
#include "sync/secret_sync.hpp"
#include "voice/speech/speech.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = velka::sync;
namespace testing = velka::testing;

constexpr int kTokens = 50;

void BM_SecretRunFiftyTokens(benchmark::State& state) {
  testing::KeyringSession ring;
  testing::TempHome home;
  for (const auto& [name, value] : home.env()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ring.bus_address().c_str(), 1);
  fs::create_directories(home.app_dir());
  testing::SyncServer server;
  auto app = testing::make_test_app();
  app->manage(*velka::voice::load_speech(home.app_dir()));
  std::vector<velka::records::McpServer> servers;
  auto store = velka::platform::secret_service_credentials().open();
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  for (int n = 0; n < kTokens; ++n) {
    velka::records::McpServer server_record;
    server_record.id = "m" + std::to_string(n);
    server_record.name = "server-" + std::to_string(n);
    server_record.transport = "http";
    server_record.url = "https://mcp.example/" + std::to_string(n);
    (void)(*store)->write(
        velka::platform::kCredentialService, "mcp-bearer-" + server_record.id,
        R"({"token":"tok-)" + std::to_string(n) + R"(","url":")" + server_record.url + R"("})");
    servers.push_back(std::move(server_record));
  }
  (void)(*store)->write(velka::platform::kCredentialService, "harness-orx-api", "orx-key");
  store->reset();
  app->manage(std::make_shared<sync::SecretSyncMcpServers>(sync::SecretSyncMcpServers{
      [&]() -> velka::Result<std::vector<velka::records::McpServer>> { return servers; }}));
  auto configured = sync::harness_sync_configure(*app, server.url(), testing::kSyncDeviceCode);
  auto paired =
      configured ? sync::secret_sync_configure(*app, "main", true, std::nullopt) : configured;
  if (!paired) {
    state.SkipWithError(paired.error().c_str());
    return;
  }
  sync::SecretSyncOptions options;
  options.folders = {std::nullopt, fs::path(VELKA_SOURCE_DIR) / "src"};
  // The first run writes the vault; the timed ones find it in step.
  auto first = sync::run_secret_sync(*app, server.url(), testing::kSyncDeviceCode, options);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = sync::run_secret_sync(*app, server.url(), testing::kSyncDeviceCode, options);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SecretRunFiftyTokens)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
