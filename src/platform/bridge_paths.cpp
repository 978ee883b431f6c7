#include "platform/bridge_paths.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"

#ifndef VELKA_DEVELOPMENT_DIR
#define VELKA_DEVELOPMENT_DIR ""
#endif

namespace velka::platform {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A bridge folder whose node modules were never installed does not count.
bool usable_bridge(const fs::path& script) {
  return regular_file_exists(script) && is_folder(script.parent_path() / "node_modules");
}

}  // namespace

BridgeFolders program_bridge_folders() {
  return BridgeFolders{platform::resource_dir(), fs::path(VELKA_DEVELOPMENT_DIR)};
}

fs::path node_runtime_path(const BridgeFolders& folders) {
  if (folders.resources) {
    fs::path shipped = *folders.resources / "node/node";
    if (regular_file_exists(shipped)) return shipped;
  }
  fs::path development = folders.development / "resources/node/node";
  if (regular_file_exists(development)) return development;
  return fs::path("node");
}

Result<fs::path> claude_bridge_script(const BridgeFolders& folders) {
  fs::path root = folders.development.parent_path();
  if (root.empty() || root == folders.development) return fail("Claude-Brücke nicht gefunden.");
  if (folders.resources) {
    fs::path shipped = *folders.resources / "bridge/claude.mjs";
    if (usable_bridge(shipped)) return shipped;
  }
  fs::path source = root / "bridge/claude.mjs";
  if (usable_bridge(source)) return source;
  return fail("Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.");
}

}  // namespace velka::platform
