#pragma once
// The running program (headless shell) in a throwaway home with one
// registered project, for the knowledge, dream and Claude chat commands as
// the pages call them: with the source tree's bridge folder, or with a copy
// of the program whose bridge folder holds the given scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "json/parse.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::testing {

// An object of these members, for the arguments of a call.
inline json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  return json::Value::object(members);
}

// A script of tests/fakes.
inline std::string fake_script(const char* name) {
  return slurp(std::filesystem::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / name);
}

struct KnowledgeProgram {
  using Env = std::map<std::string, std::optional<std::string>>;

  // `bridge`: file name in the bridge folder → text; none runs the program
  // with the source tree's own bridge folder.
  explicit KnowledgeProgram(std::optional<std::map<std::string, std::string>> bridge = std::nullopt,
                            Env extra = {})
      : project(folder("Werkstatt")),
        copy(bridge ? std::optional<ProgramCopy>(std::in_place, *bridge) : std::nullopt),
        velka(env(std::move(extra)), {}, copy ? copy->program() : std::string(VELKA_EXE)) {
    auto added = velka.call("project_add", json::Value::object({{"path", project}}));
    if (!added.find("ok")) ADD_FAILURE() << added.raw << velka.stderr_text();
  }

  std::string folder(const std::string& name) const {
    std::filesystem::create_directories(home.root() / name);
    return workspace::folder_text(*workspace::canonical_folder(home.root() / name));
  }
  std::filesystem::path data() const { return home.app_dir(); }

  json::Value ok(const std::string& cmd, const json::Value& args) {
    Line line = velka.call(cmd, args);
    const json::Value* value = line.find("ok");
    if (value == nullptr) {
      ADD_FAILURE() << cmd << ": " << line.raw;
      return json::Value();
    }
    return *value;
  }
  std::string error(const std::string& cmd, const json::Value& args) {
    return velka.call(cmd, args).error();
  }
  // The next event of the name.
  std::optional<json::Value> event(const std::string& name,
                                   std::chrono::milliseconds timeout = kProgramWait) {
    auto line = velka.wait_for(
        [&](const json::Value& v) {
          const json::Value* e = v.find("event");
          return e != nullptr && *e == json::Value(name);
        },
        timeout);
    if (!line) return std::nullopt;
    return *line->find("payload");
  }

  TempHome home;
  std::string project;
  std::optional<ProgramCopy> copy;
  HeadlessVelka velka;

 private:
  Env env(Env extra) const {
    Env e = home.env();
    e["OPENAI_API_KEY"] = std::nullopt;
    e["VELKA_ORX_URL"] = std::nullopt;
    knowledge_limit(e, kKnowledgeOnALoadedMachine);
    for (auto& [k, v] : extra) e[k] = std::move(v);
    return e;
  }
};

}  // namespace velka::testing
