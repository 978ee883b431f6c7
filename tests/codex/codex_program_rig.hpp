#pragma once
// The running program (headless shell) with the scripted Codex app server and
// one registered project in a throwaway home, for the Codex commands as the
// pages call them.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::testing {

using Env = std::map<std::string, std::optional<std::string>>;

struct CodexProgram {
  using Script = std::function<json::Value(const std::string& project)>;
  // Runs before the program starts, with the home and the project folder.
  using Prepare = std::function<void(const TempHome& home, const std::string& project)>;

  explicit CodexProgram(const Script& script, const Prepare& prepare = {}, Env extra = {},
                        std::string program = VELKA_EXE)
      : project(folder(home, "Projekt")),
        fake(script(project)),
        velka(start_env(prepare, std::move(extra)), {}, std::move(program)) {
    register_folder(project);
  }

  // A new folder in the home, in canonical form.
  static std::string folder(const TempHome& home, const std::string& name) {
    std::filesystem::create_directories(home.root() / name);
    return workspace::folder_text(*workspace::canonical_folder(home.root() / name));
  }
  void register_folder(const std::string& path) {
    auto added = velka.call("project_add", json::Value::object({{"path", path}}));
    if (!added.find("ok")) ADD_FAILURE() << added.raw << velka.stderr_text();
  }

  Line call(const std::string& cmd, const json::Value& args) { return velka.call(cmd, args); }
  // The reply value of a call that must succeed.
  json::Value ok(const std::string& cmd, const json::Value& args) {
    Line line = call(cmd, args);
    const json::Value* value = line.find("ok");
    if (value == nullptr) {
      ADD_FAILURE() << cmd << ": " << line.raw;
      return json::Value();
    }
    return *value;
  }
  std::string error(const std::string& cmd, const json::Value& args) {
    return call(cmd, args).error();
  }

  // The next event of the name whose payload matches.
  std::optional<json::Value> event(const std::string& name,
                                   const std::function<bool(const json::Value&)>& match,
                                   std::chrono::milliseconds timeout = kProgramWait) {
    auto line = velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* e = v.find("event");
          const json::Value* p = v.find("payload");
          return e != nullptr && *e == json::Value(name) && p != nullptr && match(*p);
        },
        timeout);
    if (!line) return std::nullopt;
    return *line->find("payload");
  }

  // The MCP bridge entry the program builds from the source tree.
  static std::string source_bridge(const char* name) {
    return (std::filesystem::path(VELKA_SOURCE_DIR) / "bridge" / name).string();
  }
  // The node runtime the program finds from its build folder.
  static std::string program_node() {
    return platform::node_runtime_path({std::filesystem::path(VELKA_BINARY_DIR) / "resources",
                                        std::filesystem::path(VELKA_SOURCE_DIR) / "src"})
        .string();
  }

  TempHome home;
  std::string project;
  FakeCodex fake;
  HeadlessVelka velka;

 private:
  Env start_env(const Prepare& prepare, Env extra) {
    if (prepare) prepare(home, project);
    Env env = home.env();
    for (const auto& [k, v] : fake.env()) env[k] = v;
    env["VELKA_QUORVEN_URL"] = std::nullopt;
    env["VELKA_QUORVEN_MODEL"] = std::nullopt;
    knowledge_limit(env, kKnowledgeOnALoadedMachine);
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

// A payload of `velka://codex` that is a notification of the method.
inline bool codex_notification(const json::Value& payload, std::string_view method) {
  const json::Value* kind = payload.find("kind");
  const json::Value* m = payload.find("method");
  return kind != nullptr && *kind == json::Value("notification") && m != nullptr &&
         *m == json::Value(std::string(method));
}

// An object of these members, for the arguments of a call.
inline json::Value args(std::initializer_list<std::pair<std::string, json::Value>> members) {
  return json::Value::object(members);
}

inline json::Value parse_or_null(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

}  // namespace velka::testing
