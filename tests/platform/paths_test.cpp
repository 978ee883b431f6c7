#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velka::platform {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, XdgFoldersFollowTheVariablesOrTheirDefaults) {
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"HOME", "/home/u"},
                 {"XDG_DATA_HOME", "/data"},
                 {"XDG_STATE_HOME", "relative/ignored"},
                 {"XDG_CACHE_HOME", ""},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"LOCALAPPDATA", std::nullopt}});
  EXPECT_EQ(xdg_data_home(), "/data");
  EXPECT_EQ(xdg_state_home(), "/home/u/.local/state");
  EXPECT_EQ(xdg_cache_home(), "/home/u/.cache");
  EXPECT_EQ(xdg_config_home(), "/home/u/.config");
  EXPECT_EQ(app_data_dir("de.orx-systems.velka"), "/data/de.orx-systems.velka");
  EXPECT_EQ(app_local_data_dir("de.orx-systems.velka"), "/home/u/.local/state/de.orx-systems.velka");
  EXPECT_EQ(local_app_data_env(), "/home/u/.local/state");
  ScopedEnv local(std::map<std::string, std::optional<std::string>>{{"LOCALAPPDATA", "/lad"}});
  EXPECT_EQ(local_app_data_env(), "/lad");
}

TEST(Paths, DocumentsComeFromUserDirs) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      // valid input
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/u/Dokumente"},
      {"# c\nXDG_DESKTOP_DIR=\"$HOME/D\"\nXDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Mit \\\"Zitat\\\"\"", "/home/u/Mit \"Zitat\""},
      // invalid input: missing, unquoted, relative, HOME itself (= disabled)
      {"", ""},
      {"XDG_DOCUMENTS_DIR=$HOME/x\n", ""},
      {"XDG_DOCUMENTS_DIR=\"docs\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOMEx/y\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", ""},
      {"XDG_DOCUMENTS_DIRX=\"/a\"\n", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(user_dir_from(row.text, "XDG_DOCUMENTS_DIR", "/home/u"), row.expected) << row.text;
  }
}

TEST(Paths, ResourcesLieBesideTheExecutable) {
  std::string dir = resource_dir();
  EXPECT_EQ(dir, executable_dir() + "/resources");
  EXPECT_EQ(dir.front(), '/');
  // The test binary lives in the build's tests folder.
  EXPECT_TRUE(executable_dir().ends_with("/tests")) << executable_dir();
}

}  // namespace
}  // namespace velka::platform
