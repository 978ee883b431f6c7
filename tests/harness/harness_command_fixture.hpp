#pragma once
// A harness store on a file in a throwaway folder and a project registry that
// knows the folders "demo" and "other" (and not "unlisted"), held by an App
// for command calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness_service.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::testing {

class HarnessCommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *workspace::canonical_folder(home_.root());
    for (const char* name : {"data", "Chats", "p/demo", "p/other", "p/unlisted"}) {
      std::filesystem::create_directories(base_ / name);
    }
    workspace_ = std::make_shared<workspace::Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    demo_ = workspace::project_add(*workspace_, (base_ / "p/demo").string())->path;
    other_ = workspace::project_add(*workspace_, (base_ / "p/other").string())->path;
    db_path_ = base_ / "data" / "harness.sqlite";
    auto service = harness::open_harness_db(db_path_);
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    app_ = make_test_app();
    app_->manage(workspace_);
    app_->manage(service_);
  }

  // The reply's JSON text, or "error: <message>".
  std::string call(const std::string& cmd, json::Value args) {
    auto reply = testing::call(*app_, cmd, json::to_text(args));
    return reply.ok ? reply.text : "error: " + reply.text;
  }
  // What the sqlite3 tool prints for the query on the store's file.
  std::string query(const std::string& sql) { return sqlite_query(db_path_, sql); }

  TempHome home_;
  std::filesystem::path base_, db_path_;
  std::string demo_, other_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<harness::HarnessService> service_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace velka::testing
