// The include check of the layer order, run as scripts/test runs it: it
// passes on the source tree and names the file, the line and both layers of
// an include that points upward or sideways.
#include <gtest/gtest.h>

#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;

platform::ChildRun check_layers(const fs::path& source_root) {
  platform::SpawnOptions options;
  options.argv = {platform::node_runtime_path().string(),
                  (fs::path(VELKA_SOURCE_DIR) / "tools" / "check_layers.mjs").string(),
                  source_root.string()};
  auto run = platform::run_child(options, "", std::chrono::seconds(20));
  EXPECT_TRUE(run) << run.error();
  return run ? *run : platform::ChildRun{};
}

TEST(LayerCheck, TheSourceTreeKeepsTheOrder) {
  auto run = check_layers(fs::path(VELKA_SOURCE_DIR) / "src");
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(LayerCheck, UpwardAndSidewaysIncludesFailWithFileLineAndLayers) {
  auto run =
      check_layers(fs::path(VELKA_SOURCE_DIR) / "tests" / "layers" / "upward_fixture" / "src");
  EXPECT_FALSE(run.status.success());
  EXPECT_EQ(run.err,
            "Velka: layer order: json/parse.cpp:3: json (layer 1) includes platform (layer 1): "
            "\"platform/files.hpp\"\n"
            "Velka: layer order: workspace/workspace.cpp:4: workspace (layer 5) includes codex "
            "(layer 8): \"codex/codex_projects.hpp\"\n");
}

}  // namespace
}  // namespace velka
