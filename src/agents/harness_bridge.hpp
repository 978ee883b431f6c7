#pragma once
// The harness bridge process: how it is started (node with bridge/harness.mjs,
// the profile's DSH_HOME and the model-service key in its environment) and
// the lines written to its standard input, one compact JSON object each.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "shell/shell.hpp"

namespace velka::agents {

// The members shared by the start and turn requests and the start settings.
struct HarnessRequestFields {
  bool auto_run = false;
  std::string bin;
  std::string cwd;
  std::string harness_db;
  bool keep_alive = false;
  json::Array mcp_servers;
  std::string memory_db;
  std::string model;
  std::string project_id;
  std::string provider;
  std::string skills_dir;
  std::string source_chat;
};

// A start ("start") or turn ("turn") request with the prompt text.
json::Value harness_request(const HarnessRequestFields& fields, std::string_view kind,
                            std::string_view text);

// The settings whose fingerprint decides whether a warm process may take a
// turn: the key (none for another provider) and the skills folder's time
// instead of the engine entry, the kind and the text.
json::Value harness_start_settings(const HarnessRequestFields& fields,
                                   const std::optional<std::string>& api_key,
                                   std::string_view skills_modified);

// The folder's modification time in nanoseconds since the epoch, as decimal
// digits; "0" when it cannot be read or lies before 1970.
std::string skills_modified_text(const std::filesystem::path& folder);

// One line for the bridge's input: the compact JSON text and a line feed.
std::string bridge_line(const json::Value& message);

// Writes one line; the system's text when the input is closed or the write
// fails.
Result<void> write_bridge_line(platform::Child& child, const json::Value& message);

struct BridgeProcess {
  platform::Child child;  // its standard input kept
  platform::UniqueFd output;
};

// Starts the bridge and writes its first line at once.
Result<BridgeProcess> start_harness_bridge(
    shell::App& app, const std::optional<std::string>& api_key, const json::Value& first_line,
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

}  // namespace velka::agents
