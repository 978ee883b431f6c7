// Plugin sync's run of its script, with a fake script (tests/fakes/
// fake-plugin-sync.mjs copied in as the bridge folder's plugin-sync-cli.mjs)
// that logs what it gets, on an in-process application whose HOME is a
// throwaway folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/plugin_sync.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCode = "A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";
constexpr const char* kServer = "https://sync.example.test";
constexpr const char* kOtherProfile = "0b7c8a3e-1d2f-4e5a-8b9c-0d1e2f3a4b5c";

// Whether the thread waits in the kernel on a futex (a mutex held elsewhere).
bool waits_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

bool group_gone(pid_t group) {
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

class PluginSync : public ::testing::Test {
 protected:
  PluginSync() : env_(environment("ok")), app_(testing::make_test_app()) {
    fs::create_directories(home_.app_dir());
    fs::create_directories(folders_.development.parent_path());
    testing::put(*folders_.resources / "bridge" / "harness.mjs", "");
    fs::copy_file(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/fake-plugin-sync.mjs",
                  *folders_.resources / "bridge" / "plugin-sync-cli.mjs");
  }

  std::map<std::string, std::optional<std::string>> environment(const std::string& mode) {
    auto env = home_.env();
    env["FAKE_PLUGIN_SYNC_LOG"] = log_file().string();
    env["FAKE_PLUGIN_SYNC_MODE"] = mode;
    env["FAKE_PLUGIN_SYNC_GATE"] = gate_file().string();
    return env;
  }

  fs::path log_file() const { return home_.root() / "plugin-sync.log"; }
  fs::path gate_file() const { return home_.root() / "gate"; }

  // "ok" or the run's message.
  std::string run(std::chrono::milliseconds limit = kPluginSyncLimit) {
    PluginSyncOptions options{folders_, limit};
    auto result = run_plugin_sync(*app_, kServer, kCode, options);
    return result ? "ok" : result.error();
  }

  // The logged events, oldest first.
  std::vector<json::Value> events() const {
    std::vector<json::Value> found;
    std::istringstream lines(testing::slurp(log_file()));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line);
      if (value) found.push_back(*value);
    }
    return found;
  }
  std::string text(const json::Value& event, const char* key) const {
    const json::Value* member = event.find(key);
    return member ? (member->is_string() ? member->as_string() : json::to_text(*member)) : "";
  }

  testing::TempHome home_;
  platform::BridgeFolders folders_{home_.root() / "res", home_.root() / "tree" / "src"};
  testing::ScopedEnv env_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(PluginSync, TheScriptGetsTheRequestAsItsWholeInput) {
  EXPECT_EQ(run(), "ok");
  const auto logged = events();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(text(logged[1], "input"),
            std::string(R"({"base":"https://sync.example.test","home":null,)") +
                R"("profileId":"default","stateDir":)" +
                json::to_text(json::Value(home_.app_dir().string())) + R"(,"token":")" + kCode +
                R"("})");
}

TEST_F(PluginSync, AnAnswerCountsOnlyWithOkTrue) {
  const std::pair<const char*, const char*> cases[] = {
      {"ok", "ok"},
      {"no-error", "Plugin-Abgleich fehlgeschlagen."},
      {"text-true", "Plugin-Abgleich fehlgeschlagen."},
      {"error-x", "x"},
      {"silent", "Ungültige Plugin-Antwort."},
  };
  for (const auto& [mode, outcome] : cases) {
    testing::ScopedEnv scoped(environment(mode));
    EXPECT_EQ(run(), outcome) << mode;
  }
}

TEST_F(PluginSync, AScriptPastItsLimitIsKilledWithItsGroup) {
  testing::ScopedEnv scoped(environment("sleep"));
  // Long enough for a loaded machine to start node and the grandchild first.
  EXPECT_EQ(run(std::chrono::seconds(5)),
            "Plugin-Abgleich hat das Zeitlimit überschritten; wird beim nächsten Abgleich erneut "
            "versucht.");
  const auto logged = events();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(text(logged[2], "event"), "grandchild");
  const auto pid = static_cast<pid_t>(*logged[0].find("pid")->get_i64());
  const auto grandchild = static_cast<pid_t>(*logged[2].find("child")->get_i64());
  EXPECT_TRUE(testing::eventually([&] { return group_gone(pid); }));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(PluginSync, WithoutTheHarnessBridgeNoProcessStarts) {
  fs::remove(*folders_.resources / "bridge" / "harness.mjs");
  EXPECT_EQ(run(), "Harness-Brücke fehlt.");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(PluginSync, TwoRunsNeverOverlap) {
  testing::ScopedEnv scoped(environment("linger"));
  std::string first, second;
  std::thread a([&] { first = run(); });
  ASSERT_TRUE(testing::eventually([&] { return events().size() >= 2; }));
  std::atomic<pid_t> tid{0};
  std::thread b([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = run();
  });
  ASSERT_TRUE(testing::eventually([&] { return tid != 0 && waits_on_futex(tid); }));
  EXPECT_EQ(events().size(), 2u);
  testing::put(gate_file(), "");
  a.join();
  b.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  std::vector<std::string> order;
  for (const auto& event : events()) order.push_back(text(event, "event"));
  EXPECT_EQ(order, (std::vector<std::string>{"start", "input", "end", "start", "input", "end"}));
}

// The active profile is settled once per process: the run for another profile
// goes in a process of its own.
TEST_F(PluginSync, AnotherProfileSendsItsHarnessHome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::put(home_.app_dir() / "profiles.json", std::string(R"({"active":")") + kOtherProfile +
                                                      R"(","items":[{"id":")" + kOtherProfile +
                                                      R"(","name":"Arbeit"}]})");
  const fs::path dsh = home_.app_dir() / "profiles" / kOtherProfile / "dsh";
  EXPECT_EXIT(
      {
        auto loaded = workspace::load_profiles(*app_);
        if (!loaded) {
          std::fprintf(stderr, "load: %s\n", loaded.error().c_str());
          std::_Exit(2);
        }
        std::string outcome = run();
        std::string input = events().empty() ? "" : text(events()[1], "input");
        auto request = json::parse(input);
        const bool good = outcome == "ok" && request && fs::is_directory(dsh) &&
                          text(*request, "home") == dsh.string() &&
                          text(*request, "profileId") == kOtherProfile &&
                          text(*request, "stateDir") == dsh.parent_path().string();
        if (!good) std::fprintf(stderr, "%s %s\n", outcome.c_str(), input.c_str());
        // The child leaves without its destructors: its folders go first.
        std::error_code ec;
        fs::remove_all(home_.root(), ec);
        std::_Exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velka::sync
