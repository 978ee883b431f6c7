// The MCP entries that reach the three agents through the running program:
// servers saved with mcp_server_save, the token in gnome-keyring, the Codex
// thread start seen by the scripted app server, the Claude and harness turns
// by logging stand-ins of their bridges.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codex/codex_messages.hpp"
#include "codex/codex_program_rig.hpp"
#include "records/mcp_server.hpp"
#include "support/keyring_session.hpp"
#include "support/program_copy.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::args;
using testing::CodexProgram;

// Long enough that no random id or page of a file holds it by chance.
constexpr const char* kToken = "t0k-Qm7Vx2Lp9Rz4Ns8W";
constexpr const char* kRemoteUrl = "https://mcp.example/fern";
constexpr const char* kEngine = "node_modules/@deepseek-ai/dsh/lib/bin.js";
constexpr const char* kAddressChanged =
    "Die MCP-Adresse wurde geändert. Bitte den Token für diese Adresse erneut speichern.";

// A Claude bridge that writes the run request it reads to FAKE_CLAUDE_LOG.
constexpr const char* kLoggingClaude = R"(
import fs from 'node:fs';
import readline from 'node:readline';
readline.createInterface({ input: process.stdin }).once('line', (line) => {
  fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, line + '\n');
  process.exit(0);
});
)";

json::Value thread_start_script(const std::string&) {
  return testing::parse_or_null(R"({"rules":[
    {"method":"thread/start","actions":[{"reply":{"thread":{"id":"th-neu","cwd":"$params.cwd","preview":""}}}]}
  ]})");
}

std::vector<json::Value> json_lines(const fs::path& file) {
  std::vector<json::Value> out;
  std::istringstream lines(testing::slurp(file));
  for (std::string line; std::getline(lines, line);) {
    if (auto value = json::parse(line)) out.push_back(std::move(*value));
  }
  return out;
}

bool any_file_holds(const fs::path& folder, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec) && testing::slurp(it->path()).find(bytes) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The program with stand-ins for the Claude and harness bridges, one
// registered project and the scripted Codex app server.
struct Agents {
  testing::TempHome logs;
  testing::ProgramCopy copy{std::map<std::string, std::string>{
      {"claude.mjs", kLoggingClaude},
      {"velka-mcp.mjs", "// stand-in\n"},
      {"harness.mjs",
       testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/harness-bridge.mjs")},
      {"learning-cli.mjs",
       testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/fake-learning-cli.mjs")}}};
  fs::path claude = logs.root() / "claude";
  CodexProgram codex;

  explicit Agents(testing::Env env, const CodexProgram::Prepare& prepare = {})
      : codex(thread_start_script, prepare, with_logs(std::move(env)), program()) {}

  fs::path claude_log() const { return logs.root() / "claude.jsonl"; }
  fs::path harness_log() const { return logs.root() / "harness.jsonl"; }

  // Saves an http server for the project and one agent (a server serves one
  // agent, and names are unique): the id, or the reply.
  std::string save(const std::string& name, const std::string& agent, const std::string& url,
                   json::Value token = nullptr, const std::string& id = "") {
    json::Value server = args({{"id", id},
                               {"name", name},
                               {"transport", "http"},
                               {"url", url},
                               {"projects", json::Array{codex.project}},
                               {"agents", json::Array{agent}}});
    auto line = codex.call("mcp_server_save",
                           args({{"server", std::move(server)}, {"bearerToken", token}}));
    const json::Value* ok = line.find("ok");
    return ok && ok->find("id") ? ok->find("id")->as_string() : "error: " + line.raw;
  }

  // Each agent's entries of one preparation, or its message.
  std::string codex_entries() {
    auto line = codex.call("codex_thread_new", args({{"cwd", codex.project}}));
    if (!line.find("ok")) return line.error();
    auto starts = codex.fake.requests("thread/start");
    return json::to_text(*codex::value_at(starts.back(), "/params/config/mcp_servers"));
  }
  std::string claude_entries(const std::string& run) {
    size_t before = json_lines(claude_log()).size();
    auto line = codex.call(
        "claude_turn_start",
        args({{"request", args({{"cwd", codex.project}, {"text", "Hallo"}, {"runId", run}})}}));
    if (!line.find("ok")) return line.error();
    EXPECT_TRUE(testing::eventually([&] { return json_lines(claude_log()).size() > before; }));
    return json::to_text(*json_lines(claude_log()).back().find("mcpServers"));
  }
  std::string harness_entries(const std::string& run, const std::string& cwd = "") {
    size_t before = harness_inputs().size();
    auto line = codex.call("harness_turn_start",
                           args({{"request", args({{"cwd", cwd.empty() ? codex.project : cwd},
                                                   {"provider", "deepseek"},
                                                   {"model", "chat"},
                                                   {"text", "Hallo"},
                                                   {"runId", run},
                                                   {"threadId", json::Value()}})}}));
    if (!line.find("ok")) return line.error();
    EXPECT_TRUE(testing::eventually([&] { return harness_inputs().size() > before; }));
    return json::to_text(*harness_inputs().back().find("mcpServers"));
  }
  std::vector<json::Value> harness_inputs() const {
    std::vector<json::Value> out;
    for (const json::Value& entry : json_lines(harness_log())) {
      const json::Value* what = entry.find("what");
      if (what == nullptr || what->as_string() != "input") continue;
      if (auto line = json::parse(entry.find("line")->as_string())) out.push_back(*line);
    }
    return out;
  }

 private:
  std::string program() {
    fs::create_directories((copy.bridge_dir() / kEngine).parent_path());
    std::ofstream(copy.bridge_dir() / kEngine) << "";
    testing::put_program(claude, "");
    return copy.program();
  }
  testing::Env with_logs(testing::Env env) const {
    env["VELKA_CLAUDE_PATH"] = claude.string();
    env["VELKA_DSH_BIN"] = std::nullopt;
    env["FAKE_CLAUDE_LOG"] = claude_log().string();
    env["FAKE_HARNESS_LOG"] = harness_log().string();
    return env;
  }
};

TEST(McpAgentTokens, TheSavedTokenReachesEachAgentForItsAddressOnly) {
  auto& session = testing::keyring_session();
  Agents a(session.env());
  std::map<std::string, std::string> ids;
  for (const char* agent : {"codex", "claude", "harness"}) {
    ids[agent] = a.save(std::string("fern-") + agent, agent, kRemoteUrl, kToken);
    ASSERT_EQ(ids[agent].size(), 36u) << ids[agent];
    ASSERT_EQ(a.save(std::string("leer-") + agent, agent, "https://mcp.example/leer").size(), 36u);
  }

  const std::string bearer = std::string(R"({"Authorization":"Bearer )") + kToken + R"("})";
  std::string codex = a.codex_entries();
  EXPECT_NE(codex.find(R"("fern-codex":{"http_headers":)" + bearer +
                       R"(,"url":"https://mcp.example/fern"})"),
            std::string::npos)
      << codex;
  EXPECT_NE(codex.find(R"("leer-codex":{"http_headers":{},"url":"https://mcp.example/leer"})"),
            std::string::npos)
      << codex;
  EXPECT_EQ(
      a.claude_entries("run-0001-abcd"),
      R"({"fern-claude":{"headers":)" + bearer +
          R"(,"type":"http","url":"https://mcp.example/fern"},"leer-claude":{"headers":{},"type":"http","url":"https://mcp.example/leer"}})");
  EXPECT_EQ(
      a.harness_entries("run-0001-hrns"),
      R"([{"headers":)" + bearer +
          R"(,"serverName":"fern-harness","transport":"streamable-http","url":"https://mcp.example/fern"},)"
          R"({"headers":{},"serverName":"leer-harness","transport":"streamable-http","url":"https://mcp.example/leer"}])");

  // The address gains a slash, the token stays: every start is refused and
  // nothing is started.
  for (const auto& [agent, id] : ids) {
    ASSERT_EQ(a.save("fern-" + agent, agent, std::string(kRemoteUrl) + "/", nullptr, id), id);
  }
  const size_t starts = a.codex.fake.requests("thread/start").size();
  const size_t claude_runs = json_lines(a.claude_log()).size();
  const size_t harness_runs = a.harness_inputs().size();
  EXPECT_EQ(a.codex_entries(), kAddressChanged);
  EXPECT_EQ(a.claude_entries("run-0002-abcd"), kAddressChanged);
  EXPECT_EQ(a.harness_entries("run-0002-hrns"), kAddressChanged);
  EXPECT_EQ(a.codex.fake.requests("thread/start").size(), starts);
  EXPECT_EQ(json_lines(a.claude_log()).size(), claude_runs);
  EXPECT_EQ(a.harness_inputs().size(), harness_runs);

  // The token went to the agents' inputs only.
  a.codex.velka.close_and_wait();
  EXPECT_EQ(a.codex.velka.output_text().find(kToken), std::string::npos);
  EXPECT_EQ(a.codex.velka.stderr_text().find(kToken), std::string::npos);
  EXPECT_FALSE(any_file_holds(a.codex.home.root(), kToken));
}

TEST(McpAgentTokens, WithoutASecretServiceOnlyHttpServersStopATurn) {
  std::string plain_folder;
  auto prepare = [&](const testing::TempHome& home, const std::string& project) {
    plain_folder = CodexProgram::folder(home, "Nur-Lokal");
    records::McpServer remote;
    remote.id = "6e0d3f0c-2b54-4a8e-9a39-0f6a2b1c9d11";
    remote.name = "fern";
    remote.transport = "http";
    remote.url = kRemoteUrl;
    remote.projects = {project};
    remote.agents = {"codex", "claude", "harness"};
    records::McpServer local;
    local.id = "8d4b2c7a-5e6f-4a1b-9c8d-7e6f5a4b3c2d";
    local.name = "lokal";
    local.transport = "stdio";
    local.command = "node";
    local.projects = {project, plain_folder};
    local.agents = {"harness"};
    fs::create_directories(home.app_dir());
    std::ofstream(home.app_dir() / "mcp-servers.json")
        << records::serialize_mcp_servers(std::vector{remote, local}, json::Layout::kIndented);
  };
  testing::TempHome nowhere;
  Agents a({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.root() / "no-bus").string()}},
           prepare);
  a.codex.register_folder(plain_folder);
  const std::string unreachable = "MCP-Schlüsselspeicher nicht erreichbar.";
  EXPECT_EQ(a.codex_entries(), unreachable);
  EXPECT_EQ(a.claude_entries("run-0001-abcd"), unreachable);
  EXPECT_EQ(a.harness_entries("run-0001-hrns"), unreachable);
  EXPECT_TRUE(a.codex.fake.requests("thread/start").empty());
  EXPECT_EQ(a.harness_entries("run-0002-hrns", plain_folder),
            R"([{"args":[],"command":"node","serverName":"lokal","transport":"stdio"}])");
}

}  // namespace
}  // namespace velka::tools
