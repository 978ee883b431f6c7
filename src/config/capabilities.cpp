/*
 * Decides whether a web view may call a plugin command, from a table that is built once and then
 * only read. main_grants lists the commands by plugin, build_table turns them into full names with
 * their grants and sorts them, and access_table keeps the result for the life of the program.
 * check_plugin_access finds the command by binary search and tests the caller's label against its
 * grants. A command that is not listed stays refused.
 */
#include "config/capabilities.hpp"

#include <algorithm>

namespace velka::config {

namespace {

struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// What the main window's capability grants: the core default sets, 13 more
// window commands, the notification default set, the dialog's open and the
// opener's open_url (with its scope) and reveal_item_in_dir.
const std::vector<PluginCommands>& main_grants() {
  // The views point at string literals, which live as long as the program. A command listed twice
  // under one plugin would produce two table entries, and the lookup would use just the first.
  static const std::vector<PluginCommands> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
        // beyond the default set
        "center", "close", "minimize", "request_user_attention", "set_always_on_top",
        "set_decorations", "set_fullscreen", "set_min_size", "set_position", "set_resizable",
        "set_size", "start_dragging", "unmaximize"}},
  };
  return grants;
}

std::vector<AccessEntry> build_table() {
  std::vector<std::string> names;
  for (const auto& group : main_grants()) {
    for (auto cmd : group.commands) {
      names.push_back("plugin:" + std::string(group.plugin) + "|" + std::string(cmd));
    }
  }
  std::vector<AccessEntry> table;
  for (const auto& name : names) {
    // Each command is granted to main. The flag is true for open_url alone, so no other command
    // hands out URL patterns.
    AccessEntry entry{name, {Grant{"main", name == "plugin:opener|open_url"}}};
    // A web view labelled artifact-bar-3 may subscribe to events and unsubscribe, nothing more:
    // plugin:event|emit has the main grant alone and is refused to it.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
      entry.grants.push_back(Grant{"artifact-bar-*", false});
    }
    table.push_back(std::move(entry));
  }
  // This must be the order check_plugin_access searches by. With another order lower_bound could
  // miss entries that exist.
  std::sort(table.begin(), table.end(),
            [](const AccessEntry& a, const AccessEntry& b) { return a.command < b.command; });
  return table;
}

}  // namespace

const std::vector<AccessEntry>& access_table() {
  static const std::vector<AccessEntry> table = build_table();
  return table;
}

shell::PluginAccess check_plugin_access(std::string_view command, std::string_view webview_label,
                                        std::string_view window_label, bool local_page) {
  (void)window_label;  // no grant of the table names a window
  shell::PluginAccess access;
  // A page that is not local is turned away before the table is consulted, whatever its label.
  if (!local_page) return access;
  const auto& table = access_table();
  auto it =
      std::lower_bound(table.begin(), table.end(), command,
                       [](const AccessEntry& e, std::string_view c) { return e.command < c; });
  // lower_bound gives the first entry not less than the command, so equality still has to be
  // tested: plugin:window|destroy is not listed and lands on plugin:window|get_all_windows.
  if (it == table.end() || it->command != command) return access;
  // The loop goes on after a grant that does not match: for plugin:event|listen from
  // artifact-bar-3, main fails and the second grant allows the call.
  for (const Grant& g : it->grants) {
    if (!shell::glob_match(g.webview_pattern, webview_label)) continue;
    access.allowed = true;
    if (g.open_url_scope) {
      for (auto pattern : kOpenUrlScope) access.url_scope.emplace_back(pattern);
    }
  }
  return access;
}

}  // namespace velka::config
