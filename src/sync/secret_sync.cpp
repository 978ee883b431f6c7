#include "sync/secret_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "common/diag.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "sync/harness_sync.hpp"
#include "sync/script_run.hpp"
#include "voice/speech/speech.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {

PoisonMutex<std::monostate> SECRET_SYNC_LOCK;

namespace {

using platform::kCredentialService;

constexpr const char* kMainOnlyText = "Nur in den Velka-Einstellungen verfügbar.";
constexpr const char* kBusyText = "Schlüssel-Sync beschäftigt.";
constexpr const char* kStoreUnreachableText = "Schlüsselspeicher nicht erreichbar.";
constexpr const char* kUnreachableText =
    "Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.";
constexpr const char* kCodeStoreFailedText = "Kopplungscode konnte nicht gespeichert werden.";

// Whether the file's metadata can be read: the on-switch and the state file
// count as there exactly then.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_hex_digit(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool is_code(std::string_view code, bool upper_too) {
  return code.size() == 64 &&
         std::all_of(code.begin(), code.end(), [&](char c) { return is_hex_digit(c, upper_too); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The 32 bytes a code of 64 hexadecimal digits stands for.
std::string decode_pairing_code(std::string_view code) {
  std::string bytes;
  bytes.reserve(code.size() / 2);
  for (std::size_t i = 0; i + 1 < code.size(); i += 2) {
    bytes.push_back(static_cast<char>(hex_value(code[i]) * 16 + hex_value(code[i + 1])));
  }
  return bytes;
}

// A new code: the hexadecimal digits of two random UUIDs v4.
std::string new_pairing_code() {
  std::string code;
  for (int i = 0; i < 2; ++i) {
    for (char c : uuid_v4()) {
      if (c != '-') code.push_back(c);
    }
  }
  return code;
}

// The given code trimmed and in lower case (ASCII: a valid code is ASCII).
std::string normalized_code(std::string_view text) {
  std::string code(platform::trim_white_space(text));
  std::transform(code.begin(), code.end(), code.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return code;
}

// Opens the store for reading, writing or deleting the program's entries.
Result<std::unique_ptr<platform::CredentialStore>> vault_entry(platform::CredentialBackend& store) {
  auto opened = store.open();
  if (!opened) return fail(kStoreUnreachableText);
  return std::move(*opened);
}

// The secret of the entry `account` in an opened store; none without one.
Result<std::optional<std::string>> read_entry(platform::CredentialStore& store,
                                              std::string_view account) {
  auto secret = store.read(kCredentialService, account);
  if (!secret) return fail("Zugangsdaten konnten nicht gelesen werden.");
  return std::move(*secret);
}

Result<void> check_main(std::string_view label) {
  if (label != "main") return fail(kMainOnlyText);
  return {};
}

// The key id of the server's vault: none while the profile has no vault.
Result<std::optional<std::string>> server_key_id(std::string_view server_url,
                                                 std::string_view device_code,
                                                 std::chrono::milliseconds limit) {
  auto client = platform::HttpClient::create(
      platform::HttpLimits{.connect = limit, .wait = limit, .total = limit});
  if (!client) return fail("Sync-Verbindung nicht verfügbar.");
  platform::HttpRequest request{
      .method = "GET",
      .url = std::string(server_url) + "/v1/sync/secrets",
      .headers = {{"Authorization", "Bearer " + std::string(device_code)},
                  {"X-Velka-Profile", workspace::active_profile_id()}},
      .body = {},
      .form = {},
  };
  auto response = client->send(request);
  if (!response) return fail(kUnreachableText);
  const int status = (*response)->status();
  if (status >= 400 && status <= 599) return fail(kUnreachableText);
  auto body = (*response)->read_capped(std::string::npos - 1);
  if (!body) return fail(kUnreachableText);
  auto value = json::parse(*body);
  if (!value) return fail(kUnreachableText);
  const json::Value* envelope = value->find("envelope");
  const json::Value* key_id = envelope != nullptr ? envelope->find("keyId") : nullptr;
  if (key_id == nullptr || !key_id->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(key_id->as_string());
}

// Programming errors: the start registers both before any run.
voice::Speech& speech_of(shell::App& app) {
  auto speech = app.state<voice::Speech>();
  if (!speech) {
    write_stderr_line("Velka: state Speech is not managed");
    std::abort();
  }
  return *speech;
}

SecretSyncMcpServers& mcp_servers_of(shell::App& app) {
  auto servers = app.state<SecretSyncMcpServers>();
  if (!servers || !servers->list) {
    write_stderr_line("Velka: state McpRegistry is not managed");
    std::abort();
  }
  return *servers;
}

// Identity key to the account of the entry synced under it, in byte order of
// the keys.
Result<std::map<std::string, std::string>> credential_map(shell::App& app) {
  std::map<std::string, std::string> map;
  map[platform::sha256_hex("harness-orx-api")] = "harness-orx-api";
  const records::SpeechSettings speech = voice::speech_settings(speech_of(app));
  if (!speech.server.url.empty()) {
    map[platform::sha256_hex(std::string(voice::kSpeechKeyAccount) + ":" + speech.server.url)] =
        voice::kSpeechKeyAccount;
  }
  if (!speech.tts.url.empty()) {
    map[platform::sha256_hex(std::string(voice::kTtsKeyAccount) + ":" + speech.tts.url)] =
        voice::kTtsKeyAccount;
  }
  const auto servers = VELKA_TRY(mcp_servers_of(app).list());
  std::map<std::string, std::string> mcp;
  for (const records::McpServer& server : servers) {
    auto [_, added] =
        mcp.emplace(platform::sha256_hex(mcp_identity_text(server)), "mcp-bearer-" + server.id);
    if (!added) {
      return fail(
          "Doppelte MCP-Verbindung: Zugangsdaten können nicht eindeutig zugeordnet werden.");
    }
  }
  for (auto& [key, account] : mcp) map.emplace(key, std::move(account));
  return map;
}

json::Value secret_value(const std::optional<std::string>& secret) {
  return secret ? json::Value(*secret) : json::Value();
}

const ScriptRunTexts& secret_texts() {
  static const ScriptRunTexts texts{
      .start_failed = "Schlüssel-Sync konnte nicht starten.",
      .no_input = "Schlüssel-Sync ohne Eingabe.",
      .no_output = "Schlüssel-Sync ohne Ausgabe.",
      .timed_out = "Schlüssel-Sync-Zeitlimit erreicht.",
      .bad_answer = "Ungültige Schlüssel-Sync-Antwort.",
      .failed = "Schlüssel-Sync fehlgeschlagen.",
      .input_failed = "Schlüssel-Sync-Eingabe fehlgeschlagen.",
  };
  return texts;
}

// Writes one answered key back into its entry.
Result<void> write_back(platform::CredentialStore& store, const std::string& account,
                        const json::Value& sent, const json::Value* updates,
                        const std::string& key) {
  const json::Value now = secret_value(VELKA_TRY(read_entry(store, account)));
  if (now != sent) {
    return fail("Zugangsdaten wurden während des Abgleichs geändert; bitte erneut abgleichen.");
  }
  const json::Value* update =
      updates != nullptr && updates->is_object() ? updates->find(key) : nullptr;
  if (update == nullptr) return fail("Unvollständige Schlüssel-Sync-Antwort.");
  if (*update == sent) return {};
  if (update->is_null()) {
    if (!store.remove(kCredentialService, account)) {
      return fail("Zugangsdaten konnten nicht entfernt werden.");
    }
    return {};
  }
  if (!update->is_string()) return fail("Ungültige Zugangsdaten-Antwort.");
  if (!store.write(kCredentialService, account, update->as_string())) {
    return fail("Zugangsdaten konnten nicht gespeichert werden.");
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> secret_sync_flag_path(shell::App& app) {
  return VELKA_TRY(workspace::active_data_dir(app)) / kSecretSyncFlagFile;
}

Result<std::string> vault_entry_name(shell::App& app, platform::CredentialBackend& store) {
  const SyncConnection connection = VELKA_TRY(load_sync_connection(app, store));
  return "sync-vault-" +
         platform::sha256_hex(connection.server_url + ":" + workspace::active_profile_id());
}

Result<std::optional<std::string>> read_pairing_code(std::string_view account,
                                                     platform::CredentialBackend& store) {
  auto opened = VELKA_TRY(vault_entry(store));
  return read_entry(*opened, account);
}

std::string pairing_key_id(std::string_view code) {
  return platform::sha256_hex(decode_pairing_code(code));
}

std::string mcp_identity_text(const records::McpServer& server) {
  json::Array args;
  for (const std::string& arg : server.args) args.emplace_back(arg);
  return json::to_text(json::Value(json::Array{
      json::Value(platform::to_lowercase(server.name)),
      json::Value(server.transport),
      json::Value(server.command),
      json::Value(std::move(args)),
      json::Value(server.url),
  }));
}

Result<json::Value> secret_sync_status(shell::App& app, platform::CredentialBackend& store) {
  const bool enabled = metadata_readable(VELKA_TRY(secret_sync_flag_path(app)));
  const std::string name = VELKA_TRY(vault_entry_name(app, store));
  const bool paired = VELKA_TRY(read_pairing_code(name, store)).has_value();
  return json::Value::object({{"enabled", enabled}, {"paired", paired}});
}

Result<void> secret_sync_configure(shell::App& app, std::string_view label, bool enabled,
                                   const std::optional<std::string>& secret_code,
                                   platform::CredentialBackend& store,
                                   std::chrono::milliseconds request_limit) {
  VELKA_TRY(check_main(label));
  auto lock = SECRET_SYNC_LOCK.lock();
  if (!lock) return fail(kBusyText);

  if (!enabled) {
    const auto flag = VELKA_TRY(secret_sync_flag_path(app));
    if (metadata_readable(flag) && !platform::remove_file(flag)) {
      return fail("Schlüssel-Sync konnte nicht deaktiviert werden.");
    }
    return {};
  }

  const SyncConnection connection = VELKA_TRY(load_sync_connection(app, store));
  const auto key_id =
      VELKA_TRY(server_key_id(connection.server_url, connection.device_code, request_limit));

  std::optional<std::string> given;
  if (secret_code) {
    std::string code = normalized_code(*secret_code);
    if (!code.empty()) given = std::move(code);
  }
  const std::string name = VELKA_TRY(vault_entry_name(app, store));
  const auto stored = VELKA_TRY(read_pairing_code(name, store));
  const std::optional<std::string>& to_check = given ? given : stored;
  if (key_id) {
    if (!to_check) return fail("Bitte den Kopplungscode des ersten Geräts eingeben.");
    if (!is_code(*to_check, true)) return fail("Ungültiger Kopplungscode.");
    if (pairing_key_id(*to_check) != *key_id) {
      return fail("Der Kopplungscode passt nicht zu diesem Sync-Profil.");
    }
  }

  if (!secret_code) {
    if (!stored) {
      auto entry = VELKA_TRY(vault_entry(store));
      if (!entry->write(kCredentialService, name, new_pairing_code())) {
        return fail(kCodeStoreFailedText);
      }
    }
  } else {
    const std::string code = normalized_code(*secret_code);
    if (!is_code(code, false)) return fail("Der Kopplungscode muss 64 Hex-Zeichen enthalten.");
    const auto again = VELKA_TRY(read_pairing_code(name, store));
    if (again && *again != code) {
      return fail("Dieses Gerät ist bereits mit einem anderen Schlüsselspeicher gekoppelt.");
    }
    auto entry = VELKA_TRY(vault_entry(store));
    if (!entry->write(kCredentialService, name, code)) return fail(kCodeStoreFailedText);
  }

  const auto flag = VELKA_TRY(secret_sync_flag_path(app));
  if (!platform::write_file(flag, "1"))
    return fail("Schlüssel-Sync konnte nicht aktiviert werden.");
  return {};
}

Result<std::string> secret_sync_pairing_code(shell::App& app, std::string_view label,
                                             platform::CredentialBackend& store) {
  VELKA_TRY(check_main(label));
  const std::string name = VELKA_TRY(vault_entry_name(app, store));
  auto code = VELKA_TRY(read_pairing_code(name, store));
  if (!code) return fail("Schlüssel-Sync zuerst aktivieren.");
  return std::move(*code);
}

Result<void> run_secret_sync(shell::App& app, std::string_view server_url,
                             std::string_view device_code, const SecretSyncOptions& options) {
  platform::CredentialBackend& store = *options.credentials;
  auto lock = SECRET_SYNC_LOCK.lock();
  if (!lock) return fail(kBusyText);

  const auto data_dir = VELKA_TRY(workspace::active_data_dir(app));
  if (!metadata_readable(data_dir / kSecretSyncFlagFile)) return {};

  const std::string vault = VELKA_TRY(vault_entry_name(app, store));
  // One opened store serves every read and write of the run: opening one is
  // a session handshake with the Secret Service.
  const auto entries = VELKA_TRY(vault_entry(store));
  const auto code = VELKA_TRY(read_entry(*entries, vault));
  if (!code) return fail("Kopplungscode fehlt.");

  const auto map = VELKA_TRY(credential_map(app));
  json::Object local;
  for (const auto& [key, account] : map) {
    local.emplace(key, secret_value(VELKA_TRY(read_entry(*entries, account))));
  }

  const std::string stem =
      "secret-sync-" + platform::sha256_hex(std::string(server_url) + ":" + *code);
  const auto state_path = data_dir / (stem + ".json");
  json::Value baseline = json::Object{};
  if (metadata_readable(state_path)) {
    auto text = platform::read_text_file(state_path);
    if (!text) return fail("Schlüssel-Sync-Stand nicht lesbar.");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("Schlüssel-Sync-Stand ungültig.");
    baseline = std::move(*parsed);
  }

  const auto bridge = VELKA_TRY(platform::harness_bridge_script(options.folders));
  ScriptRun run{
      .node = platform::node_runtime_path(options.folders),
      .script = bridge.parent_path() / "secret-sync-cli.mjs",
      .output_cap = kSecretSyncOutputCap,
      .limit = options.limit,
      .texts = secret_texts(),
  };
  const json::Value sent(local);
  auto request = [&]() -> Result<std::string> {
    const json::Value value = json::Value::object({
        {"base", std::string(server_url)},
        {"baseline", baseline},
        {"key", *code},
        {"local", sent},
        {"profile", workspace::active_profile_id()},
        {"token", std::string(device_code)},
    });
    return json::to_text(value);
  };
  const json::Value answer = VELKA_TRY(run_sync_script(run, request));

  const json::Value* updates = answer.find("updates");
  for (const auto& [key, account] : map) {
    VELKA_TRY(write_back(*entries, account, *sent.find(key), updates, key));
  }

  const json::Value* next = answer.find("baseline");
  const auto temporary = data_dir / (stem + ".tmp");
  if (!platform::write_file(temporary, json::to_text(next != nullptr ? *next : json::Value()))) {
    return fail("Schlüssel-Sync-Stand konnte nicht gespeichert werden.");
  }
  if (!platform::rename_file(temporary, state_path)) {
    return fail("Schlüssel-Sync-Stand konnte nicht übernommen werden.");
  }
  return {};
}

}  // namespace velka::sync
