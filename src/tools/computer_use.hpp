#pragma once
// Computer use: the switch and the driver path in `computer-use.json` (one
// file for all profiles, in the application data folder), the desktop-control
// driver found where it is installed or downloaded from its pinned release,
// checked and unpacked into the per-user tools folder, and probed as a local
// MCP server before the switch goes on.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "records/computer_use.hpp"
#include "shell/shell.hpp"

namespace velka::tools {

// The release of the driver that an install fetches and checks.
struct CuaRelease {
  std::string url;
  // SHA-256 of the archive, 64 lower-case hexadecimal characters.
  std::string sha256;
  // Trusted certificates in place of the system's; empty for the system's.
  std::string ca_file;
};

inline constexpr std::string_view kCuaVersion = "0.30.4";

// The program's release: the Cua project's archive for windows-x86_64 (the
// driver is a Windows program; a local MCP program offering the window tools
// can be set as `command` instead). Its digest is not recorded yet, so an
// install refuses before it downloads anything.
CuaRelease cua_release();

// The settings file `computer-use.json` in the application data folder.
Result<std::filesystem::path> computer_use_config_path(shell::App& app);

// The settings; a file that cannot be looked at reads as off without a
// driver. A damaged file: "PC-Steuerung: Einstellungen sind beschädigt.".
Result<records::computer_use::Config> load_computer_use_settings(
    const std::filesystem::path& settings);

// Command `computer_use_status`: the settings, with a driver found at its
// known locations as `command` when the file names none. Writes nothing.
Result<records::computer_use::Config> computer_use_status(const std::filesystem::path& settings);

// Command `computer_use_set`: switching on installs the driver when its file
// is missing and probes it first; the file changes only when all succeeded.
Result<records::computer_use::Config> computer_use_set(const std::filesystem::path& settings,
                                                       bool enabled, const CuaRelease& release);

// Downloads, checks and unpacks the release into a new `velka-<uuid>`
// folder of the tools folder; answers the path of its `cua-driver.exe`.
Result<std::filesystem::path> install_cua_driver(const CuaRelease& release);

}  // namespace velka::tools
