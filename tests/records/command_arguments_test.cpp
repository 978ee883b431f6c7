// Record arguments reach their readers through the command layer: a value
// that does not read is answered with the argument frame around the reader's
// message; one that reads gets past the argument check. An enumeration's name
// of the wrong JSON type reads as expecting a variant identifier everywhere.
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/headless_velka.hpp"

namespace velka {
namespace {

using testing::HeadlessVelka;

json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

TEST(RecordArguments, ReadersAnswerThroughTheCommandLayer) {
  HeadlessVelka velka({{"VELKA_DEMO", std::nullopt}});
  struct Row {
    std::string_view cmd, args, error;
  } rows[] = {
      {"web_bounds", R"({"bounds":{"x":1,"width":2,"height":3}})",
       "invalid args `bounds` for command `web_bounds`: missing field `y`"},
      {"web_bounds", R"({"bounds":[1,2,3,4,5]})",
       "invalid args `bounds` for command `web_bounds`: invalid length 5, expected fewer "
       "elements in array"},
      {"artifact_window_control", R"({"action":"toggleMaximize"})",
       "invalid args `action` for command `artifact_window_control`: unknown variant "
       "`toggleMaximize`, expected one of `drag`, `minimize`, `toggle_maximize`, `close`, "
       "`status`"},
      {"artifact_window_control", R"({"action":3})",
       "invalid args `action` for command `artifact_window_control`: invalid type: integer `3`, "
       "expected variant identifier"},
      {"artifact_window_control", R"({"action":{"status":null}})",
       "Nur aus der Werkzeugleiste eines Artifact-Fensters."},
      // An enumeration's name of the wrong JSON type, wherever it stands.
      {"velka_ui_changed", R"({"change":{"kind":5,"value":"opus"}})",
       "invalid args `change` for command `velka_ui_changed`: invalid type: integer `5`, "
       "expected variant identifier"},
      {"velka_ui_changed", R"({"change":{"kind":"theme","value":2}})",
       "invalid args `change` for command `velka_ui_changed`: invalid type: integer `2`, "
       "expected variant identifier"},
      {"velka_ui_changed", R"({"change":[true,"orx"]})",
       "invalid args `change` for command `velka_ui_changed`: invalid type: boolean `true`, "
       "expected variant identifier"},
      {"auto_run_set", R"({"cwd":"/w","provider":null,"enabled":true})",
       "invalid args `provider` for command `auto_run_set`: invalid type: null, expected "
       "variant identifier"},
      {"project_create", R"({"parent":"/p","name":"n","kind":["web"]})",
       "invalid args `kind` for command `project_create`: invalid type: sequence, expected "
       "variant identifier"},
      {"scheduled_task_save", R"({"task":["t1","default","n","p","/w","codex"]})",
       "invalid args `task` for command `scheduled_task_save`: invalid length 8, expected "
       "struct Task with 12 elements"},
      {"scheduled_task_save",
       R"({"task":{"id":"","profileId":null,"name":"n","prompt":"p","cwd":"/w","agent":"codex",)"
       R"("intervalMinutes":60,"nextRun":0,"enabled":true}})",
       "invalid args `task` for command `scheduled_task_save`: invalid type: null, expected a "
       "string"},
      {"scheduled_task_save",
       R"({"task":{"id":"","name":"n","prompt":"p","cwd":"/w","agent":"codex",)"
       R"("intervalMinutes":60,"nextRun":0,"enabled":true}})",
       "Projekt ist nicht in Velka registriert."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(velka.call(std::string(row.cmd), args(row.args)).error(), row.error);
  }
  // Bounds that read reach the command, which has no view to place yet.
  EXPECT_EQ(velka.call("web_bounds", args(R"({"bounds":{"x":1,"y":2,"width":2.5,"height":3}})"))
                .ok_text(),
            "null");
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

}  // namespace
}  // namespace velka
