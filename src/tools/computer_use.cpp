/*
 * Keeps the computer-use settings and provides the driver they name. computer_use_set starts from
 * computer_use_status, which reads the file and fills an empty command from known_driver; if that
 * leads to no existing file, install_cua_driver downloads, checks and unpacks a release. The
 * driver then has to pass a probe before the settings are saved, so a failure on the way leaves
 * the settings file as it was.
 */
#include "tools/computer_use.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/blocking.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/zip.hpp"
#include "tools/mcp_probe.hpp"
#include "workspace/profile_data.hpp"

namespace velka::tools {

namespace fs = std::filesystem;
using records::computer_use::Config;

namespace {

constexpr std::string_view kDamaged = "PC-Steuerung: Einstellungen sind beschädigt.";
constexpr std::string_view kDriverFile = "cua-driver.exe";
constexpr std::string_view kPlatformWord = "windows-x86_64";
// The archive's digest, recorded with the release; empty until it is.
constexpr std::string_view kPinnedDigest = "";

// 80 MiB (80 * 1,048,576 bytes), for the packed archive.
constexpr std::size_t kLargestDownload = 83'886'080;
// 150 MiB, for the sum of the declared sizes of all entries rather than for a single file.
constexpr uint64_t kLargestUnpacked = 157'286'400;
constexpr int kRedirects = 5;
constexpr std::chrono::seconds kDownloadTime{120};

// The exact content of a release archive: unpack_release wants each of these names once and
// nothing besides.
constexpr std::array<std::string_view, 6> kEntries = {
    "cua-driver.exe",     "cua_driver_abi.h",     "cua-driver-uia.exe",
    "cua_driver_sdk.dll", "cua-cursor-theme.exe", "cua_driver_node_runtime.node"};

std::string lossy(const fs::path& path) {
  return utf8_lossy(path.native());
}

fs::path tools_folder(const fs::path& local) {
  return local / "VelkaTools" / "cua-driver" / std::string(kCuaVersion);
}

// The driver at its known locations, in their order: the driver's own
// installation, the unpacked release folder, then an install folder of ours.
std::string known_driver(const fs::path& local) {
  fs::path own = local / "Programs" / "Cua" / "cua-driver" / "bin" / std::string(kDriverFile);
  if (platform::file_exists(own)) return lossy(own);
  fs::path tools = tools_folder(local);
  fs::path unpacked =
      tools / ("cua-driver-rs-" + std::string(kCuaVersion) + "-" + std::string(kPlatformWord)) /
      std::string(kDriverFile);
  if (platform::file_exists(unpacked)) return lossy(unpacked);
  std::error_code ec;
  // With the error_code forms a missing tools folder does not throw; the loop just does not run
  // and the answer is empty. Directory order is unspecified, so among several matching folders the
  // first one met wins.
  for (auto it = fs::directory_iterator(tools, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = lossy(it->path().filename());
    fs::path driver = it->path() / std::string(kDriverFile);
    // install_cua_driver gives a folder this prefix only after everything is unpacked, so a
    // "staging-" folder is never taken for an installation.
    if (name.size() >= 6 && name.starts_with("velka-") && platform::file_exists(driver)) {
      return lossy(driver);
    }
  }
  return "";
}

Result<void> save_settings(const fs::path& settings, const Config& config) {
  // A bare file name such as "computer-use.json" has no parent path and is refused here.
  if (!settings.has_parent_path()) return fail("Konfigurationsordner fehlt.");
  VELKA_TRY(platform::create_dirs(settings.parent_path()));
  return platform::write_file(settings,
                              records::computer_use::serialize_computer_use_config(config));
}

// One tool, matched by its exact name, decides for the whole set of window tools.
bool has_window_tools(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), "get_window_state") != names.end();
}

// Unpacks the six expected files of the archive into `staging`.
Result<void> unpack_release(platform::ZipReader& zip, const fs::path& staging) {
  std::array<bool, kEntries.size()> seen{};
  uint64_t total = 0;
  for (;;) {
    auto entry = VELKA_TRY(zip.next());
    if (!entry) break;
    auto known = std::find(kEntries.begin(), kEntries.end(), entry->name);
    // Checked before anything is written for this entry. A repeated name cannot overwrite an
    // earlier file, and because the name equals one of the fixed file names, the target lies
    // directly in `staging`.
    if (entry->folder || known == kEntries.end() || seen[known - kEntries.begin()]) {
      return fail("Cua Driver: unerwarteter Archivinhalt.");
    }
    seen[known - kEntries.begin()] = true;
    // The first test keeps the sum in the second from wrapping around: with a total of 10, a
    // declared size above the maximum minus 10 is refused before it is added.
    if (entry->declared_size > std::numeric_limits<uint64_t>::max() - total ||
        total + entry->declared_size > kLargestUnpacked) {
      return fail("Cua Driver: Archiv zu groß.");
    }
    total += entry->declared_size;
    VELKA_TRY(zip.extract_to(staging / entry->name, 0755));
  }
  // Unknown and repeated names were refused above, so what remains to be found out is whether one
  // is missing.
  if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) {
    return fail("Cua Driver: Archiv ist unvollständig.");
  }
  return {};
}

}  // namespace

CuaRelease cua_release() {
  std::string archive = "cua-driver-rs-" + std::string(kCuaVersion) + "-" +
                        std::string(kPlatformWord) + "-binary.zip";
  return {"https://github.com/trycua/cua/releases/download/cua-driver-rs-v" +
              std::string(kCuaVersion) + "/" + archive,
          std::string(kPinnedDigest), ""};
}

Result<fs::path> computer_use_config_path(shell::App& app) {
  return VELKA_TRY(workspace::app_data_dir(app)) / "computer-use.json";
}

Result<Config> load_computer_use_settings(const fs::path& settings) {
  struct stat attributes {};
  // Returning before the read lets a first start work without a settings file; a file that exists
  // but cannot be read still fails below.
  if (::stat(settings.c_str(), &attributes) != 0) return Config{};
  auto text = VELKA_TRY(platform::read_file(settings));
  auto config = records::computer_use::computer_use_config_from_text(text);
  if (!config) return fail(std::string(kDamaged));
  return *config;
}

Result<Config> computer_use_status(const fs::path& settings) {
  Config config = VELKA_TRY(load_computer_use_settings(settings));
  // A command from the file wins even when nothing exists at that path; computer_use_set does that
  // check itself.
  if (!config.command.empty()) return config;
  if (auto local = platform::local_app_data()) config.command = known_driver(*local);
  return config;
}

Result<Config> computer_use_set(const fs::path& settings, bool enabled, const CuaRelease& release) {
  Config config = VELKA_TRY(computer_use_status(settings));
  // Switching off needs neither driver nor probe, so it also works when the driver is gone. A
  // command that computer_use_status has just found is saved along with it.
  if (!enabled) {
    config.enabled = false;
  } else {
    if (config.command.empty() || !platform::file_exists(fs::path(config.command))) {
      fs::path driver = VELKA_TRY(blocking_value([&] { return install_cua_driver(release); }));
      config.command = lossy(driver);
    }
    json::Value request = json::Value::object(
        {{"transport", "stdio"}, {"command", config.command}, {"args", json::Array{"mcp"}}});
    // Probed on each switch-on, also for a driver that was already there, since an existing file
    // alone does not show that it offers the window tools.
    auto names = VELKA_TRY(run_mcp_probe(request));
    if (!has_window_tools(names)) return fail("Cua Driver stellt keine Fenstersteuerung bereit.");
    config.enabled = true;
  }
  VELKA_TRY(save_settings(settings, config));
  return config;
}

Result<fs::path> install_cua_driver(const CuaRelease& release) {
  auto local = platform::local_app_data();
  if (!local) return fail("Lokaler App-Ordner fehlt.");
  // Without a recorded digest nothing downloaded could be checked.
  if (release.sha256.empty()) {
    return fail("Cua Driver: Für diese Version ist keine Prüfsumme hinterlegt.");
  }
  fs::path tools = tools_folder(*local);
  VELKA_TRY(platform::create_dirs(tools));

  platform::HttpLimits limits{kDownloadTime, kDownloadTime, kDownloadTime};
  // GitHub answers release downloads with a redirect to a storage host, so redirects have to be
  // followed.
  platform::HttpClientOptions options{platform::HttpRedirects::https_up_to(kRedirects),
                                      release.ca_file};
  auto client = platform::HttpClient::create(limits, {}, options);
  if (!client) return fail("HTTP-Client konnte nicht erstellt werden.");
  platform::HttpRequest request{"GET", release.url, {}, "", {}};
  auto response = client->send(request);
  if (!response) return fail("Cua Driver konnte nicht geladen werden: " + response.error().text);
  int status = (*response)->status();
  if (status >= 400) {
    return fail("Cua Driver konnte nicht geladen werden: HTTP-Status " +
                platform::http_status_text(status) + " von " + release.url);
  }
  auto body = (*response)->read_capped(kLargestDownload);
  if (!body) return fail(body.error().text);
  // The digest covers the whole body and is compared before the zip reader sees it. This is a
  // plain text comparison, so the recorded digest must have the same lower-case form.
  if (body->size() > kLargestDownload || platform::sha256_hex(*body) != release.sha256) {
    return fail("Cua Driver: Downloadgröße oder SHA-256-Prüfsumme stimmt nicht.");
  }
  auto zip = VELKA_TRY(platform::ZipReader::open(*body));

  std::string id = uuid_v4();
  // Staging and final folder share the tools folder as parent, so the rename below only changes a
  // name and known_driver sees a complete folder or none.
  fs::path staging = tools / ("staging-" + id);
  // mkdir also fails when the folder already exists, so the files always go into a new one.
  if (::mkdir(staging.c_str(), 0755) != 0) return fail(platform::last_os_error_text());
  VELKA_TRY(unpack_release(zip, staging));
  fs::path installed = tools / ("velka-" + id);
  VELKA_TRY(platform::rename_file(staging, installed));
  fs::path driver = installed / std::string(kDriverFile);
  if (!platform::file_exists(driver)) {
    return fail("Cua Driver: ausführbare Datei fehlt im geprüften Archiv.");
  }
  return driver;
}

}  // namespace velka::tools
