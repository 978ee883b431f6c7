#include "tools/profile_commands.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "platform/unicode.hpp"
#include "records/profiles.hpp"
#include "workspace/profile_data.hpp"

namespace velka::tools {

namespace fs = std::filesystem;
using workspace::profile_dir;
using workspace::save_profile_store;

namespace {

constexpr std::size_t kMaxProfiles = 30;
constexpr std::string_view kProfileIcons[] = {"", "home", "user", "code", "building", "briefcase"};

// Writes the store; once a switch of this run has written its choice, the
// file keeps that choice whatever the store in memory says.
Result<void> save_store(const McpRegistryData& data, records::ProfileStore store,
                        const fs::path& target) {
  if (data.switched_to) {
    store.active = *data.switched_to;
    store.launch_requested = true;
  }
  return save_profile_store(store, target);
}

bool is_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const platform::Utf8Step step = platform::decode_utf8(text, i);
    if (!step.valid ||
        !(platform::is_alphabetic(step.scalar) || platform::is_numeric(step.scalar))) {
      return false;
    }
    i += step.length;
  }
  return true;
}

}  // namespace

Result<std::string> profile_save(McpRegistry& registry, const std::optional<std::string>& id,
                                 std::string_view name,
                                 const std::optional<std::string>& abbreviation,
                                 const std::optional<std::string>& icon) {
  std::string trimmed(platform::trim_white_space(name));
  std::size_t length = platform::count_scalars(trimmed);
  if (length < 1 || length > 40) return fail("Profilname muss 1 bis 40 Zeichen enthalten.");
  std::string short_name =
      platform::to_uppercase(platform::trim_white_space(abbreviation.value_or("")));
  if (platform::count_scalars(short_name) > 3 || !is_letter_or_digit(short_name)) {
    return fail("Kürzel: maximal drei Buchstaben oder Zahlen.");
  }
  std::string symbol = icon.value_or("");
  if (std::find(std::begin(kProfileIcons), std::end(kProfileIcons), symbol) ==
      std::end(kProfileIcons)) {
    return fail("Unbekanntes Profilsymbol.");
  }

  auto data = VELKA_TRY(registry.data.lock());
  records::ProfileStore copy = data->profiles;
  std::string profile_id = id ? *id : uuid_v4();
  std::string lowered = platform::to_lowercase(trimmed);
  for (const auto& profile : copy.items) {
    if (profile.id != profile_id && platform::to_lowercase(profile.name) == lowered) {
      return fail("Dieser Profilname ist bereits vergeben.");
    }
  }
  if (records::Profile* existing = records::find_profile(copy.items, profile_id)) {
    existing->name = trimmed;
    existing->abbreviation = short_name;
    existing->icon = symbol;
  } else {
    if (copy.items.size() >= kMaxProfiles) return fail("Maximal 30 Profile.");
    copy.items.push_back({profile_id, trimmed, short_name, symbol});
  }
  VELKA_TRY(save_store(*data, copy, registry.profiles_file));
  data->profiles = std::move(copy);
  return profile_id;
}

Result<void> profile_default(McpRegistry& registry, std::string_view id) {
  auto data = VELKA_TRY(registry.data.lock());
  if (records::find_profile(data->profiles.items, id) == nullptr) {
    return fail("Profil nicht gefunden.");
  }
  // A start profile whose folder cannot be formed would end every later start.
  VELKA_TRY(profile_dir(registry.profiles_file.parent_path(), id));
  records::ProfileStore copy = data->profiles;
  copy.startup_profile = std::string(id);
  VELKA_TRY(save_store(*data, copy, registry.profiles_file));
  data->profiles = std::move(copy);
  return {};
}

Result<void> profile_switch(McpRegistry& registry, std::string_view id) {
  auto data = VELKA_TRY(registry.data.lock());
  if (records::find_profile(data->profiles.items, id) == nullptr) {
    return fail("Profil nicht gefunden.");
  }
  fs::path folder = registry.servers_file.parent_path();
  if (folder.empty()) return fail("Profilordner fehlt.");
  // Only formed here; the next start creates the folder.
  VELKA_TRY(profile_dir(folder, id));
  records::ProfileStore copy = data->profiles;
  copy.active = std::string(id);
  copy.launch_requested = true;
  VELKA_TRY(save_profile_store(copy, registry.profiles_file));
  data->switched_to = std::string(id);
  return {};
}

Result<void> profile_merge_target(McpRegistry& registry, std::string_view target) {
  if (VELKA_TRY(active_profile_id(registry)) != records::default_profile_id()) {
    return fail("Bitte zuerst das bisherige Standardprofil öffnen.");
  }
  if (target == records::default_profile_id()) return fail("Bitte ein anderes Zielprofil wählen.");
  auto data = VELKA_TRY(registry.data.lock());
  if (records::find_profile(data->profiles.items, target) == nullptr) {
    return fail("Zielprofil fehlt.");
  }
  return {};
}
}  // namespace velka::tools
