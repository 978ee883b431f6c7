// Finding the outside agents: the named override, the per-user installs of
// Claude Code, PATH, the Codex version folders, and Claude Code in the bridge
// folder's node modules.
#include "platform/agent_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Files made here carry execute permission, which the lookup demands. Tests use testing::put
// instead where a file must not count as a program, so swapping the two helpers changes what a row
// proves.
void touch(const fs::path& path) {
  testing::put_program(path, "#!/bin/sh\n");
}

// All rows share one folder tree and differ only in the environment. Each source that a row rules
// out must therefore be present but unusable, or reachable only through a variable that the row
// leaves out.
TEST(FindAgentProgram, CodexNamedFileThenSearchPathThenGreatestVersionFolder) {
  testing::TempHome home;
  const fs::path r = home.root();
  touch(r / "named" / "my-codex");
  testing::put(r / "named" / "plain-codex", "#!/bin/sh\n");  // not executable
  testing::put(r / "p1" / "codex-data" / "codex", "");       // not executable either
  touch(r / "p2" / "codex");
  // Stands first on both search paths under exactly the name looked for. A lookup that tested only
  // for existence would stop here instead of going on to p2 or the version folders.
  fs::create_directories(r / "p1" / "codex");  // a folder, not a file
  touch(r / "local" / "OpenAI" / "Codex" / "bin" / "1.2.0" / "codex");
  touch(r / "local" / "OpenAI" / "Codex" / "bin" / "1.10.0" / "codex");
  // The greatest version folder, but without a codex in it. The choice has to fall on the greatest
  // folder that holds the program, not on the greatest folder as such.
  touch(r / "local" / "OpenAI" / "Codex" / "bin" / "2.0.0" / "other");
  touch(r / "local" / "OpenAI" / "Codex" / "bin" / "codex");  // not in a version folder
  // The doubled colon puts an empty entry between the two folders, so the search must also get
  // past that before it reaches p2.
  const std::string path_with = (r / "p1").string() + "::" + (r / "p2").string();
  const std::string path_without = (r / "p1").string() + ":" + (r / "none").string();
  // Folder names are compared as text, not as version numbers: "1.2.0" and "1.10.0" agree up to
  // the first dot, then '2' is greater than '1', so 1.2.0 is taken.
  const fs::path greatest = r / "local" / "OpenAI" / "Codex" / "bin" / "1.2.0" / "codex";
  struct Row {
    const char* name;
    // An empty optional means the variable is not set at all, whereas an empty string sets it to
    // nothing. Both must lead on to the next source, and the rows cover both for the named
    // override.
    std::optional<std::string> named, path;
    std::optional<fs::path> expected;
  } rows[] = {
      {"named file", (r / "named" / "my-codex").string(), path_with, r / "named" / "my-codex"},
      {"named file missing", (r / "named" / "gone").string(), path_with, r / "p2" / "codex"},
      {"named folder", (r / "named").string(), path_with, r / "p2" / "codex"},
      {"named file without execute permission", (r / "named" / "plain-codex").string(), path_with,
       r / "p2" / "codex"},
      {"PATH entry without execute permission", std::nullopt,
       (r / "p1" / "codex-data").string() + ":" + (r / "p2").string(), r / "p2" / "codex"},
      {"empty name", std::string(), path_with, r / "p2" / "codex"},
      {"PATH wins over the version folders", std::nullopt, path_with, r / "p2" / "codex"},
      {"1.2.0 is greater than 1.10.0 byte by byte", std::nullopt, path_without, greatest},
      {"no PATH", std::nullopt, std::nullopt, greatest},
  };
  for (const Row& row : rows) {
    // Built anew for each row and destroyed at the end of the iteration, so no row sees the
    // variables of the one before.
    testing::ScopedEnv env({{"VELKA_CODEX_PATH", row.named},
                            {"PATH", row.path},
                            {"LOCALAPPDATA", (r / "local").string()}});
    EXPECT_EQ(find_agent_program("codex"), row.expected) << row.name;
  }
  // With the version folders out of reach too, the only thing named codex still on the path is the
  // folder in p1. The answer must be empty rather than that folder.
  testing::ScopedEnv env({{"VELKA_CODEX_PATH", std::nullopt},
                          {"PATH", path_without},
                          {"LOCALAPPDATA", (r / "nowhere").string()}});
  EXPECT_EQ(find_agent_program("codex"), std::nullopt);
}

TEST(FindAgentProgram, EmptySearchPathEntryIsNotTheCurrentFolder) {
  testing::TempHome home;
  // The program lies in what becomes the current folder, and PATH begins with a colon. A POSIX
  // shell reads such an empty entry as the current folder and would find it; this lookup must not.
  touch(home.root() / "codex");
  fs::path before = fs::current_path();
  fs::current_path(home.root());
  testing::ScopedEnv env({{"VELKA_CODEX_PATH", std::nullopt},
                          {"PATH", ":" + (home.root() / "none").string()},
                          {"LOCALAPPDATA", (home.root() / "nowhere").string()}});
  auto found = find_agent_program("codex");
  // The current folder belongs to the whole process. It is put back before the check and before
  // the temporary home goes away, so later tests do not start in a folder that no longer exists.
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
}

TEST(FindAgentProgram, ClaudeUserInstallsComeBeforeThePath) {
  testing::TempHome home;
  const fs::path r = home.root();
  const fs::path user = r / ".local" / "bin" / "claude";
  const fs::path local = r / "local" / "Programs" / "Claude" / "claude";
  const fs::path state = r / "state" / "Programs" / "Claude" / "claude";
  const fs::path on_path = r / "bin" / "claude";
  touch(on_path);
  touch(r / "named");
  struct Row {
    const char* name;
    // The per-user installs present in this row. The copy on PATH exists in all rows, so an
    // expected per-user path also shows that it wins over PATH.
    std::vector<fs::path> files;
    std::optional<std::string> local_app_data;
    std::optional<std::string> named;
    std::optional<fs::path> expected;
  } rows[] = {
      {"~/.local/bin first", {user, local}, (r / "local").string(), std::nullopt, user},
      {"then LOCALAPPDATA/Programs/Claude", {local}, (r / "local").string(), std::nullopt, local},
      {"without LOCALAPPDATA the XDG state folder", {state}, std::nullopt, std::nullopt, state},
      {"then PATH", {}, (r / "local").string(), std::nullopt, on_path},
      {"the override before all", {user}, std::nullopt, (r / "named").string(), r / "named"},
      {"an override that is a folder is passed over", {user}, std::nullopt, r.string(), user},
  };
  for (const Row& row : rows) {
    // The home is shared by the rows, so installs left by the previous row are cleared first.
    // fs::remove only returns false for a file that is not there, so no check is needed.
    for (const fs::path& f : {user, local, state}) fs::remove(f);
    for (const fs::path& f : row.files) touch(f);
    testing::ScopedEnv env({{"HOME", r.string()},
                            {"XDG_STATE_HOME", (r / "state").string()},
                            {"LOCALAPPDATA", row.local_app_data},
                            {"VELKA_CLAUDE_PATH", row.named},
                            {"PATH", (r / "bin").string()}});
    EXPECT_EQ(find_agent_program("claude"), row.expected) << row.name;
  }
}

TEST(FindClaudeCode, OverrideThenBridgeFolderThenTheUsualSearch) {
  testing::TempHome home;
  const fs::path r = home.root();
  BridgeFolders folders{r / "resources", r / "tree" / "src"};
  const fs::path bridge = r / "resources" / "bridge";
  // The script and its node_modules folder exist from the start, but no package does. The first
  // lookup thus meets a complete bridge folder without a program in it and has to go on to PATH.
  touch(bridge / "claude.mjs");
  fs::create_directories(bridge / "node_modules");
#if defined(__aarch64__)
  // The package folder name carries the processor type, so the test must build the same name as
  // the lookup does on this machine; otherwise the bundled copy would lie where nobody looks.
  const char* package = "claude-agent-sdk-linux-arm64";
#else
  const char* package = "claude-agent-sdk-linux-x64";
#endif
  const fs::path bundled = bridge / "node_modules" / "@anthropic-ai" / package / "claude";
  touch(r / "bin" / "claude");
  touch(r / "named");
  // HOME and LOCALAPPDATA point at folders that do not exist, which keeps a real Claude Code
  // install of the person running the tests out of the result.
  testing::ScopedEnv env({{"HOME", (r / "nohome").string()},
                          {"LOCALAPPDATA", (r / "nolocal").string()},
                          {"PATH", (r / "bin").string()},
                          {"VELKA_CLAUDE_PATH", std::nullopt}});
  EXPECT_EQ(find_claude_code(folders), r / "bin" / "claude") << "no bundled copy yet";
  touch(bundled);
  EXPECT_EQ(find_claude_code(folders), bundled) << "the bundled copy wins over PATH";
  env.set("VELKA_CLAUDE_PATH", (r / "named").string());
  EXPECT_EQ(find_claude_code(folders), r / "named") << "the override wins over both";
  // Takes away all three sources used above. The files r/named and r/bin/claude still exist, so an
  // empty result also shows that they are found only through the variables.
  env.set("VELKA_CLAUDE_PATH", std::nullopt);
  env.set("PATH", (r / "none").string());
  fs::remove(bundled);
  EXPECT_EQ(find_claude_code(folders), std::nullopt);
}

}  // namespace
}  // namespace velka::platform
