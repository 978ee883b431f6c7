#include "workspace/profile_data.hpp"

#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shell/context.hpp"

namespace velka::workspace {

namespace fs = std::filesystem;

namespace {

struct ActiveProfile {
  std::string id;
  fs::path folder;
};

// Set once during the start; read from any thread afterwards.
std::mutex active_mutex;
std::optional<ActiveProfile> active;

}  // namespace

Result<fs::path> app_data_dir(shell::App& app) {
  return platform::app_data_dir(app.context().identifier);
}

Result<void> resume_profile_merge(shell::App& app) {
  fs::path base = VELKA_TRY(app_data_dir(app));
  if (!platform::file_exists(base / "profile-merge-request.json") &&
      !platform::file_exists(base / "profile-merge-journal.json")) {
    return {};
  }
  return fail("Profilübernahme konnte nicht starten: profile-merge.mjs fehlt.");
}

Result<void> load_profiles(shell::App& app) {
  fs::path base = VELKA_TRY(app_data_dir(app));
  VELKA_TRY(platform::create_dirs(base));
  std::lock_guard lock(active_mutex);
  if (active) return fail("Profil wurde bereits initialisiert.");
  active = ActiveProfile{"default", base};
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
  return active ? active->id : std::string("default");
}

}  // namespace velka::workspace
