#pragma once
// Harness turns through the headless program: a fixture with a throwaway
// HOME, no Secret Service on the bus, one project folder, and the calls and
// waits the harness turn tests share.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "support/headless_velka.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace velka::testing {

inline bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

class HarnessTurns : public ::testing::Test {
 protected:
  // Starts `program` with the key in OPENAI_API_KEY and these further
  // changes, and adds the project folder p/demo.
  void start_program(const std::map<std::string, std::optional<std::string>>& changes,
                     const std::string& program = VELKA_EXE) {
    auto env = home_.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.root() / "no-bus").string();
    env["OPENAI_API_KEY"] = kKey;
    env["VELKA_DSH_BIN"] = std::nullopt;
    knowledge_limit(env, kKnowledgeOnALoadedMachine);
    for (const auto& [name, value] : changes) env[name] = value;
    velka_.emplace(env, std::vector<std::string>{}, program);
    std::filesystem::create_directories(home_.root() / "p/demo");
    auto reply = velka_->call("project_add",
                              json::Value::object({{"path", (home_.root() / "p/demo").string()}}));
    ASSERT_TRUE(reply.find("ok")) << reply.raw;
    folder_ = reply.find("ok")->find("path")->as_string();
  }

  std::filesystem::path db() const { return home_.app_dir() / "harness.sqlite"; }

  Line turn(const std::string& text, const std::string& run_id,
            const std::optional<std::string>& thread = std::nullopt,
            const std::string& provider = "orx") {
    json::Object request{{"cwd", folder_},
                         {"provider", provider},
                         {"model", "chat-noreasoning"},
                         {"text", text},
                         {"runId", run_id},
                         {"threadId", thread ? json::Value(*thread) : json::Value()}};
    return velka_->call("harness_turn_start", json::Object{{"request", request}});
  }

  // The next `velka://harness` event of the run.
  std::optional<json::Value> event(const std::string& run_id,
                                   std::chrono::milliseconds limit = kProgramWait) {
    auto line = velka_->wait_for(
        [&](const json::Value& v) {
          const json::Value* name = v.find("event");
          const json::Value* payload = v.find("payload");
          return name && name->is_string() && name->as_string() == "velka://harness" && payload &&
                 payload->find("runId") && payload->find("runId")->as_string() == run_id;
        },
        limit);
    if (!line) return std::nullopt;
    return *line->find("payload");
  }
  // The run's events up to and including "completed".
  std::vector<json::Value> events_until_completed(const std::string& run_id) {
    std::vector<json::Value> events;
    while (auto payload = event(run_id)) {
      events.push_back(*payload->find("event"));
      if (events.back().find("kind")->as_string() == "completed") break;
    }
    return events;
  }
  // The kinds of the run's events up to and including "completed".
  std::vector<std::string> kinds_until_completed(const std::string& run_id,
                                                 json::Value* completed = nullptr) {
    std::vector<std::string> kinds;
    for (const auto& e : events_until_completed(run_id)) {
      kinds.push_back(e.find("kind")->as_string());
      if (kinds.back() == "completed" && completed) *completed = e;
    }
    return kinds;
  }

  std::string messages(const std::string& chat_id) {
    return sqlite_query(db(), "SELECT role||':'||text FROM harness_messages WHERE chat_id='" +
                                  chat_id + "' ORDER BY id;");
  }

  static constexpr const char* kKey = "sk-test-4711";

  TempHome home_;
  std::optional<HeadlessVelka> velka_;
  std::string folder_;
};

}  // namespace velka::testing
