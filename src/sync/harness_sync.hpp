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

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"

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

}  // namespace velka::sync
