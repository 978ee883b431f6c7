#pragma once
// The access table of the shell's plugin commands ("plugin:<plugin>|<command>"):
// which web views may call which shell function, and with which URL scope.
// Only the program's own pages get anything; the program's own commands are
// not in it (the per-window guard decides those).

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace velka::config {

struct Grant {
  std::string_view webview_pattern;  // glob: '*' stands for any run of characters
  bool open_url_scope = false;       // carries the http/https URL scope
};

struct AccessEntry {
  std::string command;  // full "plugin:<plugin>|<command>"
  std::vector<Grant> grants;
};

// The resolved table, sorted by command.
const std::vector<AccessEntry>& access_table();

// The URL patterns of the opener's scope.
inline constexpr std::string_view kOpenUrlScope[] = {"http://*", "https://*"};

// The decision for one plugin call.
shell::PluginAccess check_plugin_access(std::string_view command, std::string_view webview_label,
                                        std::string_view window_label, bool local_page);

}  // namespace velka::config
