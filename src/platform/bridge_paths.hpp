#pragma once
// Where the node runtime and the bridge scripts are: an installed program has
// both in its resource folder (`resources/` beside the executable); a program
// built from a source tree finds them there. Nothing is cached, every call
// looks again, and no process is started.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

// The folders a lookup tries: the resource folder (none when the program has
// none) and the development folder fixed at build time, whose parent is the
// source tree's root.
struct BridgeFolders {
  std::optional<std::filesystem::path> resources;
  std::filesystem::path development;
};

// The folders of this program.
BridgeFolders program_bridge_folders();

// The plain form of a found path: a Windows long-path form `\\?\C:\…` loses
// its prefix `\\?\` when Windows can name the same file without it (ordinary
// names only, no reserved device name, at most 260 UTF-16 units). Every other
// path, Linux paths among them, comes back unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);

// The node executable: `node/node` in the resource folder, else
// `resources/node/node` in the development folder, else the bare name "node",
// which the start of the process looks up in PATH. Never fails.
std::filesystem::path node_runtime_path(const BridgeFolders& folders = program_bridge_folders());

// The Claude bridge `bridge/claude.mjs` of the resource folder, else of the
// source tree; a candidate counts only as a regular file beside a folder
// `node_modules`. Its folder is the bridge folder that holds every other
// script. Fails with "Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci
// --prefix bridge` ausführen." or, when the development folder has no parent,
// "Claude-Brücke nicht gefunden.".
Result<std::filesystem::path> claude_bridge_script(
    const BridgeFolders& folders = program_bridge_folders());

// The harness bridge `bridge/harness.mjs` of the resource folder, else of the
// source tree; any regular file counts. Fails with "Harness-Brücke fehlt.".
Result<std::filesystem::path> harness_bridge_script(
    const BridgeFolders& folders = program_bridge_folders());

// The harness engine's entry: the file VELKA_DSH_BIN names (a missing file or
// a folder is ignored), else node_modules/@deepseek-ai/dsh/lib/bin.js beside
// the harness bridge. Fails with "Harness-Brücke fehlt." or "DeepSeek Harness
// ist nicht im Velka-Installer enthalten.".
Result<std::filesystem::path> dsh_bin_path(const BridgeFolders& folders = program_bridge_folders());

}  // namespace velka::platform
