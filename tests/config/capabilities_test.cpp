/*
 * Pins down which plugin commands a webview may call, first in the table itself and then through a
 * running shell. check_plugin_access decides from the command, the labels and whether the origin
 * is local, and may hand back a URL scope with its approval. The last test installs guard_invoke
 * on a headless app and sends calls through it, so it shows that the decisions really reach the
 * caller as results or refusal texts. A change to the granted commands has to be matched here in
 * the count, the plugin set and the rows.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "shell/assets.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/command_harness.hpp"

namespace velka::config {
namespace {

TEST(AccessTable, HoldsTheGrantedCommands) {
  const auto& table = access_table();
  // Catches a command added to or dropped from a plugin that is already listed, which the set of
  // names below would not show.
  EXPECT_EQ(table.size(), 124u);
  std::set<std::string> plugins;
  // Cuts out the name between the 7 characters of "plugin:" and the bar: in
  // "plugin:window|set_size" the bar is at 13, so 6 characters remain, "window".
  for (const auto& e : table) plugins.insert(e.command.substr(7, e.command.find('|') - 7));
  EXPECT_EQ(plugins,
            (std::set<std::string>{"app", "dialog", "event", "image", "menu", "notification",
                                   "opener", "path", "resources", "tray", "webview", "window"}));
}

// Grants are per command and per label: main may set a window's size but not its title, and
// artifact-bar-3 may listen but not emit. The same listen call is refused for main once the origin
// is not local. velka_snapshot has no plugin prefix and is refused by this check as well.
TEST(AccessTable, DecisionsByLabelCommandAndOrigin) {
  struct Row {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  } rows[] = {
      {"plugin:window|set_size", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_fullscreen", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:webview|set_webview_size", "main", true, false},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:dialog|save", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:opener|reveal_item_in_dir", "main", true, true},
      {"plugin:updater|check", "main", true, false},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:event|listen", "artifact-bar-3", true, true},
      {"plugin:event|unlisten", "artifact-bar-3", true, true},
      {"plugin:event|emit", "artifact-bar-3", true, false},
      {"plugin:window|set_size", "artifact-bar-3", true, false},
      {"plugin:event|listen", "mcp-setup", true, false},
      {"plugin:event|listen", "artifact-view-3", true, false},
      {"plugin:event|listen", "velka-web", true, false},
      {"plugin:event|listen", "main", false, false},
      {"velka_snapshot", "main", true, false},
  };
  for (const auto& r : rows) {
    // Each row passes its label for both label arguments, so a pair of differing labels is not
    // covered here.
    EXPECT_EQ(check_plugin_access(r.command, r.label, r.label, r.local).allowed, r.allowed)
        << r.command << " " << r.label;
  }
  auto open = check_plugin_access("plugin:opener|open_url", "main", "main", true);
  EXPECT_TRUE(open.allowed);
  // Approval of open_url is not the whole answer: the scope still limits which addresses may be
  // opened.
  EXPECT_EQ(open.url_scope, (std::vector<std::string>{"http://*", "https://*"}));
}

// The handler and the main window must be in place before the first call.
TEST(AccessTable, TheShellEnforcesItForEveryPluginCall) {
  shell::App app(shell::make_headless_backend(), generated_context(&shell::Assets::embedded()));
  app.set_invoke_handler(app::guard_invoke);
  ASSERT_TRUE(app.create_window(main_window_config()));
  // A fullscreen window keeps the monitor's size; the normal one is set here.
  app.window("main")->set_fullscreen(false);
  auto resized =
      testing::call(app, "plugin:window|set_size",
                    R"({"label":"main","value":{"type":"Physical","width":800,"height":600}})");
  EXPECT_TRUE(resized.ok) << resized.text;
  // Reading the size back from the window shows that the allowed call was carried out, not merely
  // answered.
  EXPECT_EQ(app.window("main")->inner_size(), (shell::PhysicalSize{800, 600}));
  auto title = testing::call(app, "plugin:window|set_title", R"({"label":"main","value":"x"})");
  EXPECT_FALSE(title.ok);
  // The refusal text drops "plugin:" and puts a dot in place of the bar.
  EXPECT_EQ(title.text, "window.set_title not allowed");
  // The last argument is the calling label; the calls above leave it out and are judged as main.
  auto listen =
      testing::call(app, "plugin:event|listen", R"({"event":"velka://x"})", "artifact-bar-3");
  EXPECT_TRUE(listen.ok) << listen.text;
  auto emit = testing::call(app, "plugin:event|emit", R"({"event":"velka://x"})", "artifact-bar-3");
  EXPECT_EQ(emit.text, "event.emit not allowed");
  auto mail = testing::call(app, "plugin:opener|open_url", R"({"url":"mailto:a@b.de"})");
  EXPECT_EQ(mail.text, "Not allowed to open url mailto:a@b.de");
}

}  // namespace
}  // namespace velka::config
