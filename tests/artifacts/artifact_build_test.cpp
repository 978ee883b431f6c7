// Project builds with the fake cargo and npm (tests/fakes, first on PATH):
// output limits, empty output, closed input, a missing program, the time
// limit over builds that leave processes behind, and two builds at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "artifacts/artifact_build.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;

constexpr const char* kTooMuch = "Build-Ausgabe ist zu groß.";
constexpr const char* kTimeLimit = "Build-Zeitlimit erreicht.";

// A Rust and a node project, and the fakes first on PATH.
class FakeBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::init_process_globals();
    base_ = *workspace::canonical_folder(home_.root());
    put(project() / "Cargo.toml", "[package]\n");
    put(project() / "package.json", "{}\n");
    fs::create_directories(fake_dir());
    env_.set("PATH", std::string(VELKA_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin");
    env_.set("FAKE_CARGO_DIR", fake_dir().string());
  }
  fs::path project() const { return base_ / "P"; }
  fs::path fake_dir() const { return base_ / "fake"; }
  void ask(const std::string& request, const std::string& value) {
    put(fake_dir() / request, value);
  }
  Result<std::string> build(const std::string& recipe = "rust",
                            std::chrono::milliseconds limit = 60s) {
    return run_artifact_build(project(), recipe, limit);
  }
  static std::string text(const Result<std::string>& r) { return r ? "ok: " + *r : r.error(); }
  // Waits until no process of the build's group is left (reaped included).
  static bool group_gone(pid_t group, std::chrono::seconds within = 20s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Runs a build under a short limit until the fake got as far as starting
  // its grandchild before the limit struck: a loaded machine may take longer
  // than the limit just to start bash. The limit doubles each time.
  Result<std::string> build_with_grandchild(const std::string& recipe, pid_t& group) {
    std::chrono::milliseconds limit = 1s;
    for (int attempt = 0;; ++attempt) {
      fs::remove(fake_dir() / "pid");
      fs::remove(fake_dir() / "grandchild-pid");
      auto result = build(recipe, limit);
      if (fs::exists(fake_dir() / "grandchild-pid") || attempt == 5) {
        group = fs::exists(fake_dir() / "pid") ? std::stoi(slurp(fake_dir() / "pid")) : 0;
        return result;
      }
      limit *= 2;
    }
  }
  testing::TempHome home_;
  fs::path base_;
  testing::ScopedEnv env_{{}};
};

TEST_F(FakeBuild, OutputLimitsOnEitherStream) {
  for (const char* stream : {"stdout-bytes", "stderr-bytes"}) {
    for (const char* recipe : {"rust", "node"}) {
      ask(stream, "65536");
      auto fits = build(recipe);
      ASSERT_TRUE(fits) << fits.error();
      EXPECT_EQ(fits->size(), std::string("Build erfolgreich.\n").size() + 65536 + 1);
      ask(stream, "65537");
      EXPECT_EQ(text(build(recipe)), kTooMuch) << stream << " " << recipe;
      fs::remove(fake_dir() / stream);
    }
  }
  // Far more is cut off at once: the reader closes its pipe.
  ask("stdout-bytes", "1000000");
  ask("exit", "3");
  EXPECT_EQ(text(build("rust", 600s)), kTooMuch);
}

TEST_F(FakeBuild, EmptyOutputClosedInputAndArguments) {
  EXPECT_EQ(text(build("rust")), "ok: Build erfolgreich.\n\n");
  EXPECT_EQ(slurp(fake_dir() / "args"), std::string("build\0", 6));
  EXPECT_EQ(slurp(fake_dir() / "stdin-state"), "eof\n");
  EXPECT_EQ(text(build("node")), "ok: Build erfolgreich.\n\n");
  EXPECT_EQ(slurp(fake_dir() / "args"), std::string("run\0build\0", 10));

  ask("stderr", "kaputt\n");
  ask("exit", "101");
  EXPECT_EQ(text(build("rust")), "Build fehlgeschlagen:\n\nkaputt\n");
}

TEST_F(FakeBuild, NoProgramOnThePath) {
  env_.set("PATH", fake_dir().string());
  EXPECT_EQ(text(build("rust")),
            "Build konnte nicht starten: No such file or directory (os error 2)");
  EXPECT_EQ(text(build("node")),
            "Build konnte nicht starten: No such file or directory (os error 2)");
}

// An empty or relative PATH entry would name the folder the build runs in,
// the project: a "cargo" or "npm" there must never run.
TEST_F(FakeBuild, ThePathsEmptyAndRelativeEntriesNeverReachTheProject) {
  const std::string planted = "#!/bin/sh\ntouch \"$FAKE_CARGO_DIR/project-was-run\"\n";
  for (const fs::path& folder : {project(), project() / "bin"}) {
    for (const char* name : {"cargo", "npm"}) {
      put(folder / name, planted);
      fs::permissions(folder / name, fs::perms::owner_all);
    }
  }
  // The fakes, and the system's tools the fake npm uses.
  const std::string fakes = std::string(VELKA_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin";
  const std::string missing = "Build konnte nicht starten: No such file or directory (os error 2)";
  struct Row {
    std::string path;
    std::string reply;
  } rows[] = {
      {"", missing},
      {":", missing},
      {".", missing},
      {"bin", missing},
      {":" + fakes, "ok: Build erfolgreich.\n\n"},
      {".:bin:./bin:" + fakes, "ok: Build erfolgreich.\n\n"},
      {fakes + "::", "ok: Build erfolgreich.\n\n"},
  };
  for (const Row& row : rows) {
    env_.set("PATH", row.path);
    for (const char* recipe : {"rust", "node"}) {
      EXPECT_EQ(text(build(recipe)), row.reply) << "PATH=" << row.path << " " << recipe;
      EXPECT_FALSE(fs::exists(fake_dir() / "project-was-run")) << "PATH=" << row.path;
    }
  }
}

TEST_F(FakeBuild, TheLimitKillsTheWholeGroup) {
  // Still running at the limit, with a process of its own.
  ask("grandchild", "1");
  ask("sleep", "1000");
  pid_t group = 0;
  EXPECT_EQ(text(build_with_grandchild("rust", group)), kTimeLimit);
  ASSERT_GT(group, 0) << "the fake never started its grandchild";
  EXPECT_TRUE(group_gone(group));

  // Ended, while the process it started still holds both pipes.
  fs::remove(fake_dir() / "sleep");
  EXPECT_EQ(text(build_with_grandchild("node", group)), kTimeLimit);
  ASSERT_GT(group, 0) << "the fake never started its grandchild";
  EXPECT_TRUE(group_gone(group));
}

TEST_F(FakeBuild, TwoBuildsOfOneProjectAtOnce) {
  // Each build waits until both have started, so serialised builds would
  // run into the limit.
  ask("meet", "2");
  Result<std::string> first, second;
  std::thread other([&] { second = build("rust", 30s); });
  first = build("rust", 30s);
  other.join();
  EXPECT_EQ(text(first), "ok: Build erfolgreich.\n\n");
  EXPECT_EQ(text(second), "ok: Build erfolgreich.\n\n");
}

}  // namespace
}  // namespace velka::artifacts
