#include "app/updates.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app/window_events.hpp"
#include "common/blocking.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"
#include "shell/test_hooks.hpp"
#include "workspace/profile_data.hpp"

namespace velka::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReleaseBodyLimit = 8u << 20;

records::UpdateStatus status_of(const shell::App& app) {
  records::UpdateStatus status;
  status.current_version = app.context().package.version_text();
  return status;
}

// The file name as text; bytes that are no UTF-8 become U+FFFD.
std::string name_text(const fs::path& name) {
  return utf8_lossy(name.string());
}

Result<void> vacuum_into(const fs::path& database, const std::string& destination) {
  auto wrap = [](const std::string& e) { return "Datenbank-Sicherung fehlgeschlagen: " + e; };
  auto db = platform::SqliteConnection::open(database, platform::SqliteOpen::kReadWriteCreate);
  if (!db) return fail(wrap(db.error()));
  if (auto busy = db->set_busy_timeout(std::chrono::seconds(5)); !busy) {
    return fail(wrap(busy.error()));
  }
  if (auto done = db->execute("VACUUM INTO ?1", {platform::SqlValue(destination)}); !done) {
    return fail(wrap(done.error()));
  }
  return {};
}

Result<void> copy_plain(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Einstellung konnte nicht gesichert werden: " + ec.message());
  return {};
}

}  // namespace

UpdateLimits update_limits() {
  UpdateLimits limits;
  if (shell::test_hooks_enabled()) {
    if (const char* ms = std::getenv("VELKA_TEST_UPDATE_LIMIT_MS")) {
      limits.release = limits.manifest = std::chrono::milliseconds(std::atoll(ms));
    }
  }
  return limits;
}

Result<platform::Url> find_release_manifest(const records::Release& release,
                                            std::string_view release_server) {
  auto asset = std::find_if(release.assets.begin(), release.assets.end(),
                            [](const records::ReleaseAsset& a) { return a.name == "latest.json"; });
  if (asset == release.assets.end()) {
    return fail("Das neueste Gitea-Release enthält keine latest.json.");
  }
  auto url = platform::parse_url(asset->browser_download_url);
  if (!url) return fail("Ungültige Update-Adresse im Release.");
  auto server = platform::parse_url(release_server);
  if (!server || url->scheme != "https" || url->hostname() != server->hostname() ||
      !url->username.empty() || url->password_given || !url->password.empty()) {
    return fail("Die Update-Datei liegt nicht auf dem erwarteten Gitea-Server.");
  }
  return *url;
}

Result<std::optional<platform::Url>> lookup_release_manifest(std::chrono::milliseconds limit) {
  const config::ReleaseFeed feed = config::release_feed();
  platform::HttpLimits limits;
  limits.connect = std::min(limits.connect, limit);
  limits.wait = limit;
  limits.total = limit;
  auto client = platform::HttpClient::create(
      limits, {}, platform::HttpClientOptions{platform::HttpRedirects::https_up_to(10), {}});
  if (!client) return fail("HTTP-Client nicht verfügbar");
  const std::string address =
      feed.server + "/api/v1/repos/" + feed.owner + "/" + feed.repository + "/releases/latest";
  if (auto https = shell::require_https(address); !https) {
    return fail("Gitea ist nicht erreichbar: " + https.error());
  }
  auto response = client->send({"GET", address, {}, {}, {}});
  if (!response) return fail("Gitea ist nicht erreichbar: " + response.error().text);
  const int status = (*response)->status();
  if (status == 404) return std::optional<platform::Url>();
  if (status >= 400 && status <= 599) {
    const char* side = status < 500 ? "client" : "server";
    return fail("Gitea-Release konnte nicht gelesen werden: HTTP status " + std::string(side) +
                " error (" + platform::http_status_text(status) + ") for url (" + address + ")");
  }
  if (auto target = (*response)->redirect_target()) {
    // A redirect the client did not follow: one to an address without https.
    return fail("Ungültige Gitea-Antwort: Weiterleitung ohne HTTPS nicht gefolgt: " + *target);
  }
  auto body = (*response)->read_capped(kReleaseBodyLimit);
  if (!body) return fail("Ungültige Gitea-Antwort: " + body.error().text);
  if (body->size() > kReleaseBodyLimit) return fail("Ungültige Gitea-Antwort: Antwort zu groß");
  auto release = records::release_from_text(*body);
  if (!release) return fail("Ungültige Gitea-Antwort: " + release.error());
  return std::optional<platform::Url>(VELKA_TRY(find_release_manifest(*release, feed.server)));
}

Result<fs::path> backup_folder(const fs::path& source, const fs::path& backup_root) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail("Die Systemuhr steht vor 1970.");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const fs::path folder = backup_root / (std::to_string(seconds) + "-" + uuid_v4());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The backups hold the user's data: private, like the folder they come from.
  ::chmod(backup_root.c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec) || entry.is_directory(kind_ec)) continue;
    const fs::path name = entry.path().filename();
    const std::string text = name_text(name);
    const fs::path destination = folder / name;
    if (text.ends_with(".sqlite")) {
      VELKA_TRY(vacuum_into(entry.path(), name_text(destination)));
    } else if (text.ends_with(".sqlite-wal") || text.ends_with(".sqlite-shm")) {
      continue;
    } else {
      VELKA_TRY(copy_plain(entry.path(), destination));
    }
  }
  if (ec) return fail(ec.message());
  return folder;
}

Result<fs::path> backup_before_update(shell::App& app) {
  const fs::path source = VELKA_TRY(workspace::app_data_dir(app));
  const fs::path local = VELKA_TRY(platform::app_local_data_dir(app.context().identifier));
  return backup_folder(source, local / "update-backups");
}

CommandResult cmd_update_check(CommandContext& ctx) {
  auto pending = VELKA_TRY(take_state<PendingUpdate>(ctx, "pending"));
  records::UpdateStatus status = status_of(ctx.app);
  const UpdateLimits limits = update_limits();
  auto manifest =
      VELKA_TRY(blocking_value([&] { return lookup_release_manifest(limits.release); }));
  if (!manifest) {
    auto slot = VELKA_TRY(pending->slot.lock());
    slot->reset();
    return reply_json(records::update_status_to_text(status));
  }
  const json::Value* plugin = nullptr;
  if (auto it = ctx.app.context().plugins.find("updater"); it != ctx.app.context().plugins.end()) {
    plugin = &it->second;
  }
  if (plugin == nullptr) return fail("Der Updater ist nicht eingerichtet.");
  shell::UpdaterConfig config = VELKA_TRY(shell::updater_config_from(*plugin));
  config.endpoints = {manifest->href()};
  config.timeout = limits.manifest;
  auto found = blocking_value([&] { return shell::updater_check(config, status.current_version); });
  if (!found) return fail("Updateprüfung fehlgeschlagen: " + found.error());
  if (*found) {
    status.available_version = (*found)->version;
    status.notes = (*found)->notes;
  }
  status.release_ready = true;
  auto slot = VELKA_TRY(pending->slot.lock());
  *slot = std::move(*found);
  return reply_json(records::update_status_to_text(status));
}

CommandResult cmd_update_install(CommandContext& ctx) {
  auto pending = VELKA_TRY(take_state<PendingUpdate>(ctx, "pending"));
  std::optional<shell::FoundUpdate> update;
  {
    auto slot = VELKA_TRY(pending->slot.lock());
    update = std::exchange(*slot, std::nullopt);
  }
  if (!update) return fail("Bitte zuerst nach einem Update suchen.");
  shell::App& app = ctx.app;
  VELKA_TRY(blocking_value([&] { return backup_before_update(app); }));

  const auto& plugins = app.context().plugins;
  auto it = plugins.find("updater");
  std::string pubkey;
  if (it != plugins.end()) {
    if (auto config = shell::updater_config_from(it->second)) pubkey = config->pubkey;
  }
  auto local = platform::app_local_data_dir(app.context().identifier);
  if (!local) return fail("Update konnte nicht installiert werden: " + local.error());
  shell::InstallPlace place{platform::executable_dir(), *local / "update-staging"};
  auto installed =
      blocking_value([&] { return shell::download_and_install(*update, pubkey, place); });
  if (!installed) return fail("Update konnte nicht installiert werden: " + installed.error());

  // The new program is in place: stop the services and start it in this
  // process. The page gets no answer; this task waits for the end.
  app.post([&app] {
    shutdown_services(app);
    app.request_restart();
  });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace velka::app
