// Merging the default profile into another one: the command's refusals in
// their order, the request it leaves behind and the restart after it; the
// start that runs the merge script while a request or journal exists (a
// stand-in script staged in a program copy's bridge folder), with its limit;
// and the real script carrying a profile over, seen through the commands of
// the restarted program.
#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_codex.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/temp_home.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::FakeCodex;
using testing::HeadlessVelka;
using testing::ProgramCopy;
using testing::TempHome;

constexpr const char* kProfile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kUnlisted = "7c9e6679-7425-40de-944b-e07fc1f90ae8";
constexpr const char* kAborted =
    "Fehler beim Starten der Velka-App: Profilübernahme abgebrochen. Die Sicherung wurde nicht "
    "gelöscht.";

using Env = std::map<std::string, std::optional<std::string>>;

fs::path fake_merge_script() {
  return fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "profile-merge.mjs";
}

std::vector<json::Value> log_lines(const fs::path& file) {
  std::vector<json::Value> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto value = json::parse(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

json::Value save_args(std::string_view id, std::string_view name) {
  return json::Value::object({{"id", std::string(id)},
                              {"name", std::string(name)},
                              {"abbreviation", json::Value()},
                              {"icon", json::Value()}});
}

json::Value merge_args(std::string_view target, json::Value ui_state) {
  return json::Value::object({{"target", std::string(target)}, {"uiState", std::move(ui_state)}});
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = testing::slurp(entry.path());
    }
  }
  return files;
}

bool codex_notification(const json::Value& line, std::string_view method) {
  const json::Value* payload = line.find("payload");
  return line.find("event") && *line.find("event") == json::Value("velka://codex") && payload &&
         payload->find("method") && *payload->find("method") == json::Value(std::string(method));
}

std::string text_of(const testing::Line& reply, std::string_view member) {
  const json::Value* ok = reply.find("ok");
  const json::Value* value = ok ? ok->find(member) : nullptr;
  return value && value->is_string() ? value->as_string() : "";
}

TEST(ProfileMerge, RefusalsInTheirOrderThenTheRequestAndTheRestart) {
  TempHome home;
  // The app server reports a running turn and asks for an approval; the
  // answer completes the turn.
  FakeCodex codex(*json::parse(R"({
    "onInitialized":[
      {"send":{"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}}},
      {"send":{"id":9,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1","turnId":"u1"}}}],
    "rules":[{"response":9,"actions":[
      {"send":{"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed"}}}}]}]
  })"));
  ProgramCopy copy({{"profile-merge.mjs", testing::slurp(fake_merge_script())}});
  const fs::path merge_log = home.root() / "merge.log";
  const fs::path dsh = home.root() / "dsh home";
  Env env = home.env();
  for (const auto& [name, value] : codex.env()) env[name] = value;
  env["VELKA_TEST_HOOKS"] = "1";
  env["FAKE_MERGE_LOG"] = merge_log.string();
  // An empty CODEX_HOME counts as unset: the home's .codex is named.
  env["CODEX_HOME"] = "";
  env["DSH_HOME"] = dsh.string();
  env["CLAUDE_CONFIG_DIR"] = std::nullopt;
  fs::create_directories(home.root() / "work" / "alpha");

  HeadlessVelka velka(env, {}, copy.program());
  ASSERT_TRUE(velka.wait_for([](const json::Value& v) {
    return codex_notification(v, "item/commandExecution/requestApproval");
  })) << velka.stderr_text();
  ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
            json::quote(kProfile));
  ASSERT_EQ(velka.call("velka_profile_save", save_args("abc", "Kaputt")).ok_text(), R"("abc")");
  const std::string alpha = text_of(
      velka.call("project_add",
                 json::Value::object({{"path", (home.root() / "work" / "alpha").string()}})),
      "path");
  const std::string general = text_of(velka.call("general_workspace"), "path");
  const std::string chats = text_of(velka.call("chat_workspace"), "path");
  ASSERT_FALSE(alpha.empty() || general.empty() || chats.empty());
  ASSERT_TRUE(velka
                  .test(json::Value::object(
                      {{"test", "open_webview"}, {"window", "mcp-setup"}, {"label", "mcp-setup"}}))
                  .is_object());
  const auto before = files_below(home.app_dir());
  auto expect_refused = [&](std::string_view target, const json::Value& ui, const char* error) {
    EXPECT_EQ(velka.call("velka_profile_merge", merge_args(target, ui)).error(), error) << target;
    EXPECT_EQ(files_below(home.app_dir()), before) << error;
  };

  const json::Value ui = json::Value::object({{"velka-theme", "hell"}});
  expect_refused("default", ui, "Bitte ein anderes Zielprofil wählen.");
  expect_refused(kUnlisted, ui, "Zielprofil fehlt.");
  expect_refused("abc", ui, "Ungültige Profil-ID.");
  expect_refused(kProfile, ui, "Bitte laufende Aufgaben zuerst abschließen.");
  ASSERT_EQ(
      velka
          .call("codex_approval_reply",
                json::Value::object({{"threadId", "t1"}, {"requestId", 9}, {"decision", "accept"}}))
          .ok_text(),
      "null");
  ASSERT_TRUE(
      velka.wait_for([](const json::Value& v) { return codex_notification(v, "turn/completed"); }));
  expect_refused(kProfile, ui, "Bitte das MCP-Fenster zuerst schließen.");
  velka.test(json::Value::object({{"test", "destroyed"}, {"window", "mcp-setup"}}));

  // `{"velka-x":""}` holds 14 bytes around the padding.
  auto ui_of_size = [](std::size_t bytes) {
    return json::Value::object({{"velka-x", std::string(bytes - 14, 'a')}});
  };
  for (const json::Value& bad :
       {json::Value(), json::Value::array({json::Value("velka-x")}), ui_of_size(4000001)}) {
    expect_refused(kProfile, bad, "Ungültige Profildarstellung.");
  }
  EXPECT_TRUE(log_lines(merge_log).empty()) << "no refusal restarts the program";

  const json::Value largest = ui_of_size(4000000);
  ASSERT_EQ(velka.call("velka_profile_merge", merge_args(kProfile, largest)).ok_text(), "null");
  const auto replied = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return !log_lines(merge_log).empty(); }))
      << velka.stderr_text();
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_GE(restarted - replied, std::chrono::milliseconds(300)) << "the reply goes out first";
  // The restarted program answers.
  ASSERT_TRUE(velka.call("velka_profiles").find("ok")) << velka.stderr_text();

  const auto runs = log_lines(merge_log);
  ASSERT_EQ(runs.size(), 1u);
  const json::Value& run = runs[0];
  EXPECT_EQ(*run.find("argv"),
            json::Value::array({json::Value((copy.bridge_dir() / "profile-merge.mjs").string()),
                                json::Value(home.app_dir().string())}));
  const std::string want = R"({"projects":[{"name":"alpha","path":)" + json::quote(alpha) +
                           R"(},{"name":"Bisherige Chats","path":)" + json::quote(chats) +
                           R"(},{"name":"Bisheriger Velka Chat","path":)" + json::quote(general) +
                           R"(}],"providerHomes":{"claude":)" +
                           json::quote((home.root() / ".claude").string()) + R"(,"codex":)" +
                           json::quote((home.root() / ".codex").string()) + R"(,"dsh":)" +
                           json::quote(dsh.string()) + R"(},"target":")" + kProfile +
                           R"(","uiState":)" + json::to_text(largest) + "}";
  EXPECT_EQ(*run.find("request"), json::Value(want));
  EXPECT_FALSE(fs::exists(home.app_dir() / "profile-merge-request.tmp"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ProfileMerge, RequestWithoutTheFoldersOrTheHomes) {
  struct Row {
    const char* what;
    bool with_homes;
  } rows[] = {{"HOME set, CLAUDE_CONFIG_DIR set, DSH_HOME not", true},
              {"no HOME, CLAUDE_CONFIG_DIR, CODEX_HOME or DSH_HOME", false}};
  for (const Row& row : rows) {
    TempHome home;
    ProgramCopy copy({{"profile-merge.mjs", testing::slurp(fake_merge_script())}});
    const fs::path merge_log = home.root() / "merge.log";
    Env env = home.env();
    env["FAKE_MERGE_LOG"] = merge_log.string();
    env["DSH_HOME"] = std::nullopt;
    env["CLAUDE_CONFIG_DIR"] = (home.root() / "claude config").string();
    if (!row.with_homes) {
      env["HOME"] = std::nullopt;
      env["CLAUDE_CONFIG_DIR"] = std::nullopt;
      env["CODEX_HOME"] = std::nullopt;
    }
    fs::create_directories(home.root() / "work" / "beta");
    HeadlessVelka velka(env, {}, copy.program());
    ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
              json::quote(kProfile))
        << velka.stderr_text();
    const std::string beta = text_of(
        velka.call("project_add",
                   json::Value::object({{"path", (home.root() / "work" / "beta").string()}})),
        "path");
    fs::remove_all(text_of(velka.call("chat_workspace"), "path"));
    ASSERT_FALSE(fs::exists(home.app_dir() / "Allgemein"));
    ASSERT_EQ(velka.call("velka_profile_merge", merge_args(kProfile, json::Object{})).ok_text(),
              "null");
    ASSERT_TRUE(testing::eventually([&] { return !log_lines(merge_log).empty(); })) << row.what;
    const std::string homes =
        row.with_homes ? R"({"claude":)" + json::quote((home.root() / "claude config").string()) +
                             R"(,"codex":)" + json::quote((home.root() / ".codex").string()) +
                             R"(,"dsh":)" + json::quote((home.root() / ".dsh").string()) + "}"
                       : R"({"claude":null,"codex":null,"dsh":null})";
    EXPECT_EQ(*log_lines(merge_log)[0].find("request"),
              json::Value(R"({"projects":[{"name":"beta","path":)" + json::quote(beta) +
                          R"(}],"providerHomes":)" + homes + R"(,"target":")" + kProfile +
                          R"(","uiState":{}})"))
        << row.what;
    EXPECT_TRUE(velka.call("velka_profiles").find("ok")) << velka.stderr_text();
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

TEST(ProfileMerge, OnlyTheDefaultProfileMerges) {
  TempHome home;
  testing::put(home.app_dir() / "profiles.json",
               std::string(R"({"active":"default","items":[{"id":"default","name":"Standard",)") +
                   R"("abbreviation":"","icon":""},{"id":")" + kProfile +
                   R"(","name":"Arbeit","abbreviation":"","icon":""}],"startupProfile":")" +
                   kProfile + R"(","launchRequested":false})");
  HeadlessVelka velka(home.env());
  for (const char* target : {kProfile, "default"}) {
    EXPECT_EQ(velka.call("velka_profile_merge", merge_args(target, json::Object{})).error(),
              "Bitte zuerst das bisherige Standardprofil öffnen.")
        << target;
  }
  EXPECT_FALSE(fs::exists(home.app_dir() / "profile-merge-request.json"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

// What a start does with a request or journal, by what the script does.
TEST(ProfileMerge, StartRunsTheScriptAndGoesOnOnlyAfterItSucceeded) {
  struct Row {
    const char* what;
    const char* file;  // written before the start
    const char* act;   // FAKE_MERGE_ACT, nullptr: finishes
    bool no_node;
    const char* error;  // how the start ends; nullptr: it goes on
  } rows[] = {
      {"exit 3", "profile-merge-request.json", R"({"exit":3})", false, kAborted},
      {"a journal alone", "profile-merge-journal.json", nullptr, false, nullptr},
      {"no node", "profile-merge-request.json", nullptr, true,
       "Fehler beim Starten der Velka-App: Profilübernahme konnte nicht starten: No such file or "
       "directory (os error 2)"},
  };
  for (const Row& row : rows) {
    TempHome home;
    ProgramCopy copy({{"profile-merge.mjs", testing::slurp(fake_merge_script())}});
    const fs::path merge_log = home.root() / "merge.log";
    testing::put(home.app_dir() / row.file, "{}");
    Env env = home.env();
    env["FAKE_MERGE_LOG"] = merge_log.string();
    if (row.act) env["FAKE_MERGE_ACT"] = row.act;
    if (row.no_node) {
      fs::create_directories(home.root() / "empty");
      env["PATH"] = (home.root() / "empty").string();
    }
    HeadlessVelka velka(env, {}, copy.program());
    if (row.error == nullptr) {
      EXPECT_TRUE(velka.call("velka_profiles").find("ok")) << row.what << velka.stderr_text();
      EXPECT_EQ(velka.close_and_wait().code, 0);
    } else {
      auto status = velka.wait_exit(testing::kProgramWait);
      ASSERT_TRUE(status) << row.what;
      EXPECT_EQ(status->code, 101) << row.what;
      EXPECT_EQ(velka.stderr_text(), std::string(row.error) + "\n") << row.what;
      EXPECT_EQ(testing::slurp(home.app_dir() / row.file), "{}") << row.what << ": kept";
    }
    const auto lines = log_lines(merge_log);
    if (row.no_node) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << row.what;
    EXPECT_EQ(*lines[0].find("journal"),
              json::Value(std::string(row.file).find("journal") != std::string::npos))
        << row.what;
    EXPECT_EQ(*lines[0].find("argv"),
              json::Value::array({json::Value((copy.bridge_dir() / "profile-merge.mjs").string()),
                                  json::Value(home.app_dir().string())}));
    if (row.error != nullptr) {
      // The next start runs the script again and, when it succeeds, goes on.
      env["FAKE_MERGE_ACT"] = std::nullopt;
      HeadlessVelka again(env, {}, copy.program());
      EXPECT_TRUE(again.call("velka_profiles").find("ok")) << again.stderr_text();
      EXPECT_EQ(log_lines(merge_log).size(), 2u);
      EXPECT_FALSE(fs::exists(home.app_dir() / row.file));
      EXPECT_EQ(again.close_and_wait().code, 0);
    }
  }
}

TEST(ProfileMerge, ScriptPastTheLimitIsEndedWithItsChild) {
  TempHome home;
  ProgramCopy copy({{"profile-merge.mjs", testing::slurp(fake_merge_script())}});
  testing::put_program(
      copy.resources_dir() / "node" / "node",
      testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "merge-sleeper"));
  const fs::path merge_log = home.root() / "merge.log";
  testing::put(home.app_dir() / "profile-merge-journal.json", "{}");
  Env env = home.env();
  env["FAKE_MERGE_LOG"] = merge_log.string();
  env["VELKA_TEST_HOOKS"] = "1";
  env["VELKA_TEST_PROFILE_MERGE_LIMIT_MS"] = "2000";
  HeadlessVelka velka(env, {}, copy.program());
  auto status = velka.wait_exit(testing::kProgramWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  EXPECT_EQ(velka.stderr_text(), std::string(kAborted) + "\n");
  EXPECT_EQ(testing::slurp(home.app_dir() / "profile-merge-journal.json"), "{}");
  const auto lines = log_lines(merge_log);
  ASSERT_EQ(lines.size(), 2u);
  for (const char* member : {"pid", "child"}) {
    const json::Value* pid = lines[std::string_view(member) == "pid" ? 0 : 1].find(member);
    ASSERT_TRUE(pid) << member;
    EXPECT_TRUE(testing::wait_process_gone(static_cast<int>(*pid->get_i64()))) << member;
  }
}

TEST(ProfileMerge, RealScriptCarriesTheDefaultProfileOver) {
  TempHome home;
  // The application data folder's path holds a quote.
  const fs::path data_home = home.root() / "it's data";
  const fs::path app_dir = data_home / "de.orx-systems.velka";
  ProgramCopy copy({});
  // The runtime logs each start and runs the real node; the script is the
  // source tree's, whose modules lie beside it.
  const fs::path node_log = home.root() / "node.log";
  testing::put_program(copy.resources_dir() / "node" / "node",
                       testing::slurp(fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / "node"));
  fs::create_symlink(fs::path(VELKA_SOURCE_DIR) / "bridge" / "profile-merge.mjs",
                     copy.bridge_dir() / "profile-merge.mjs");
  Env env = home.env();
  env["XDG_DATA_HOME"] = data_home.string();
  env["FAKE_NODE_LOG"] = node_log.string();

  HeadlessVelka velka(env, {}, copy.program());
  ASSERT_EQ(velka.call("velka_profile_save", save_args(kProfile, "Arbeit")).ok_text(),
            json::quote(kProfile))
      << velka.stderr_text();
  ASSERT_TRUE(velka
                  .call("memory_add", json::Value::object(
                                          {{"scope", "personal"}, {"text", "Kaffee ohne Zucker"}}))
                  .find("ok"));
  ASSERT_EQ(velka
                .call("velka_profile_merge",
                      merge_args(kProfile, json::Value::object({{"velka-theme", "hell"}})))
                .ok_text(),
            "null");
  // Calls go on through the restart; the merged profile opens.
  json::Value profiles;
  ASSERT_TRUE(testing::eventually([&] {
    auto reply = velka.call("velka_profiles");
    if (!reply.find("ok")) return false;
    profiles = *reply.find("ok");
    return *profiles.find("active") == json::Value(kProfile);
  })) << velka.stderr_text();
  const json::Value* result = profiles.find("mergeResult");
  ASSERT_TRUE(result) << json::to_text(profiles);
  EXPECT_EQ(*result->find("ok"), json::Value(true));
  const fs::path backup = result->find("backup")->as_string();
  EXPECT_EQ(backup.parent_path(), app_dir / "profile-merge-backup");
  EXPECT_TRUE(fs::is_directory(backup));
  EXPECT_EQ(*profiles.find("startupProfile"), json::Value(kProfile));

  auto import = velka.call("velka_profile_ui_import");
  ASSERT_TRUE(import.find("ok")) << import.raw;
  EXPECT_TRUE(import.find("ok")->find("id")->is_string());
  EXPECT_EQ(*import.find("ok")->find("source"), json::Value::object({{"velka-theme", "hell"}}));
  EXPECT_NE(velka.call("memory_list").ok_text().find("Kaffee ohne Zucker"), std::string::npos);
  std::size_t merges = 0;
  for (const auto& line : log_lines(node_log)) {
    const json::Value* argv = line.find("argv");
    merges += argv && argv->as_array().size() == 2 &&
              fs::path(argv->as_array()[0].as_string()).filename() == "profile-merge.mjs";
  }
  EXPECT_EQ(merges, 1u) << "the script runs once";
  EXPECT_FALSE(fs::exists(app_dir / "profile-merge-request.json"));
  EXPECT_FALSE(fs::exists(app_dir / "profile-merge-journal.json"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(ProfileMerge, RealScriptRefusesAnUnknownTargetAndTheOldProfileStarts) {
  TempHome home;
  testing::put(home.app_dir() / "profile-merge-request.json",
               std::string(R"({"projects":[],"providerHomes":{"claude":null,"codex":null,)") +
                   R"("dsh":null},"target":")" + kUnlisted + R"(","uiState":{}})");
  HeadlessVelka velka(home.env());
  auto reply = velka.call("velka_profiles");
  ASSERT_TRUE(reply.find("ok")) << velka.stderr_text();
  EXPECT_EQ(*reply.find("ok")->find("active"), json::Value("default"));
  EXPECT_EQ(*reply.find("ok")->find("mergeResult"),
            json::Value::object({{"error", "Zielprofil fehlt."}, {"ok", false}}));
  EXPECT_FALSE(fs::exists(home.app_dir() / "profile-merge-request.json"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "profiles"));
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka
