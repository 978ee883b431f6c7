#pragma once
// A store root for the artifact tests. The root is recorded once per process,
// so every test shares it and starts from an empty store folder; the projects
// live in a throwaway folder of their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "artifacts/artifacts_dir.hpp"
#include "records/projects.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts::testing_support {

namespace fs = std::filesystem;

// The process's store root; removed when the process ends.
inline const fs::path& store_root() {
  static velka::testing::TempHome home;
  static const fs::path root = [] {
    fs::path canonical = fs::canonical(home.root()) / "data";
    record_data_dir(canonical);
    return canonical;
  }();
  return root;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store_root() / ".velka" / "artifacts";
    fs::remove_all(store_);
    fs::create_directories(store_);
    base_ = fs::canonical(home_.root());
    project_ = (base_ / "App").string();
    fs::create_directories(project_);
    workspace_ = std::make_shared<workspace::Workspace>();
    workspace_->projects_file = base_ / "data" / "projects.json";
    workspace_->chats_dir = base_ / "Chats";
    fs::create_directories(workspace_->chats_dir);
    register_project(project_);
  }
  void TearDown() override { fs::remove_all(store_); }

  void register_project(const std::string& folder) {
    workspace_->projects.lock_ignoring_poison()->push_back(records::Project{folder, "P"});
  }

  // A meta.json text of one markdown artifact with the given versions.
  static std::string meta_text(const std::string& id,
                               const std::string& versions = "[{\"n\":1,\"created\":5}]",
                               const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"title\":\"T " + id +
           "\",\"kind\":\"markdown\",\"versions\":" + versions + extra + "}";
  }
  // Writes an artifact folder into the store.
  fs::path put_artifact(const std::string& id, const std::string& meta) {
    fs::path folder = store_ / id;
    velka::testing::put(folder / "meta.json", meta);
    return folder;
  }

  velka::testing::TempHome home_;
  fs::path store_, base_;
  std::string project_;
  std::shared_ptr<workspace::Workspace> workspace_;
};

}  // namespace velka::artifacts::testing_support
