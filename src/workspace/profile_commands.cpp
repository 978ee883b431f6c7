#include "workspace/profile_commands.hpp"

#include "json/parse.hpp"
#include "platform/files.hpp"
#include "workspace/profile_data.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

std::optional<json::Value> profile_merge_result(const fs::path& dir) {
  auto text = platform::read_text_file(dir / "profile-merge-result.json", nullptr);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<json::Value> profile_ui_import(const fs::path& data_dir) {
  bool not_found = false;
  auto text = platform::read_text_file(data_dir / "profile-ui-import.json", &not_found);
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
