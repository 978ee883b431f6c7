// The MCP servers of a harness turn end to end: saved through the program
// (the token in gnome-keyring), handed to the real bridge and Velka's engine,
// connected by the engine's MCP client, offered to the fake model service and
// called with the user's approval. The MCP servers are the logging fakes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>

#include <fstream>
#include <set>
#include <sstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/harness_turns.hpp"
#include "support/keyring_session.hpp"
#include "support/program_children.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_server.hpp"

namespace velka::agents {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Line;

constexpr const char* kToken = "t0k";

// Whether the process has ended: no longer listed, or only its exit status
// left to collect.
bool ended(pid_t pid) {
  std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::size_t name_end = stat.rfind(')');
  return stat.empty() ||
         (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z');
}

class HarnessMcp : public testing::HarnessTurns {
 protected:
  fs::path mcp_log() const { return home_.root() / "mcp.jsonl"; }

  // The MCP fakes' log lines.
  std::vector<json::Value> mcp_lines() const {
    std::vector<json::Value> out;
    std::istringstream lines(testing::slurp(mcp_log()));
    for (std::string line; std::getline(lines, line);) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

  std::string save(json::Value server, json::Value token = nullptr) {
    server["projects"] = json::Array{folder_};
    server["agents"] = json::Array{"harness"};
    Line line = velka_->call("mcp_server_save",
                             json::Object{{"server", std::move(server)}, {"bearerToken", token}});
    return line.find("ok") ? "ok" : line.raw;
  }

  // The names of the tools of the model's request `n`.
  std::set<std::string> offered(std::size_t n) {
    std::set<std::string> names;
    json::Value log = model_.log();
    for (const auto& tool : log.as_array().at(n).find("body")->find("tools")->as_array()) {
      names.insert(tool.find("function")->find("name")->as_string());
    }
    return names;
  }
  // The tool results the model's request `n` carries.
  std::vector<std::string> tool_results(std::size_t n) {
    std::vector<std::string> out;
    json::Value log = model_.log();
    for (const auto& m : log.as_array().at(n).find("body")->find("messages")->as_array()) {
      if (m.find("role")->as_string() == "tool") out.push_back(m.find("content")->as_string());
    }
    return out;
  }
  void script_call(const std::string& tool, const std::string& arguments) {
    model_.script(json::to_text(json::Array{
        json::Object{{"toolCalls", json::Array{json::Object{
                                       {"id", "c1"}, {"name", tool}, {"arguments", arguments}}}}},
        json::Object{{"text", "Fertig."}}}));
  }

  testing::ScriptedServer model_{"tests/fakes/fake-model-server.mjs"};
};

TEST_F(HarnessMcp, RegisteredServersAreConnectedOfferedAndCalledWithApproval) {
  auto& session = testing::keyring_session();
  std::optional<testing::ScriptedServer> remote;
  {
    testing::ScopedEnv env({{"FAKE_MCP_TOKEN", kToken}, {"FAKE_MCP_LOG", mcp_log().string()}});
    remote.emplace("tests/fakes/fake-mcp-server.mjs", std::vector<std::string>{"http"});
  }
  // A port that was open a moment ago and is closed now.
  int closed_port = 0;
  {
    testing::ScriptedServer gone("tests/fakes/fake-mcp-server.mjs", {"http"});
    closed_port = gone.port();
  }
  auto changes = session.env();
  changes["VELKA_ORX_URL"] = model_.base() + "/";
  changes["FAKE_MCP_LOG"] = mcp_log().string();
  start_program(changes);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.app_dir() / "skills"); }));
  ASSERT_EQ(testing::start_runs_over(velka_->pid()), "");

  const std::string fake = std::string(VELKA_SOURCE_DIR) + "/tests/fakes/fake-mcp-server.mjs";
  ASSERT_EQ(save(json::Object{{"id", ""},
                              {"name", "lokal"},
                              {"transport", "stdio"},
                              {"command", "node"},
                              {"args", json::Array{fake, "stdio"}}}),
            "ok");
  ASSERT_EQ(save(json::Object{{"id", ""},
                              {"name", "fern"},
                              {"transport", "http"},
                              {"url", remote->base() + "/mcp"}},
                 kToken),
            "ok");
  ASSERT_EQ(save(json::Object{{"id", ""},
                              {"name", "zu"},
                              {"transport", "http"},
                              {"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp"}}),
            "ok");

  script_call("mcp__fern__echo", R"({"text":"hallo"})");
  Line reply = turn("Nutze MCP", "run-mcp-1");
  ASSERT_TRUE(reply.find("ok")) << reply.raw;
  std::vector<std::string> kinds;
  std::vector<std::string> progress;
  std::optional<json::Value> approval;
  while (auto payload = event("run-mcp-1")) {
    const json::Value& e = *payload->find("event");
    kinds.push_back(e.find("kind")->as_string());
    if (kinds.back() == "progress") progress.push_back(e.find("message")->as_string());
    if (kinds.back() == "approval") {
      approval = e;
      break;
    }
  }
  ASSERT_TRUE(approval) << testing::slurp(mcp_log());
  EXPECT_EQ(kinds.at(kinds.size() - 2), "tool");
  EXPECT_EQ(*approval->find("toolName"), json::Value("mcp__fern__echo"));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_NE(progress[0].find("„zu“"), std::string::npos) << progress[0];
  EXPECT_EQ(offered(0), (std::set<std::string>{"ask_user", "list_files", "read_file", "run_command",
                                               "mcp__lokal__echo", "mcp__fern__echo"}));

  Line replied = velka_->call("harness_interaction_reply",
                              json::Object{{"runId", "run-mcp-1"},
                                           {"interactionId", *approval->find("id")},
                                           {"answer", json::Object{{"outcome", "allowed-once"}}}});
  EXPECT_EQ(replied.ok_text(), "null");
  json::Value completed;
  kinds_until_completed("run-mcp-1", &completed);
  EXPECT_EQ(*completed.find("success"), json::Value(true)) << json::to_text(completed);
  EXPECT_EQ(tool_results(1), std::vector<std::string>{"echo: hallo"});

  // With auto-run the stdio server's tool is called without asking.
  Line set = velka_->call(
      "auto_run_set", json::Object{{"cwd", folder_}, {"provider", "harness"}, {"enabled", true}});
  ASSERT_TRUE(set.find("ok")) << set.raw;
  script_call("mcp__lokal__echo", R"({"text":"still"})");
  ASSERT_TRUE(turn("Noch einmal", "run-mcp-2").find("ok"));
  std::vector<std::string> second = kinds_until_completed("run-mcp-2");
  EXPECT_EQ(std::count(second.begin(), second.end(), "approval"), 0);
  EXPECT_EQ(std::count(second.begin(), second.end(), "tool"), 1);
  // A new bridge (the auto-run switch changed its start settings) or the
  // warm one: either way the new result comes last.
  ASSERT_FALSE(tool_results(3).empty());
  EXPECT_EQ(tool_results(3).back(), "echo: still");

  // Every http request carried the token; the stdio servers never saw the key.
  std::set<int64_t> stdio_pids;
  int http_requests = 0;
  for (const json::Value& line : mcp_lines()) {
    if (line.find("transport")->as_string() == "http") {
      ++http_requests;
      EXPECT_EQ(*line.find("headers")->find("authorization"),
                json::Value(std::string("Bearer ") + kToken));
    } else {
      stdio_pids.insert(*line.find("pid")->get_i64());
      EXPECT_EQ(*line.find("hasKey"), json::Value(false));
    }
  }
  EXPECT_GE(http_requests, 3);
  EXPECT_FALSE(stdio_pids.empty());

  // No server outlives the bridges; the token is in no line of ours.
  velka_->close_and_wait();
  for (int64_t pid : stdio_pids) {
    EXPECT_TRUE(eventually([&] { return ended(static_cast<pid_t>(pid)); })) << pid;
    // An orphan of the bridge ends as this process's child (a subreaper).
    ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  EXPECT_EQ(velka_->output_text().find(kToken), std::string::npos);
  EXPECT_EQ(velka_->stderr_text().find(kToken), std::string::npos);
  EXPECT_EQ(json::to_text(model_.log()).find(kToken), std::string::npos);
}

TEST_F(HarnessMcp, TheDesktopControlServerReachesTheModel) {
  fs::create_directories(home_.app_dir());
  std::ofstream(home_.app_dir() / "computer-use.json") << json::to_text(json::Object{
      {"enabled", true}, {"command", std::string(VELKA_SOURCE_DIR) + "/tests/fakes/cua-driver"}});
  start_program({{"VELKA_ORX_URL", model_.base() + "/"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.app_dir() / "skills"); }));
  ASSERT_EQ(testing::start_runs_over(velka_->pid()), "");
  script_call("mcp__velka-computer__get_window_state", "{}");
  Line set = velka_->call(
      "auto_run_set", json::Object{{"cwd", folder_}, {"provider", "harness"}, {"enabled", true}});
  ASSERT_TRUE(set.find("ok")) << set.raw;
  ASSERT_TRUE(turn("Was ist offen?", "run-cu-1").find("ok"));
  json::Value completed;
  kinds_until_completed("run-cu-1", &completed);
  EXPECT_EQ(*completed.find("success"), json::Value(true)) << json::to_text(completed);
  EXPECT_TRUE(offered(0).contains("mcp__velka-computer__get_window_state"));
  EXPECT_EQ(tool_results(1), std::vector<std::string>{"get_window_state: ok"});
}

}  // namespace
}  // namespace velka::agents
