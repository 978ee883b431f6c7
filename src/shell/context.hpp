#pragma once
// The application context the shell is built from: the compiled configuration,
// the embedded UI, the default icon and the access check of plugin commands.

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::shell {

class Assets;

struct PackageInfo {
  std::string name;
  uint32_t major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string crate_name;
  std::string version_text() const;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool global_script_interface = true;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  json::Object plugins;  // plugin settings by plugin name
  PackageInfo package;
  const Assets* assets = nullptr;
  std::string_view default_icon_rgba;  // 256 x 256 x 4
  uint32_t default_icon_size = 256;
  PluginAccessCheck plugin_access;
};

}  // namespace velka::shell
