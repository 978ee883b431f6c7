#pragma once
// Credential sync: the API keys and MCP access tokens of the credential store
// are kept in step between the devices of a profile through a vault on the
// sync server. The devices share a pairing code, kept only in the credential
// store; our bridge script secret-sync-cli.mjs encrypts, decrypts and merges,
// so the core never reads or writes the vault itself. The core gathers the
// local values, hands them to the script with the baseline the devices last
// agreed on, and writes back what the script answers.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/credentials.hpp"
#include "records/mcp_server.hpp"
#include "shell/shell.hpp"

namespace velka::sync {

// Held for the whole of a switching and of a run: a second caller waits.
extern PoisonMutex<std::monostate> SECRET_SYNC_LOCK;

// How long the script may run once its input is closed.
inline constexpr std::chrono::milliseconds kSecretSyncLimit{50000};
// Output bytes kept of the script's answer (one more is read to see more).
inline constexpr std::size_t kSecretSyncOutputCap = 1048576;
// The vault request, from connecting until its body is read.
inline constexpr std::chrono::milliseconds kVaultRequestLimit{20000};

// The on-switch file in the active data folder.
inline constexpr const char* kSecretSyncFlagFile = "secret-sync-enabled";

// The MCP servers of the active profile, as `mcp_server_list` answers. The
// registry lives beside this layer: src/app registers this with the shell as
// managed state when it registers the registry.
struct SecretSyncMcpServers {
  std::function<Result<std::vector<records::McpServer>>()> list;
};

struct SecretSyncOptions {
  platform::BridgeFolders folders = platform::program_bridge_folders();
  std::chrono::milliseconds limit = kSecretSyncLimit;
  platform::CredentialBackend* credentials = &platform::secret_service_credentials();
};

// The path of the on-switch file, or the active data folder's failure.
Result<std::filesystem::path> secret_sync_flag_path(shell::App& app);

// "sync-vault-" and the SHA-256 of "<server address>:<profile id>".
Result<std::string> vault_entry_name(
    shell::App& app, platform::CredentialBackend& store = platform::secret_service_credentials());

// The secret of the program's entry `account`: none without an entry.
Result<std::optional<std::string>> read_pairing_code(
    std::string_view account,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// The key id of a code of 64 hexadecimal digits: the SHA-256 of its 32 bytes.
std::string pairing_key_id(std::string_view code);

// The identity text of an MCP server: the compact JSON array of its lower-case
// name, transport, command, args and url.
std::string mcp_identity_text(const records::McpServer& server);

// Command `secret_sync_status`: {enabled, paired}. Takes no lock.
Result<json::Value> secret_sync_status(
    shell::App& app, platform::CredentialBackend& store = platform::secret_service_credentials());

// Command `secret_sync_configure`: switches credential sync of the active
// profile on (after checking the code against the server's vault) or off.
// `label` is the calling web view's.
Result<void> secret_sync_configure(
    shell::App& app, std::string_view label, bool enabled,
    const std::optional<std::string>& secret_code,
    platform::CredentialBackend& store = platform::secret_service_credentials(),
    std::chrono::milliseconds request_limit = kVaultRequestLimit);

// Command `secret_sync_pairing_code`: the stored pairing code.
Result<std::string> secret_sync_pairing_code(
    shell::App& app, std::string_view label,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// One credential run for the active profile; succeeds at once, starting
// nothing, while credential sync is off. `Speech` and SecretSyncMcpServers
// must be managed by the shell.
Result<void> run_secret_sync(shell::App& app, std::string_view server_url,
                             std::string_view device_code, const SecretSyncOptions& options = {});

}  // namespace velka::sync
