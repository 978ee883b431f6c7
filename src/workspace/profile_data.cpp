#include "workspace/profile_data.hpp"

#include <sys/stat.h>

#include <mutex>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/atomic_json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "records/profiles.hpp"
#include "shell/context.hpp"
#include "workspace/workspace.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidIdText = "Ungültige Profil-ID.";

struct ActiveProfile {
  std::string id;
  fs::path folder;
};

// Set once during the start; read from any thread afterwards.
std::mutex active_mutex;
std::optional<ActiveProfile> active;

// The profile this start opens, from profiles.json in `base`; the file is
// rewritten with that choice as `active` and the launch request consumed.
Result<std::string> choose_profile(const fs::path& base) {
  fs::path file = base / "profiles.json";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return records::default_profile_id();
  std::string text = VELKA_TRY(platform::read_file(file));
  json::Value document = VELKA_TRY(json::parse(text));

  auto text_member = [&](std::string_view key) -> const std::string* {
    const json::Value* member = document.find(key);
    return member != nullptr ? member->get_string() : nullptr;
  };
  const json::Value* launch = document.find("launchRequested");
  const std::string* chosen = nullptr;
  if (launch != nullptr && launch->is_bool() && launch->as_bool()) {
    chosen = text_member("active");
  } else {
    chosen = text_member("startupProfile");
    if (chosen == nullptr) chosen = text_member("active");
  }
  if (chosen == nullptr) return fail("Aktives Profil fehlt.");
  std::string id = *chosen;

  VELKA_TRY(profile_dir(base, id));
  const json::Value* items = document.find("items");
  if (items == nullptr || !records::items_hold_id(*items, id)) return fail("Startprofil fehlt.");
  // Members the program does not know stay as they were.
  document["active"] = json::Value(id);
  document["launchRequested"] = json::Value(false);
  VELKA_TRY(platform::write_atomic(file, json::to_text(document, json::Layout::kIndented),
                                   platform::AtomicWrite::kStartupRewrite));
  return id;
}

}  // namespace

Result<fs::path> app_data_dir(shell::App& app) {
  return platform::app_data_dir(app.context().identifier);
}

bool is_profile_id(std::string_view id) {
  return id == records::default_profile_id() || is_uuid_form(id);
}

Result<fs::path> profile_dir(const fs::path& base, std::string_view id) {
  if (id == records::default_profile_id()) return base;
  if (!is_uuid_form(id)) return fail(kInvalidIdText);
  // The id names the folder exactly as stored; a UUID text holds no separator.
  return base / "profiles" / std::string(id);
}

Result<void> load_profiles(shell::App& app) {
  fs::path base = VELKA_TRY(app_data_dir(app));
  std::string id = VELKA_TRY(choose_profile(base));
  fs::path folder = VELKA_TRY(profile_dir(base, id));
  VELKA_TRY(platform::create_dirs(folder));
  if (id != records::default_profile_id()) {
    // Read by the bridge scripts, which find the shared registries through it.
    json::Value context = json::Value::object(
        {{"profileId", json::Value(id)}, {"registryDirectory", json::Value(folder_text(base))}});
    VELKA_TRY(platform::write_file(folder / "profile-context.json", json::to_text(context)));
  }
  std::lock_guard lock(active_mutex);
  if (active) return fail("Profil wurde bereits initialisiert.");
  active = ActiveProfile{std::move(id), std::move(folder)};
  return {};
}

Result<fs::path> active_data_dir(shell::App& app) {
  {
    std::lock_guard lock(active_mutex);
    if (active) return active->folder;
  }
  return app_data_dir(app);
}

std::string active_profile_id() {
  std::lock_guard lock(active_mutex);
  return active ? active->id : records::default_profile_id();
}

Result<std::optional<fs::path>> profile_agent_home(shell::App& app, std::string_view name) {
  {
    std::lock_guard lock(active_mutex);
    if (!active || active->id == records::default_profile_id()) return std::nullopt;
  }
  fs::path home = VELKA_TRY(active_data_dir(app)) / std::string(name);
  VELKA_TRY(platform::create_dirs(home));
  return home;
}

Result<void> save_profile_store(const records::ProfileStore& store, const fs::path& target) {
  return platform::write_atomic(target, json::to_text(store, json::Layout::kIndented),
                                platform::AtomicWrite::kCopiedBackup);
}

}  // namespace velka::workspace
