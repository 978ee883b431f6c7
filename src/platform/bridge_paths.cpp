#include "platform/bridge_paths.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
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

constexpr std::string_view kLongPathPrefix = "\\\\?\\";
constexpr std::size_t kMaxPathUnits = 260;
constexpr std::size_t kMaxNameUnits = 255;

// The device names Windows reserves in every folder, also with an extension.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_reserved_name(std::string_view name) {
  // The name without its extension (a leading dot starts no extension) and
  // without trailing dots and spaces: "con .txt" names the device too.
  std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  for (std::string_view reserved : kReservedNames) {
    if (ascii_iequals(stem, reserved)) return true;
  }
  return false;
}

// A name Windows accepts as it stands.
bool is_plain_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  if (count_utf16_units(name) > kMaxNameUnits) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32) return false;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_name(name);
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A bridge folder whose node modules were never installed does not count.
bool usable_bridge(const fs::path& script) {
  return regular_file_exists(script) && is_folder(script.parent_path() / "node_modules");
}

}  // namespace

fs::path plain_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with(kLongPathPrefix) || !is_valid_utf8(text)) return path;
  std::string_view rest = std::string_view(text).substr(kLongPathPrefix.size());
  // A drive, then the end or the root folder; `\\?\C:a` is no drive path.
  if (rest.size() < 2 || !is_ascii_letter(rest[0]) || rest[1] != ':') return path;
  rest.remove_prefix(2);
  if (!rest.empty() && rest.front() != '\\') return path;
  // Only the backslash separates names here; empty parts are separators run
  // together.
  while (!rest.empty()) {
    std::size_t end = rest.find('\\');
    std::string_view name = rest.substr(0, end);
    if (!name.empty() && !is_plain_name(name)) return path;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (count_utf16_units(text) > kMaxPathUnits) return path;
  return fs::path(text.substr(kLongPathPrefix.size()));
}

BridgeFolders program_bridge_folders() {
  return BridgeFolders{platform::resource_dir(), fs::path(VELKA_DEVELOPMENT_DIR)};
}

fs::path node_runtime_path(const BridgeFolders& folders) {
  if (folders.resources) {
    fs::path shipped = *folders.resources / "node/node";
    if (regular_file_exists(shipped)) return plain_path(shipped);
  }
  fs::path development = folders.development / "resources/node/node";
  if (regular_file_exists(development)) return plain_path(development);
  return fs::path("node");
}

Result<fs::path> claude_bridge_script(const BridgeFolders& folders) {
  fs::path root = folders.development.parent_path();
  if (root.empty() || root == folders.development) return fail("Claude-Brücke nicht gefunden.");
  if (folders.resources) {
    fs::path shipped = plain_path(*folders.resources / "bridge/claude.mjs");
    if (usable_bridge(shipped)) return shipped;
  }
  fs::path source = plain_path(root / "bridge/claude.mjs");
  if (usable_bridge(source)) return source;
  return fail("Claude-Brücke fehlt. Bitte im Velka-Ordner `npm ci --prefix bridge` ausführen.");
}

Result<fs::path> harness_bridge_script(const BridgeFolders& folders) {
  fs::path root = folders.development.parent_path();
  if (root.empty() || root == folders.development) return fail("Harness-Brücke fehlt.");
  if (folders.resources) {
    fs::path shipped = *folders.resources / "bridge/harness.mjs";
    if (regular_file_exists(shipped)) return plain_path(shipped);
  }
  fs::path source = root / "bridge/harness.mjs";
  if (regular_file_exists(source)) return plain_path(source);
  return fail("Harness-Brücke fehlt.");
}

Result<fs::path> dsh_bin_path(const BridgeFolders& folders) {
  if (const char* chosen = std::getenv("VELKA_DSH_BIN"); chosen != nullptr && *chosen != '\0') {
    if (regular_file_exists(chosen)) return plain_path(chosen);
  }
  fs::path script = VELKA_TRY(harness_bridge_script(folders));
  fs::path folder = script.parent_path();
  if (folder.empty()) return fail("Harness-Brücke fehlt.");
  fs::path engine = folder / "node_modules/@deepseek-ai/dsh/lib/bin.js";
  if (regular_file_exists(engine)) return engine;
  return fail("DeepSeek Harness ist nicht im Velka-Installer enthalten.");
}

}  // namespace velka::platform
