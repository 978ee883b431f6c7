#include "workspace/profile_commands.hpp"

#include "json/parse.hpp"
#include "json/record.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "records/profiles.hpp"
#include "tools/mcp_registry.hpp"
#include "workspace/profile_data.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

// A whole file as UTF-8 text; the reader's text for bytes that are not UTF-8.
Result<std::string> read_text(const fs::path& path, bool* not_found) {
  std::string text = VELKA_TRY(platform::read_file(path, not_found));
  if (!platform::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<json::Value> profiles_reply(tools::McpRegistry& registry) {
  records::ProfileStore store;
  {
    auto data = VELKA_TRY(registry.data.lock());
    store = data->profiles;
  }
  json::Value reply = json::to_value(store);
  // The result file is only shown; the profile view decides when it is stale.
  fs::path result_file = registry.profiles_file.parent_path() / "profile-merge-result.json";
  if (auto text = read_text(result_file, nullptr)) {
    if (auto parsed = json::parse(*text)) reply["mergeResult"] = std::move(*parsed);
  }
  return reply;
}

Result<json::Value> profile_ui_import(const fs::path& data_dir) {
  bool not_found = false;
  auto text = read_text(data_dir / "profile-ui-import.json", &not_found);
  if (!text) {
    if (not_found) return json::Value(nullptr);
    return fail(text.error());
  }
  return json::parse(*text);
}

Result<json::Value> active_profile_ui_import(shell::App& app) {
  fs::path dir = VELKA_TRY(active_data_dir(app));
  return profile_ui_import(dir);
}

}  // namespace velka::workspace
