// Every command that takes a path, a file name or a folder, through the
// program (the headless shell), with a NUL in that parameter: the system
// would read such a name only up to the NUL and reach another file, so each
// command refuses it with its own message, and nothing is written anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/base64.hpp"
#include "support/headless_velka.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;

// Everything below the folder, as relative paths.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.insert(fs::relative(entry.path(), root).string());
  }
  return found;
}

TEST(CommandPaths, ANulInAPathIsRefusedByEveryCommandAndNothingIsWritten) {
  testing::TempHome home;
  const fs::path p = *workspace::canonical_folder(home.root()) / "P";
  testing::put(p / "shot.txt", "x");
  testing::put(p / "bild.png", "x");
  const fs::path store = home.app_dir() / ".velka" / "artifacts" / "plan-abc123";
  testing::put(
      store / "meta.json",
      R"({"id":"plan-abc123","title":"Plan","kind":"markdown","versions":[{"n":1,"created":5}]})");
  testing::put(store / "v1.md", "# Plan");
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  testing::HeadlessVelka velka(env);
  ASSERT_TRUE(velka.call("project_add", json::Value::object({{"path", p.string()}})).find("ok"));

  // In the arguments, "@P" stands for the registered project with a NUL and
  // more after it, "@p" for the project itself and "@N" for a NUL.
  const std::string unregistered = "Projekt ist nicht in Velka registriert.";
  const std::string os_invalid = "Invalid argument (os error 22)";
  struct Row {
    const char* cmd;
    const char* parameter;
    std::string args;
    std::string reply;  // "error: …" or the reply's JSON
  } rows[] = {
      {"ai_artifact_changes", "project", R"({"project":"@P","since":0})", unregistered},
      {"ai_artifact_list", "project", R"({"project":"@P"})", unregistered},
      {"ai_artifact_reveal", "project", R"({"project":"@P","id":"plan-abc123"})", unregistered},
      {"ai_artifact_reveal", "id", R"({"project":"@p","id":"plan-abc123@N"})",
       "Artifact nicht gefunden."},
      {"ai_artifact_url", "project", R"({"project":"@P","id":"plan-abc123"})", unregistered},
      {"ai_artifact_url", "id", R"({"project":"@p","id":"plan-abc123@N/x"})",
       "Artifact nicht gefunden."},
      {"artifact_build", "project", R"({"project":"@P","recipe":"rust"})", unregistered},
      {"artifact_create", "project", R"({"project":"@P","relativePath":"a.txt","content":"x"})",
       unregistered},
      {"artifact_create", "relativePath",
       R"({"project":"@p","relativePath":"shot2.txt@N.png","content":"x"})",
       "Ungültiger Dateipfad."},
      {"artifact_list", "project", R"({"project":"@P"})", unregistered},
      {"artifact_register", "project", R"({"project":"@P","relativePath":"shot.txt"})",
       unregistered},
      {"artifact_register", "relativePath", R"({"project":"@p","relativePath":"shot.txt@N.png"})",
       "Ungültiger Dateipfad."},
      {"artifact_window_open", "project", R"({"project":"@P","id":"plan-abc123"})", unregistered},
      {"artifact_window_open", "id", R"({"project":"@p","id":"plan-abc123@N"})",
       "Artifact nicht gefunden."},
      // No window shows that project or artifact, so there is nothing to update.
      {"artifact_window_update", "project", R"({"project":"@P","id":"plan-abc123"})", "ok false"},
      {"artifact_window_update", "id", R"({"project":"@p","id":"plan-abc123@N"})", "ok false"},
      {"attachment_discard", "cwd", R"({"cwd":"@P","path":"/tmp/a.png"})", unregistered},
      {"attachment_discard", "path", R"({"cwd":"@p","path":"@p/bild.png@N.png"})",
       "Datei nicht gefunden."},
      {"attachment_import", "cwd", R"({"cwd":"@P","path":"@p/bild.png"})", unregistered},
      {"attachment_import", "path", R"({"cwd":"@p","path":"@p/bild.png@N.png"})",
       "Anhang konnte nicht gespeichert werden: " + os_invalid},
      {"auto_run_get", "cwd", R"({"cwd":"@P"})", unregistered},
      {"auto_run_set", "cwd", R"({"cwd":"@P","provider":"codex","enabled":true})", unregistered},
      {"claude_thread_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"claude_thread_read", "cwd", R"({"cwd":"@P","threadId":"t"})", unregistered},
      {"claude_turn_start", "request.cwd",
       R"({"request":{"cwd":"@P","threadId":null,"text":"hi","runId":"r1"}})", unregistered},
      {"claude_turn_start", "request.images",
       R"({"request":{"cwd":"@p","threadId":null,"text":"hi","runId":"r2","images":["@p/bild.png@N.png"]}})",
       "Datei nicht gefunden."},
      {"codex_auto_run_availability", "cwd", R"({"cwd":"@P"})", unregistered},
      {"codex_thread_compact", "cwd", R"({"cwd":"@P","threadId":"t"})", unregistered},
      {"codex_thread_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"codex_thread_new", "cwd", R"({"cwd":"@P"})", unregistered},
      {"codex_thread_read", "cwd", R"({"cwd":"@P","threadId":"t"})", unregistered},
      {"codex_turn_start", "cwd", R"({"cwd":"@P","threadId":"t","text":"x"})", unregistered},
      {"codex_turn_start", "images",
       R"({"cwd":"@p","threadId":"t","text":"x","images":["@p/bild.png@N.png"]})",
       "Datei nicht gefunden."},
      {"codex_turn_steer", "cwd", R"({"cwd":"@P","threadId":"t","text":"x"})", unregistered},
      {"codex_turn_steer", "images",
       R"({"cwd":"@p","threadId":"t","text":"x","images":["@p/bild.png@N.png"]})",
       "Datei nicht gefunden."},
      {"harness_memory_add", "cwd", R"({"cwd":"@P","scope":"project","text":"x"})", unregistered},
      {"harness_memory_delete", "cwd", R"({"cwd":"@P","id":"x"})", unregistered},
      {"harness_memory_edit", "cwd", R"({"cwd":"@P","id":"x","text":"y"})", unregistered},
      {"harness_memory_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"harness_sync_map_project", "cwd", R"({"projectId":"p1","cwd":"@P"})", unregistered},
      {"harness_thread_create", "cwd", R"({"cwd":"@P","title":"t"})", unregistered},
      {"harness_thread_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"harness_thread_read", "cwd", R"({"cwd":"@P","threadId":"t"})", unregistered},
      {"harness_turn_start", "request.cwd",
       R"({"request":{"cwd":"@P","threadId":null,"provider":"orx","model":"m","text":"hi","runId":"r3"}})",
       unregistered},
      {"image_read", "path", R"({"path":"@p/bild.png@N.png"})",
       "Bild konnte nicht gelesen werden: " + os_invalid},
      {"learning_change", "cwd", R"({"cwd":"@P","input":{}})", unregistered},
      {"learning_conflicts", "cwd", R"({"cwd":"@P"})", unregistered},
      {"learning_dream_save", "cwd", R"({"cwd":"@P","body":"b","source":"s"})", unregistered},
      {"learning_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"learning_save", "cwd", R"({"cwd":"@P","kind":"memory","input":{}})", unregistered},
      {"learning_set_enabled", "cwd", R"({"cwd":"@P","enabled":true})", unregistered},
      {"learning_versions", "cwd", R"({"cwd":"@P","id":"x"})", unregistered},
      {"memory_add", "cwd", R"({"cwd":"@P","scope":"project","text":"x"})", unregistered},
      {"memory_context_preview", "cwd", R"({"cwd":"@P","text":"x"})", unregistered},
      {"memory_delete", "cwd", R"({"cwd":"@P","id":1})", unregistered},
      {"memory_edit", "cwd", R"({"cwd":"@P","id":1,"text":"x"})", unregistered},
      {"memory_list", "cwd", R"({"cwd":"@P"})", unregistered},
      {"project_add", "path", R"({"path":"@P"})", "Projektordner nicht gefunden: " + os_invalid},
      {"project_create", "parent", R"({"parent":"@P","name":"n","kind":"empty"})",
       "Zielordner nicht gefunden: " + os_invalid},
      {"project_create", "name", R"({"parent":"@p","name":"n@Nx","kind":"empty"})",
       "Projektname enthält unzulässige Zeichen."},
      {"project_subfolder_create", "project", R"({"project":"@P","relative":"s"})", unregistered},
      {"project_subfolder_create", "relative", R"({"project":"@p","relative":"s@Nx"})",
       "Projektname enthält unzulässige Zeichen."},
      // The id names the request's reply file.
      {"app_control_reply", "id", R"({"id":"abc@N","result":{}})", "Ungültige ID"},
      // A profile's id names its folder.
      {"velka_profile_default", "id", R"({"id":"default@N/x"})", "Profil nicht gefunden."},
      {"velka_profile_switch", "id", R"({"id":"default@N/x"})", "Profil nicht gefunden."},
  };

  const std::string nul = "\\u0000";
  const std::string project = json::to_text(json::Value(p.string()));
  const auto fill = [&](std::string text) {
    const std::string inner = project.substr(1, project.size() - 2);
    for (auto [mark, by] : {std::pair<std::string, std::string>{"@P", inner + nul + "/x"},
                            {"@p", inner},
                            {"@N", nul}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), by);
        at += by.size();
      }
    }
    return text;
  };
  const auto answer = [](const testing::Line& line) {
    return line.find("ok") ? "ok " + line.ok_text() : line.error();
  };
  const std::set<std::string> before = tree(home.root());
  for (const Row& row : rows) {
    auto args = json::parse(fill(row.args));
    ASSERT_TRUE(args) << row.cmd << ": " << args.error();
    EXPECT_EQ(answer(velka.call(row.cmd, *args)), row.reply) << row.cmd << " " << row.parameter;
  }

  // A raw-body upload names its project and kind in headers.
  const auto upload = [&](int id, const std::string& cwd, const std::string& ext) {
    json::Value line = json::Value::object(
        {{"id", id},
         {"cmd", "attachment_save"},
         {"body_b64", platform::base64_encode("\x89PNG")},
         {"headers", json::Value::object({{"x-velka-cwd", cwd}, {"x-velka-ext", ext}})}});
    velka.send_line(json::to_text(line));
    auto reply = velka.wait_for([id](const json::Value& v) {
      const json::Value* got = v.find("id");
      return got && got->get_i64() == id;
    });
    return reply ? answer(*reply) : std::string("(no reply)");
  };
  EXPECT_EQ(upload(9001, p.string() + "%00/x", "png"), unregistered) << "x-velka-cwd";
  EXPECT_EQ(upload(9002, p.string(), std::string("png\0", 4)),
            "Nur PNG, JPG, GIF und WebP lassen sich anhängen.")
      << "x-velka-ext";

  EXPECT_EQ(tree(home.root()), before);
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka
