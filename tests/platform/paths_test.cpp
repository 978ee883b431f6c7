#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velka::platform {
namespace {

TEST(Paths, TheCacheFollowsItsVariableOrItsDefault) {
  const char* old_home = std::getenv("HOME");
  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  std::string saved_home = old_home ? old_home : "";
  std::string saved_cache = old_cache ? old_cache : "";
  setenv("HOME", "/home/u", 1);
  struct Row {
    const char* value;  // nullptr: unset
    const char* expected;
  } rows[] = {
      {"/c", "/c"},
      {"relative/ignored", "/home/u/.cache"},
      {"", "/home/u/.cache"},
      {nullptr, "/home/u/.cache"},
  };
  for (const auto& row : rows) {
    if (row.value) {
      setenv("XDG_CACHE_HOME", row.value, 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    auto cache = cache_home();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->string(), row.expected) << (row.value ? row.value : "(unset)");
  }
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
  if (old_cache)
    setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
}

TEST(Paths, ResourcesLieBesideTheExecutable) {
  EXPECT_EQ(resource_dir(), executable_dir() / "resources");
  EXPECT_TRUE(executable_dir().is_absolute());
  // The test binary lives in the build's tests folder.
  EXPECT_EQ(executable_dir().filename(), "tests");
}

}  // namespace
}  // namespace velka::platform

namespace velka::platform {
namespace {

TEST(Paths, DocumentsComeFromTheUserDirsFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velka-dirs-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(home / ".config");
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOCUMENTS_DIR");
  struct Row {
    const char* file;
    std::filesystem::path expected;
  } rows[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", home / "B"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home / "Documents"},  // switched off
      {"XDG_MUSIC_DIR=\"$HOME/Musik\"\n", home / "Documents"},
  };
  for (const auto& row : rows) {
    std::ofstream(home / ".config" / "user-dirs.dirs") << row.file;
    auto docs = documents_dir();
    ASSERT_TRUE(docs);
    EXPECT_EQ(*docs, row.expected) << row.file;
  }
  setenv("HOME", saved_home.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velka::platform
