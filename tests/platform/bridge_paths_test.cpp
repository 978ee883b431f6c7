// Where the node runtime and the Claude bridge are looked up: the resource
// folder first, then the source tree, then (for node) the bare name.
#include "platform/bridge_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using platform::BridgeFolders;

// A resource folder and a source tree (with its development folder `src`)
// laid out per case.
struct Layout {
  // Each layout owns a temporary folder, so a case starts with nothing in place but what it
  // creates itself.
  testing::TempHome root;
  // The folder is only named here, not created. In a case that places nothing in it, the lookup is
  // given a resource folder that does not exist.
  fs::path resources() const { return root.root() / "install" / "resources"; }
  fs::path tree() const { return root.root() / "tree"; }
  // The second member is the src folder, not the root of the tree. The node runtime is looked up
  // below it, in src/resources, but the bridge beside it, in tree/bridge.
  BridgeFolders folders() const { return {resources(), tree() / "src"}; }

  void file(const fs::path& path) const {
    // An ofstream does not create folders, so without this step the file would silently not be
    // written. The file gets no execute permission, and the node lookup accepts it all the same.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  void folder(const fs::path& path) const { fs::create_directories(path); }
};

TEST(NodeRuntime, ResourceFolderFirstThenSourceTreeThenPath) {
  struct Case {
    const char* name;
    bool shipped_file, shipped_folder, tree_file;
    const char* expected;  // "resources", "tree" or "node"
  };
  const Case cases[] = {
      {"both present: the shipped runtime", true, false, true, "resources"},
      {"only the source tree", false, false, true, "tree"},
      {"a folder named node is skipped", false, true, true, "tree"},
      {"none at all: the name on PATH", false, false, false, "node"},
      {"a folder and nothing else", false, true, false, "node"},
  };
  for (const Case& c : cases) {
    Layout layout;
    if (c.shipped_file) layout.file(layout.resources() / "node" / "node");
    // Puts a folder exactly where the program should be, so a check for mere existence would
    // wrongly choose it.
    if (c.shipped_folder) layout.folder(layout.resources() / "node" / "node");
    if (c.tree_file) layout.file(layout.tree() / "src" / "resources" / "node" / "node");
    fs::path expected = std::string(c.expected) == "resources" ? layout.resources() / "node/node"
                        : std::string(c.expected) == "tree"
                            ? layout.tree() / "src" / "resources/node/node"
                            : fs::path("node");
    EXPECT_EQ(platform::node_runtime_path(layout.folders()), expected) << c.name;
  }
  Layout without_resources;
  // Without a resource folder and with nothing in the tree, the bare name remains. It is no path
  // to a file, so it still has to be found on PATH when the program is started.
  EXPECT_EQ(platform::node_runtime_path({std::nullopt, without_resources.tree() / "src"}),
            fs::path("node"));
}

// A place counts only if it has both the script and a node_modules folder next to it. In the
// "neither qualifies" case both places have a script and neither has modules, and the result is
// the failure, not a script that could not load its packages.
TEST(ClaudeBridge, CountsOnlyBesideInstalledNodeModules) {
  // Compared in full, so a change to the wording has to be made here as well.
  const std::string missing =
      "Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.";
  struct Case {
    const char* name;
    // shipped_modules_is_file matters only together with shipped_modules; it then puts a file in
    // place of the folder.
    bool shipped_script, shipped_modules, shipped_modules_is_file, tree_script, tree_modules;
    const char* expected;  // "resources", "tree" or the failure
  };
  const Case cases[] = {
      {"shipped bridge", true, true, false, true, true, "resources"},
      {"shipped script without node_modules: the tree's", true, false, false, true, true, "tree"},
      {"node_modules that is a file does not count", true, true, true, true, true, "tree"},
      {"neither qualifies", true, false, false, true, false, "missing"},
      {"nothing anywhere", false, false, false, false, false, "missing"},
  };
  for (const Case& c : cases) {
    Layout layout;
    fs::path shipped = layout.resources() / "bridge" / "claude.mjs";
    fs::path tree = layout.tree() / "bridge" / "claude.mjs";
    if (c.shipped_script) layout.file(shipped);
    if (c.shipped_modules && c.shipped_modules_is_file)
      layout.file(shipped.parent_path() / "node_modules");
    if (c.shipped_modules && !c.shipped_modules_is_file)
      layout.folder(shipped.parent_path() / "node_modules");
    if (c.tree_script) layout.file(tree);
    if (c.tree_modules) layout.folder(tree.parent_path() / "node_modules");
    auto found = platform::claude_bridge_script(layout.folders());
    std::string expected = c.expected;
    if (expected == "missing") {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error(), missing) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(*found, expected == "resources" ? layout.resources() / "bridge/claude.mjs"
                                                : layout.tree() / "bridge/claude.mjs")
          << c.name;
    }
  }
}

TEST(ClaudeBridge, DevelopmentFolderWithoutParent) {
  // Neither path has a usable folder above it: parent_path gives "/" again for "/" and an empty
  // path for "src". This ends in a message of its own, different from the one for a bridge that is
  // not installed.
  for (const char* development : {"/", "src"}) {
    auto found = platform::claude_bridge_script({std::nullopt, development});
    ASSERT_FALSE(found) << development;
    EXPECT_EQ(found.error(), "Claude-Brücke nicht gefunden.") << development;
  }
}

TEST(ClaudeBridge, ThisProgramFindsTheSourceTreesBridge) {
  // The test binary has no resource folder of its own: the source tree's bridge
  // folder, installed by scripts/setup, is the one.
  auto found = platform::claude_bridge_script();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, fs::path(VELKA_SOURCE_DIR) / "bridge/claude.mjs");
}

TEST(PlainPath, DropsTheLongPathPrefixOnlyWhereWindowsNeedsNone) {
  // 250 characters stay below the 255 that Windows allows for a single name, so the long paths
  // built from it are judged by their total length.
  const std::string long_name(250, 'a');
  // 4 + 2 + 2 × (1 + 250) = 508 units; the other path is exactly 260 long.
  const std::string over_260 = R"(\\?\C:\)" + long_name + "\\" + long_name;
  const std::string at_260 = R"(\\?\C:\)" + long_name + "\\" + std::string(2, 'b');
  // Guards the arithmetic: 7 for the prefix and drive, 250, a separator and 2 make 260. The prefix
  // is included in this count, and a path of exactly this length still loses it, leaving 256.
  ASSERT_EQ(at_260.size(), 260u);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"(\\?\C:\a\b)", R"(C:\a\b)"},
      {R"(\\?\d:\Programme\Velka\node\node.exe)", R"(d:\Programme\Velka\node\node.exe)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:\Grüße\ä.txt)", R"(C:\Grüße\ä.txt)"},
      {at_260, at_260.substr(4)},
      // Device names, also with an extension or in another case.
      {R"(\\?\C:\x\aux\b)", R"(\\?\C:\x\aux\b)"},
      {R"(\\?\C:\x\Con.txt)", R"(\\?\C:\x\Con.txt)"},
      {R"(\\?\C:\x\lpt9 .log)", R"(\\?\C:\x\lpt9 .log)"},
      // Names Windows cannot take as they stand.
      {R"(\\?\C:\a\b.)", R"(\\?\C:\a\b.)"},
      {R"(\\?\C:\a\b )", R"(\\?\C:\a\b )"},
      {R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\C:\a?b)", R"(\\?\C:\a?b)"},
      {"\\\\?\\C:\\a\tb", "\\\\?\\C:\\a\tb"},
      {R"(\\?\C:\)" + std::string(256, 'n'), R"(\\?\C:\)" + std::string(256, 'n')},
      {over_260, over_260},
      // Not a drive path in long form.
      {R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share\a)"},
      {R"(\\?\C:a)", R"(\\?\C:a)"},
      {R"(\\.\C:\a)", R"(\\.\C:\a)"},
      {R"(C:\a\b)", R"(C:\a\b)"},
      {R"(\\server\share\a)", R"(\\server\share\a)"},
      {"/usr/lib/velka/resources/node/node", "/usr/lib/velka/resources/node/node"},
  };
  for (const auto& c : cases) {
    // Compared as text, because comparing path objects goes part by part and would treat repeated
    // separators as equal.
    EXPECT_EQ(platform::plain_path(c.in).native(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velka
