// Canonical paths against the system's realpath(3), and folder creation
// with something in the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "support/temp_home.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;

// realpath(3)'s answer: the path, or the system's text.
std::string system_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : "error: " + last_os_error_text();
}

TEST(CanonicalPath, AgreesWithRealpath) {
  testing::TempHome dir;
  fs::path r = dir.root();
  fs::create_directories(r / "a" / "b" / "c");
  std::ofstream(r / "a" / "file.txt") << "x";
  fs::create_directory_symlink(r / "a" / "b", r / "abs-link");
  fs::create_directory_symlink("b/c", r / "a" / "rel-link");
  fs::create_directory_symlink("../a", r / "a" / "b" / "up-link");
  fs::create_symlink("file.txt", r / "a" / "file-link");
  fs::create_symlink(r / "gone", r / "dangling");
  fs::create_symlink("loop2", r / "loop1");
  fs::create_symlink("loop1", r / "loop2");
  fs::create_directory_symlink("/", r / "root-link");
  const std::string base = r.string();
  const std::vector<std::string> paths = {
      base,
      base + "/",
      base + "//a///b/",
      base + "/a/./b/../b/c",
      base + "/a/b/c/../../..",
      base + "/abs-link",
      base + "/abs-link/c",
      base + "/abs-link/../a",  // ".." after a link leaves the link's target
      base + "/a/rel-link",
      base + "/a/rel-link/..",
      base + "/a/b/up-link/b/up-link/file.txt",
      base + "/a/file-link",
      base + "/a/file.txt/",
      base + "/a/file.txt/.",
      base + "/a/file.txt/..",
      base + "/a/file-link/x",
      base + "/a/missing",
      base + "/a/missing/..",
      base + "/dangling",
      base + "/loop1",
      base + "/root-link",
      base + "/root-link/..",
      "/",
      "//",
      "/..",
      "",
      "a/b",
      ".",
  };
  // The relative paths are taken from the program's folder.
  std::error_code ec;
  fs::path cwd = fs::current_path();
  fs::current_path(r);
  PathResolver shared;
  for (const std::string& path : paths) {
    std::string want = system_realpath(path);
    bool folder = false;
    auto got = canonical_path(path, &folder);
    EXPECT_EQ(got ? got->string() : "error: " + got.error(), want) << path;
    if (got) {
      EXPECT_EQ(folder, fs::is_directory(*got)) << path;
    }
    // One resolver for all paths answers the same.
    auto again = shared.canonical(path);
    EXPECT_EQ(again ? again->string() : "error: " + again.error(), want) << path;
  }
  fs::current_path(cwd, ec);
}

TEST(CreateDirs, SomethingInTheWay) {
  testing::TempHome dir;
  std::ofstream(dir.root() / "file") << "x";
  struct Row {
    fs::path path;
    std::string outcome;
  } rows[] = {
      {dir.root() / "new" / "deeper", ""},
      {dir.root() / "new", ""},
      {dir.root() / "file", "File exists (os error 17)"},
      {dir.root() / "file" / "sub", "File exists (os error 17)"},
  };
  for (const Row& row : rows) {
    auto made = create_dirs(row.path);
    EXPECT_EQ(made ? "" : made.error(), row.outcome) << row.path;
    if (made) {
      EXPECT_TRUE(fs::is_directory(row.path));
    }
  }
}

// Program look-up: only absolute folders count, in their order; a file that
// cannot be run is passed over and reported as denied.
TEST(FindInSearchPath, TakesAbsoluteFoldersOnly) {
  testing::TempHome dir;
  const fs::path r = dir.root();
  const auto make = [&](const fs::path& file, fs::perms perms) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, perms);
  };
  make(r / "a/tool", fs::perms::owner_all);
  make(r / "b/tool", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(r / "c/tool");
  make(r / "rel/tool", fs::perms::owner_all);
  const std::string a = (r / "a").string(), b = (r / "b").string(), c = (r / "c").string();
  struct Row {
    std::string search;
    std::optional<fs::path> found;
    bool denied;
  } rows[] = {
      {a, r / "a/tool", false},          {"", std::nullopt, false},
      {":", std::nullopt, false},        {".", std::nullopt, false},
      {"rel", std::nullopt, false},      {"./rel:rel/", std::nullopt, false},
      {":" + a, r / "a/tool", false},    {"rel::" + a + ":", r / "a/tool", false},
      {b + ":" + a, r / "a/tool", true}, {b, std::nullopt, true},
      {c, std::nullopt, true},           {(r / "none").string(), std::nullopt, false},
  };
  // Relative entries would be looked up from here.
  const fs::path before = fs::current_path();
  fs::current_path(r);
  for (const Row& row : rows) {
    bool denied = !row.denied;
    EXPECT_EQ(find_in_search_path("tool", row.search, &denied), row.found) << row.search;
    EXPECT_EQ(denied, row.denied) << row.search;
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace velka::platform
