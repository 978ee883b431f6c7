#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <tuple>

#include "json/parse.hpp"
#include "platform/base64.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "platform/zip.hpp"

namespace velka::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestLimit = 1u << 20;
// How many redirects a manifest or package request follows (https only).
constexpr int kRedirects = 10;
// A download has no overall limit; only a connection that stays silent this
// long between two pieces ends it.
constexpr std::chrono::minutes kDownloadSilence{5};

// ---- semantic versions -------------------------------------------------

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool number_of(std::string_view s, uint64_t& out) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier(part) || (numeric(part) && part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
      }
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3 || !number_of(core[0], v.major) || !number_of(core[1], v.minor) ||
      !number_of(core[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

int compare(const Version& a, const Version& b) {
  auto three = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(a) != three(b)) return three(a) < three(b) ? -1 : 1;
  // A version with a pre-release precedes the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- minisign ----------------------------------------------------------

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // crypto_sign_PUBLICKEYBYTES
};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

Result<PublicKey> decode_public_key(std::string_view pubkey_b64) {
  const std::string bad = "Der öffentliche Schlüssel für Updates ist ungültig.";
  auto text = platform::base64_decode(pubkey_b64);
  if (!text || text->empty()) return fail(bad);
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return fail(bad);
  auto raw = platform::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed")) {
    return fail(bad);
  }
  return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

// libsodium is opened when the first update is checked.
#define VELKA_SODIUM_FUNCTIONS(X) \
  X(sodium_init)                  \
  X(crypto_generichash_init)      \
  X(crypto_generichash_update)    \
  X(crypto_generichash_final)     \
  X(crypto_sign_verify_detached)
VELKA_SODIUM_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_sodium, "libsodium.so.23", VELKA_SODIUM_FUNCTIONS)

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = bind_sodium().has_value() && sodium_init() >= 0; });
  return ready;
}

Result<std::string> blake2b_of_file(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(platform::last_os_error_text());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  unsigned char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::last_os_error_text());
    if (n == 0) break;
    crypto_generichash_update(&state, buffer, static_cast<unsigned long long>(n));
  }
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return digest;
}

bool ed25519_ok(std::string_view signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.key.data())) == 0;
}

// ---- the package -------------------------------------------------------

// Removes a file or folder when the scope ends, unless released.
struct Cleanup {
  fs::path path;
  ~Cleanup() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The entry's path below the root, or a failure for an absolute name or one
// that climbs out; empty for the root itself.
Result<fs::path> inside_path(std::string_view name) {
  if (name.starts_with('/'))
    return fail("Das Paket enthält einen absoluten Pfad: " + std::string(name));
  fs::path out;
  for (auto part : split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("Das Paket enthält einen Pfad mit \"..\": " + std::string(name));
    out /= std::string(part);
  }
  return out;
}

Result<void> unpack(const fs::path& package, const fs::path& into) {
  auto reader = VELKA_TRY(platform::ZipReader::open_tar_gz_file(package));
  for (;;) {
    auto entry = VELKA_TRY(reader.next());
    if (!entry) break;
    fs::path rel = VELKA_TRY(inside_path(entry->name));
    if (entry->folder) {
      if (!rel.empty()) VELKA_TRY(platform::create_dirs(into / rel));
      continue;
    }
    if (!entry->regular_file) {
      return fail("Das Paket enthält einen Eintrag, der weder Datei noch Ordner ist: " +
                  entry->name);
    }
    if ((entry->permissions & 07000u) != 0) {
      return fail("Das Paket enthält Set-ID-Rechte: " + entry->name);
    }
    if (rel.empty()) return fail("Das Paket enthält einen Eintrag ohne Namen.");
    VELKA_TRY(platform::create_dirs((into / rel).parent_path()));
    VELKA_TRY(reader.extract_to(into / rel, entry->permissions & 0777u));
  }
  struct stat st {};
  fs::path program = into / "velka";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("Das Paket enthält kein ausführbares velka.");
  }
  return {};
}

// Puts `fresh` in the place of `current`; afterwards `fresh` names the old
// folder. On failure `current` is as it was.
Result<void> swap_in(const fs::path& fresh, const fs::path& current) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
    return fail(platform::last_os_error_text());
  }
  // A file system without exchange: move the old folder aside and the new
  // one in, the old one back when that fails.
  fs::path aside = fresh;
  aside += ".alt";
  if (::rename(current.c_str(), aside.c_str()) != 0) return fail(platform::last_os_error_text());
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    std::string error = platform::last_os_error_text();
    ::rename(aside.c_str(), current.c_str());
    return fail(error);
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

Result<void> require_https(std::string_view address) {
  auto url = platform::parse_url(address);
  if (!url || url->scheme != "https") {
    return fail("Updates werden nur über HTTPS geladen: " + std::string(address));
  }
  return {};
}

Result<UpdaterConfig> updater_config_from(const json::Value& plugin) {
  UpdaterConfig config;
  const json::Value* endpoints = plugin.find("endpoints");
  const json::Value* pubkey = plugin.find("pubkey");
  if (endpoints == nullptr || !endpoints->is_array() || pubkey == nullptr || !pubkey->is_string()) {
    return fail("Die Updater-Konfiguration ist unvollständig.");
  }
  for (const auto& e : endpoints->as_array()) {
    if (!e.is_string()) return fail("Die Updater-Konfiguration ist unvollständig.");
    config.endpoints.push_back(e.as_string());
  }
  config.pubkey = pubkey->as_string();
  return config;
}

std::string updater_platform_key() {
  struct utsname u {};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  return compare(*va, *vb);
}

Result<std::optional<FoundUpdate>> updater_check(const UpdaterConfig& config,
                                                 std::string_view current) {
  if (config.endpoints.empty()) return fail("Keine Update-Adresse angegeben.");
  const std::string& endpoint = config.endpoints.front();
  VELKA_TRY(require_https(endpoint));
  platform::HttpLimits limits;
  limits.connect = std::min(limits.connect, config.timeout);
  limits.wait = config.timeout;
  limits.total = config.timeout;
  auto client = platform::HttpClient::create(
      limits, {},
      platform::HttpClientOptions{platform::HttpRedirects::https_up_to(kRedirects), {}});
  if (!client) return fail("HTTP-Client nicht verfügbar");
  auto response = client->send({"GET", endpoint, {}, {}, {}});
  if (!response) return fail(response.error().text);
  int status = (*response)->status();
  if (status != 200) {
    return fail("Die Update-Datei antwortet mit " + platform::http_status_text(status) + ": " +
                endpoint);
  }
  auto body = (*response)->read_capped(kManifestLimit);
  if (!body) return fail(body.error().text);
  if (body->size() > kManifestLimit) return fail("Die Update-Datei ist zu groß.");
  auto manifest = json::parse(*body);
  if (!manifest) return fail("Die Update-Datei ist kein gültiges JSON: " + manifest.error());
  const json::Value* version = manifest->find("version");
  if (version == nullptr || !version->is_string()) {
    return fail("Die Update-Datei nennt keine Version.");
  }
  auto order = compare_versions(version->as_string(), current);
  if (!order) return fail("Ungültige Version in der Update-Datei: " + version->as_string());
  const std::string key = updater_platform_key();
  const json::Value* platforms = manifest->find("platforms");
  const json::Value* entry = platforms != nullptr ? platforms->find(key) : nullptr;
  const json::Value* url = entry != nullptr ? entry->find("url") : nullptr;
  const json::Value* signature = entry != nullptr ? entry->find("signature") : nullptr;
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return fail("Die Update-Datei enthält kein Paket für " + key + ".");
  }
  if (*order <= 0) return std::optional<FoundUpdate>();
  FoundUpdate found{version->as_string(), std::nullopt, url->as_string(), signature->as_string()};
  const json::Value* notes = manifest->find("notes");
  if (notes != nullptr && notes->is_string()) found.notes = notes->as_string();
  return std::optional<FoundUpdate>(std::move(found));
}

Result<void> check_minisign_key(std::string_view pubkey_b64) {
  VELKA_TRY(decode_public_key(pubkey_b64));
  return {};
}

Result<void> verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                             const fs::path& file) {
  if (!sodium_ready()) return fail("libsodium nicht verfügbar");
  PublicKey key = VELKA_TRY(decode_public_key(pubkey_b64));
  const std::string bad = "Die Signatur des Updates ist unlesbar.";
  auto text = platform::base64_decode(signature_b64);
  if (!text) return fail(bad);
  auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return fail(bad);
  }
  auto raw = platform::base64_decode(lines[1]);
  auto global = platform::base64_decode(lines[3]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return fail(bad);
  }
  std::string algorithm = raw->substr(0, 2);
  std::string signature = raw->substr(10);
  if (algorithm != "ED" && algorithm != "Ed") return fail(bad);
  if (raw->substr(2, 8) != key.key_id) {
    return fail("Das Update ist mit einem anderen Schlüssel signiert.");
  }
  std::string message;
  if (algorithm == "ED") {
    message = VELKA_TRY(blake2b_of_file(file));
  } else {
    message = VELKA_TRY(platform::read_file(file));
  }
  if (!ed25519_ok(signature, message, key)) return fail("Die Signatur des Updates stimmt nicht.");
  std::string comment = lines[2].substr(kTrusted.size());
  if (!ed25519_ok(*global, signature + comment, key)) {
    return fail("Der vertrauenswürdige Kommentar der Signatur stimmt nicht.");
  }
  return {};
}

Result<void> download_and_install(const FoundUpdate& update, std::string_view pubkey_b64,
                                  const InstallPlace& place) {
  VELKA_TRY(check_minisign_key(pubkey_b64));
  if (!platform::regular_file_exists(place.program_dir / ".velka-program")) {
    return fail("Dieses Velka ist kein installiertes Paket (.velka-program fehlt in " +
                place.program_dir.string() + ").");
  }
  VELKA_TRY(require_https(update.url));

  VELKA_TRY(platform::create_dirs(place.staging_dir));
  if (::chmod(place.staging_dir.c_str(), 0700) != 0) return fail(platform::last_os_error_text());
  std::string name = (place.staging_dir / "package-XXXXXX").string();
  platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(platform::last_os_error_text());
  Cleanup staged{name};
  if (::fchmod(fd.get(), 0600) != 0) return fail(platform::last_os_error_text());

  platform::HttpLimits limits;
  limits.wait = kDownloadSilence;
  auto client = platform::HttpClient::create(
      limits, {},
      platform::HttpClientOptions{platform::HttpRedirects::https_up_to(kRedirects), {}});
  if (!client) return fail("HTTP-Client nicht verfügbar");
  auto response = client->send({"GET", update.url, {}, {}, {}});
  if (!response) return fail(response.error().text);
  if (int status = (*response)->status(); status != 200) {
    return fail("Das Paket antwortet mit " + platform::http_status_text(status) + ": " +
                update.url);
  }
  auto written = (*response)->read_to_fd(fd.get());
  if (!written) return fail(written.error().text);
  if (::close(fd.release()) != 0) return fail(platform::last_os_error_text());

  VELKA_TRY(verify_minisign(pubkey_b64, update.signature, name));

  fs::path program_dir = place.program_dir;
  if (program_dir.filename().empty()) program_dir = program_dir.parent_path();
  std::string fresh_name =
      (program_dir.parent_path() / (program_dir.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(fresh_name.data()) == nullptr) return fail(platform::last_os_error_text());
  Cleanup fresh{fresh_name};
  struct stat st {};
  if (::stat(program_dir.c_str(), &st) == 0) ::chmod(fresh_name.c_str(), st.st_mode & 0777);
  VELKA_TRY(unpack(name, fresh_name));
  VELKA_TRY(swap_in(fresh_name, program_dir));
  // `fresh` now names the old folder and goes with the staged file.
  return {};
}

}  // namespace velka::shell
