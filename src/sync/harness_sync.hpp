#pragma once
// The connection to the sync server and the event sync of harness.sqlite.
//
// The connection is the server address kept in harness-sync.json and the
// device code kept in the credential store. Every request goes to the address
// followed by the endpoint path, names the active profile in x-velka-profile,
// carries the device code as bearer token (except GET /v1/health), follows no
// redirect and ends after a total time limit.
//
// The event sync pushes the active profile's record, uploads the outbox in
// bounded batches, downloads the remote events after the stored cursor and
// records the time of its success. The harness database lock is taken only
// around database work, never while a request waits.
//
// A sync pass runs the event sync, then the shared sync, the credential sync
// and the plugin sync, each only after the one before succeeded. The sync
// thread runs a pass at once and again a pause after each one ends, for as
// long as the harness store exists; the command `harness_sync_now` runs one on
// demand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "sync/plugin_sync.hpp"
#include "sync/shared_sync.hpp"

namespace velka::shell {
class App;
}
namespace velka::harness {
struct HarnessService;
}

namespace velka::sync {

// The credential-store account of the device code.
inline constexpr const char* kSyncDeviceAccount = "harness-sync-device";
// Each request to the sync server, from connecting until its body is read.
inline constexpr std::chrono::milliseconds kSyncRequestLimit{20000};

struct SyncConnection {
  std::string server_url;
  std::string device_code;
};

// A failed request: the transfer failed, the status was refused, or the body
// was not the expected JSON. `url` is the address asked.
struct HttpError {
  enum class Kind { kConnect, kTimeout, kTls, kStatus, kJson, kOther };
  Kind kind = Kind::kOther;
  std::string url;
  int status = 0;
  // libcurl's or the JSON reader's text.
  std::string detail;
};

// What the user sees of a failed request: its kind, the address and the
// detail (the status with its reason phrase, the JSON reader's position);
// never a header value.
std::string http_error_text(const HttpError& error);

// The device code from the credential store: "Schlüsselspeicher nicht
// erreichbar: {}" when the store does not open, "Sync-Gerätecode fehlt." when
// it has no entry or fails to read it.
Result<std::string> read_sync_device_code(
    platform::CredentialBackend& store = platform::secret_service_credentials());

// The stored address and device code; "Bitte zuerst den Sync-Server
// verbinden." without harness-sync.json.
Result<SyncConnection> load_sync_connection(
    shell::App& app, platform::CredentialBackend& store = platform::secret_service_credentials());

// The one default header, x-velka-profile with the profile id; a control
// character in the id answers "Ungültiges Sync-Profil.".
Result<platform::HttpHeaders> sync_default_headers(std::string_view profile_id);

// A client for one operation with the default header, `limit` for each
// request as a whole and no redirects followed.
Result<platform::HttpClient> sync_http_client(std::string_view profile_id,
                                              std::chrono::milliseconds limit = kSyncRequestLimit);

// Command `harness_sync_configure`: checks the address and the device code,
// then stores the code in the credential store and the address (trimmed,
// without trailing slashes, as typed) in harness-sync.json. It does not
// contact the server. A failed check stores nothing.
Result<void> harness_sync_configure(
    shell::App& app, std::string_view server_url, std::string_view device_token,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// Serialises the event syncs of the process from their second health request
// until their result is built; the profile push runs outside it.
extern PoisonMutex<std::monostate> SYNC_RUN_LOCK;

// What an event sync takes from above its layer.
struct EventSyncPeers {
  // The profile list as the command `velka_profiles` answers it.
  std::function<Result<json::Value>()> velka_profiles;
  // The active profile's id ("default" until the profile is settled).
  std::string profile_id;
  std::chrono::milliseconds request_limit = kSyncRequestLimit;
};

// One event sync against the server: the sync status of harness.sqlite with
// `uploaded` and `downloaded` of this run, or the first failure. What earlier
// upload cycles and download pages stored stays stored.
Result<json::Value> run_event_sync(const EventSyncPeers& peers, harness::HarnessService& service,
                                   std::string_view server_url, std::string_view device_code);

// Whether the profile may be synced with a server of this health reply: the
// default profile always, another one only with "velka-profiles-v1".
Result<void> check_profile_support(std::string_view profile_id, const json::Value& health);

// What one sync pass takes from above its layer; made anew for every pass.
struct SyncPassPeers {
  EventSyncPeers event;
  SharedSyncPeers shared;
  SharedRunOptions shared_options;
  PluginSyncOptions plugin;
  // Writes the skill files again from the knowledge rows (the knowledge
  // bridge); runs after a successful pass, with no lock held.
  std::function<Result<void>()> rematerialize;
};

// One sync pass: the event sync's status object with `uploaded` and
// `downloaded`, or the first stage's failure. What earlier stages stored
// stays stored, `last_success` included.
Result<json::Value> run_sync(shell::App& app, harness::HarnessService& service,
                             const SyncPassPeers& peers, std::string_view server_url,
                             std::string_view device_code);

// The blocking part of `harness_sync_now`: the pass, then on success the
// skill files, whose failure goes out as `velka://learning`. It writes no
// `last_error` and sends no `velka://harness-sync`.
Result<json::Value> sync_now_blocking(shell::App& app, harness::HarnessService& service,
                                      const SyncPassPeers& peers, std::string_view server_url,
                                      std::string_view device_code);

// Command `harness_sync_now`: reads the connection ("Harness-Sync ist noch
// nicht eingerichtet." without one, "Gerätecode fehlt: {}" without a device
// code) and answers the pass's result; a pass that throws answers the
// runtime's text of a panicked task.
Result<json::Value> harness_sync_now(
    shell::App& app, harness::HarnessService& service, const SyncPassPeers& peers,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// The pause of the sync thread between the end of one cycle and the next.
inline constexpr std::chrono::milliseconds kSyncThreadPause{60000};

struct SyncThreadOptions {
  std::chrono::milliseconds pause = kSyncThreadPause;
  // The peers of each pass, made when it starts.
  std::function<SyncPassPeers()> peers;
  // The first cycle waits for this: the set-up hook fulfils it when it
  // returns, since a pass may need state that the hook hands over after the
  // thread has started. A start that fails breaks it, and the thread ends
  // without a pass.
  std::shared_future<void> start;
  platform::CredentialBackend* store = &platform::secret_service_credentials();
};

// The sync thread's body. Each cycle holds the service only from its start
// until after its pause; once the service is gone the loop returns. A cycle
// without a connection or device code starts no pass and stays silent; a
// pass is followed by `velka://harness-sync` (null), a failed one first
// writes its first 500 characters into `last_error` unless the harness lock
// is poisoned, a successful one rebuilds the skill files (`velka://learning`
// with the failure's text).
void sync_thread_loop(shell::App& app, std::weak_ptr<harness::HarnessService> service,
                      const SyncThreadOptions& options);

// Starts sync_thread_loop on a thread of its own that nobody joins; "failed
// to spawn thread" when the system cannot make one.
Result<void> spawn_sync_thread(shell::App& app,
                               const std::shared_ptr<harness::HarnessService>& service,
                               SyncThreadOptions options);

// Command `velka_profile_remote_list`: the `profiles` of GET
// /v1/sync/profiles as the server sent it (null without one), or [] without
// a connection, with no request sent.
Result<json::Value> velka_profile_remote_list(
    shell::App& app, std::string_view profile_id,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// The part of `velka_sync_settings_supported` before any request: the stored
// server address, or "Velka-Sync ist noch nicht eingerichtet.".
Result<std::string> sync_settings_server(shell::App& app);

// The rest of `velka_sync_settings_supported`: whether the health reply's
// `features` name "velka-settings-v1". Sent without the device code.
Result<bool> sync_settings_supported(std::string_view server_url, std::string_view profile_id);

}  // namespace velka::sync
