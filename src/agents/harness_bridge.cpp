/*
 * Builds the JSON messages for the bridge process and starts that process with its first line
 * already written. Requests and start settings grow from the same common members and differ in
 * what is added to them. start_harness_bridge prepares arguments and environment, spawns, writes,
 * and then splits the result: the child keeps the input for later lines, while the output goes to
 * whoever reads the events.
 */
#include "agents/harness_bridge.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <utility>

#include "json/write.hpp"
#include "workspace/profile_data.hpp"

namespace velka::agents {

namespace {

// A member added here reaches the requests and the start settings alike, so it also takes part in
// deciding whether a warm process fits.
json::Object common_members(const HarnessRequestFields& fields) {
  return json::Object{
      {"autoRun", fields.auto_run},     {"cwd", fields.cwd},
      {"harnessDb", fields.harness_db}, {"mcpServers", fields.mcp_servers},
      {"memoryDb", fields.memory_db},   {"model", fields.model},
      {"projectId", fields.project_id}, {"provider", fields.provider},
      {"skillsDir", fields.skills_dir}, {"sourceChat", fields.source_chat},
  };
}

}  // namespace

json::Value harness_request(const HarnessRequestFields& fields, std::string_view kind,
                            std::string_view text) {
  json::Object members = common_members(fields);
  members.emplace("bin", fields.bin);
  members.emplace("keepAlive", fields.keep_alive);
  members.emplace("kind", kind);
  members.emplace("text", text);
  return members;
}

json::Value harness_start_settings(const HarnessRequestFields& fields,
                                   const std::optional<std::string>& api_key,
                                   std::string_view skills_modified) {
  json::Object members = common_members(fields);
  // Without a key the member is still present, as null.
  members.emplace("apiKey", api_key ? json::Value(*api_key) : json::Value());
  members.emplace("skillsModified", skills_modified);
  return members;
}

std::string skills_modified_text(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return "0";
  // Seconds times 1000000000 can exceed 64 bits for far dates, so the sum is formed in 128 bits.
  // std::to_string has no overload for that type, hence the digit loop: 1.5 seconds give
  // "1500000000".
  auto nanos = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u +
               static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  // The loop below would leave an empty text for zero.
  if (nanos == 0) return "0";
  std::string digits;
  while (nanos > 0) {
    // Remainders come lowest digit first, so each goes to the front: 120 yields 0, 2, 1 and reads
    // "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  }
  return digits;
}

std::string bridge_line(const json::Value& message) {
  // JSON text escapes line feeds inside strings, so the one added here is the only one and marks
  // the end of the message.
  std::string line = json::to_text(message);
  line.push_back('\n');
  return line;
}

Result<void> write_bridge_line(platform::Child& child, const json::Value& message) {
  return child.write_stdin(bridge_line(message));
}

Result<BridgeProcess> start_harness_bridge(shell::App& app,
                                           const std::optional<std::string>& api_key,
                                           const json::Value& first_line,
                                           const platform::BridgeFolders& folders) {
  platform::SpawnOptions options;
  options.argv.push_back(platform::node_runtime_path(folders).string());
  // Without a profile home DSH_HOME is not set here.
  if (auto home = VELKA_TRY(workspace::profile_agent_home(app, "dsh"))) {
    options.env["DSH_HOME"] = home->string();
  }
  options.argv.push_back(VELKA_TRY(platform::harness_bridge_script(folders)).string());
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  // Also a bridge that does not read its input any more ends with the
  // program; SIGTERM lets it end the commands and servers of its engine.
  options.parent_death_signal = SIGTERM;
  if (api_key) options.env["OPENAI_API_KEY"] = *api_key;
  auto child = platform::spawn(options);
  if (!child) return fail("Harness konnte nicht gestartet werden: " + child.error());
  if (!child->has_stdin()) return fail("Harness-Eingabe fehlt.");
  if (auto written = write_bridge_line(*child, first_line); !written) {
    // The bridge sees its pipes close and ends by itself; it is not killed.
    child->release();
    return fail(written.error());
  }
  // Taken out before the child is moved into the result, so a reader thread can own the output
  // separately.
  platform::UniqueFd output = child->take_stdout();
  if (!output) return fail("Harness-Ausgabe fehlt.");
  return BridgeProcess{std::move(*child), std::move(output)};
}

}  // namespace velka::agents
