#pragma once
// A memory store on a file in a throwaway folder, with a project registry that
// knows two projects, and an App that holds both for command calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/memory_store.hpp"
#include "support/command_harness.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::memory {

class MemoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    base_ = *workspace::canonical_folder(home_.root());
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "Chats");
    for (const char* name : {"Alpha", "Beta", "Unlisted"}) fs::create_directories(base_ / name);
    workspace_ = std::make_shared<workspace::Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    alpha_ = workspace::project_add(*workspace_, (base_ / "Alpha").string())->path;
    beta_ = workspace::project_add(*workspace_, (base_ / "Beta").string())->path;
    db_path_ = base_ / "data" / "memory.sqlite";
    auto store = open_memory_store(db_path_);
    ASSERT_TRUE(store) << store.error();
    store_ = *store;
    app_ = testing::make_test_app();
    app_->manage(workspace_);
    app_->manage(store_);
  }

  std::string unlisted() const { return (base_ / "Unlisted").string(); }

  // Calls a memory command; `cwd` none is sent as null.
  testing::Reply call(const std::string& cmd, json::Value args) {
    return testing::call(*app_, cmd, json::to_text(args));
  }
  testing::Reply add(const std::optional<std::string>& cwd, const std::string& scope,
                     const std::string& text) {
    return call("memory_add",
                json::Value::object({{"cwd", cwd_value(cwd)}, {"scope", scope}, {"text", text}}));
  }
  // Adds an entry and answers its id; fails the test when the add fails.
  int64_t add_id(const std::optional<std::string>& cwd, const std::string& scope,
                 const std::string& text) {
    auto reply = add(cwd, scope, text);
    EXPECT_TRUE(reply.ok) << reply.text;
    if (!reply.ok) return -1;
    return *json::parse(reply.text)->find("id")->get_i64();
  }
  static json::Value cwd_value(const std::optional<std::string>& cwd) {
    return cwd ? json::Value(*cwd) : json::Value(nullptr);
  }

  // Runs SQL on the store's own connection, as a fixture step.
  void sql(const std::string& text) {
    auto db = store_->db.lock_ignoring_poison();
    auto done = db->execute_batch(text);
    ASSERT_TRUE(done) << done.error() << " in " << text;
  }
  int64_t count(const std::string& query) {
    auto db = store_->db.lock_ignoring_poison();
    auto n = db->query_row(query, {},
                           [](const platform::SqliteStatement& row) { return row.column_i64(0); });
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  testing::TempHome home_;
  std::filesystem::path base_, db_path_;
  std::string alpha_, beta_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace velka::memory
