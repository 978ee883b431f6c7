#include "sync/harness_sync.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/utf8.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "records/sync.hpp"
#include "sync/secret_sync.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_requests.hpp"
#include "sync/sync_status.hpp"
#include "workspace/profile_data.hpp"

namespace velka::sync {

using platform::kCredentialService;

PoisonMutex<std::monostate> SYNC_RUN_LOCK;

namespace {

constexpr const char* kInvalidAddress = "Ungültige Server-Adresse.";
constexpr const char* kUnsupportedProfiles =
    "Sync-Server unterstützt getrennte Profile noch nicht. Es wurden keine Profildaten übertragen.";
constexpr const char* kBadReply = "Ungültige Serverantwort.";
constexpr const char* kRefused = "Server hat ein Harness-Ereignis abgewiesen.";
// The characters of a failed thread pass's message kept in `last_error`.
constexpr std::size_t kLastErrorChars = 500;

// The largest event, as compact JSON, and a batch's byte budget with the
// budget's start value (the object around the events).
constexpr std::size_t kMaxEventBytes = 2097152;
constexpr std::size_t kBatchBudget = 4194304;
constexpr std::size_t kBatchBase = 32;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first object of the list whose `id` is the profile id.
const json::Value* find_active_profile_item(const json::Array& items, std::string_view id) {
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    if (const json::Value* item_id = item.find("id")) {
      if (const std::string* text = item_id->get_string(); text != nullptr && *text == id) {
        return &item;
      }
    }
  }
  return nullptr;
}

Result<bool> has_unsent_knowledge(platform::SqliteConnection& db) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE kind LIKE 'velka.knowledge.%' AND "
      "uploaded=0)",
      {}, [](const platform::SqliteStatement& row) -> Result<bool> {
        return VELKA_TRY(row.column_i64(0)) != 0;
      });
}

Result<void> delete_last_error(platform::SqliteConnection& db) {
  VELKA_TRY(db.execute("DELETE FROM sync_state WHERE key='last_error'", {}));
  return {};
}

// The profile push: the active profile's record, when the server keeps
// profiles apart and the list holds it.
Result<void> push_profile(const EventSyncPeers& peers, std::string_view server_url,
                          std::string_view device_code) {
  json::Value list = VELKA_TRY(peers.velka_profiles());
  const json::Value* items = list.find("items");
  if (items == nullptr || !items->is_array()) return {};
  const json::Value* item = find_active_profile_item(items->as_array(), peers.profile_id);
  if (item == nullptr) return {};
  platform::HttpClient client = VELKA_TRY(sync_http_client(peers.profile_id, peers.request_limit));
  SyncRequests requests(client, server_url, device_code);
  // Any status below 400 counts as taken; the body is not read.
  VELKA_TRY(or_text(requests.send("POST", "/v1/sync/profiles", json::to_text(*item),
                                  StatusCheck::kRefuseErrors)));
  return {};
}

// The events of the next batch: as many as the byte budget takes, at least one.
Result<std::vector<std::pair<const records::SyncEvent*, std::string>>> choose_batch(
    const std::vector<records::SyncEvent>& events) {
  std::vector<std::pair<const records::SyncEvent*, std::string>> batch;
  std::size_t budget = kBatchBase;
  std::optional<std::string> first;
  for (const records::SyncEvent& event : events) {
    std::string text = records::sync_event_to_text(event);
    if (text.size() > kMaxEventBytes) {
      return fail("Eine DeepSeek-Nachricht ist zu groß für den Abgleich.");
    }
    budget += text.size();
    if (budget > kBatchBudget) {
      if (batch.empty()) batch.emplace_back(&event, std::move(text));
      break;
    }
    batch.emplace_back(&event, std::move(text));
  }
  return batch;
}

// Settles one upload's results against its batch under the database lock.
Result<int64_t> settle_results(
    harness::HarnessService& service,
    const std::vector<std::pair<const records::SyncEvent*, std::string>>& batch,
    const json::Array& results) {
  auto db = VELKA_TRY(service.db->lock());
  int64_t uploaded = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const records::SyncEvent& event = *batch[i].first;
    const json::Value& result = results[i];
    const json::Value* event_id = result.find("eventId");
    if (event_id == nullptr || event_id->get_string() == nullptr ||
        *event_id->get_string() != event.event_id) {
      return fail("Serverantwort passt nicht zum Upload.");
    }
    const json::Value* status = result.find("status");
    const std::string* status_text = status != nullptr ? status->get_string() : nullptr;
    if (status_text != nullptr && (*status_text == "accepted" || *status_text == "duplicate")) {
      VELKA_TRY(harness::mark_event_uploaded(*db, event.event_id));
      ++uploaded;
    } else if (status_text != nullptr && *status_text == "conflict") {
      if (!event.kind.starts_with("harness.memory.") &&
          !event.kind.starts_with("velka.knowledge.")) {
        return fail(kRefused);
      }
      const json::Value* current = result.find("currentVersion");
      std::optional<int64_t> version = current != nullptr ? current->get_i64() : std::nullopt;
      if (!version) return fail("Ungültige Konfliktversion.");
      VELKA_TRY(db->execute("UPDATE sync_outbox SET conflict_version=?1 WHERE event_id=?2",
                            {*version, event.event_id}));
    } else {
      return fail(kRefused);
    }
  }
  return uploaded;
}

// Upload cycles until the outbox holds no pending event; answers how many the
// server took.
Result<int64_t> upload_outbox(harness::HarnessService& service, const SyncRequests& requests) {
  int64_t uploaded = 0;
  for (;;) {
    std::vector<records::SyncEvent> events;
    {
      auto db = VELKA_TRY(service.db->lock());
      events = VELKA_TRY(harness::read_outbox_batch(*db));
    }
    if (events.empty()) return uploaded;
    auto batch = VELKA_TRY(choose_batch(events));
    std::string body = "{\"events\":[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) body += ',';
      body += batch[i].second;
    }
    body += "]}";
    auto response = VELKA_TRY(
        or_text(requests.send("POST", "/v1/sync/events", std::move(body), StatusCheck::kNone)));
    if (int status = response->status(); status < 200 || status > 299) {
      return fail("Sync-Upload fehlgeschlagen: HTTP " + platform::http_status_text(status));
    }
    json::Value reply = VELKA_TRY(or_text(requests.read_json(*response, "/v1/sync/events")));
    const json::Value* results = reply.find("results");
    if (results == nullptr || !results->is_array()) return fail(kBadReply);
    if (results->as_array().size() != batch.size()) {
      return fail("Server hat nicht alle Ereignisse bestätigt.");
    }
    uploaded += VELKA_TRY(settle_results(service, batch, results->as_array()));
  }
}

// Download pages from the stored cursor on; answers how many events were
// handed to the store.
Result<int64_t> download_events(harness::HarnessService& service, const SyncRequests& requests) {
  int64_t downloaded = 0;
  for (;;) {
    int64_t cursor = 0;
    {
      auto db = VELKA_TRY(service.db->lock());
      cursor = VELKA_TRY(harness::read_sync_cursor(*db));
    }
    std::string path = "/v1/sync/events?after=" + std::to_string(cursor) + "&limit=100&knowledge=1";
    auto response = VELKA_TRY(or_text(requests.send("GET", path, {}, StatusCheck::kNone)));
    if (int status = response->status(); status < 200 || status > 299) {
      return fail("Sync-Download fehlgeschlagen: HTTP " + platform::http_status_text(status));
    }
    json::Value page = VELKA_TRY(or_text(requests.read_json(*response, path)));
    json::Value* events = page.is_object() ? &page["events"] : nullptr;
    if (events == nullptr || !events->is_array()) return fail(kBadReply);
    if (cursor == 0 && !events->as_array().empty()) {
      auto db = VELKA_TRY(service.db->lock());
      VELKA_TRY(harness::pre_sync_backup(*db));
    }
    for (json::Value& item : events->as_array()) {
      const json::Value* seq_value = item.find("seq");
      std::optional<int64_t> seq = seq_value != nullptr ? seq_value->get_i64() : std::nullopt;
      if (!seq) return fail("Sync-Ereignis ohne Nummer.");
      if (*seq <= cursor) return fail("Sync-Reihenfolge ist ungültig.");
      records::SyncEvent event = VELKA_TRY(records::sync_event_from_value(std::move(item)));
      auto db = VELKA_TRY(service.db->lock());
      VELKA_TRY(harness::apply_remote_events(*db, *seq, event));
      ++downloaded;
    }
    const json::Value* more = page.find("hasMore");
    if (more == nullptr || more->get_bool() != std::optional(true)) return downloaded;
    if (events->as_array().empty()) return fail("Server meldet weitere Ereignisse ohne Inhalt.");
  }
}

}  // namespace

std::string http_error_text(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::kConnect:
      return "Keine Verbindung zu " + error.url + ": " + error.detail;
    case HttpError::Kind::kTimeout:
      return "Zeitüberschreitung bei " + error.url + ": " + error.detail;
    case HttpError::Kind::kTls:
      return "TLS-Fehler bei " + error.url + ": " + error.detail;
    case HttpError::Kind::kStatus:
      return "HTTP-Status " + platform::http_status_text(error.status) + " von " + error.url;
    case HttpError::Kind::kJson:
      return "Ungültiges JSON von " + error.url + ": " + error.detail;
    case HttpError::Kind::kOther:
      break;
  }
  return "Anfrage an " + error.url + " fehlgeschlagen: " + error.detail;
}

Result<std::string> read_sync_device_code(platform::CredentialBackend& backend) {
  auto store = backend.open();
  if (!store) return fail("Schlüsselspeicher nicht erreichbar: " + store.error());
  auto secret = (*store)->read(kCredentialService, kSyncDeviceAccount);
  if (!secret || !*secret) return fail("Sync-Gerätecode fehlt.");
  return std::move(**secret);
}

Result<SyncConnection> load_sync_connection(shell::App& app, platform::CredentialBackend& store) {
  auto config = VELKA_TRY(load_sync_config(app));
  if (!config) return fail("Bitte zuerst den Sync-Server verbinden.");
  std::string code = VELKA_TRY(read_sync_device_code(store));
  return SyncConnection{std::move(config->server_url), std::move(code)};
}

Result<platform::HttpHeaders> sync_default_headers(std::string_view profile_id) {
  for (char c : profile_id) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && c != '\t') || byte == 127) return fail("Ungültiges Sync-Profil.");
  }
  return platform::HttpHeaders{{"x-velka-profile", std::string(profile_id)}};
}

Result<platform::HttpClient> sync_http_client(std::string_view profile_id,
                                              std::chrono::milliseconds limit) {
  auto headers = VELKA_TRY(sync_default_headers(profile_id));
  auto client = platform::HttpClient::create({limit, limit, limit}, std::move(headers));
  if (!client) return fail("HTTP-Client konnte nicht erstellt werden.");
  return std::move(*client);
}

Result<void> harness_sync_configure(shell::App& app, std::string_view server_url,
                                    std::string_view device_token,
                                    platform::CredentialBackend& backend) {
  std::string_view trimmed = platform::trim_white_space(server_url);
  // The URL parser drops tabs and line breaks and reads a backslash as a
  // slash, while libcurl takes the stored text as it stands: such an address
  // would pass the checks below for one host and be sent to another.
  if (trimmed.find_first_of("\\\t\n\r") != std::string_view::npos) return fail(kInvalidAddress);
  auto url = platform::parse_url(trimmed);
  if (!url) return fail(kInvalidAddress);
  const std::string host = url->host.value_or("");
  bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (!(url->scheme == "https" || (url->scheme == "http" && local))) {
    return fail("Für Sync ist HTTPS erforderlich (localhost ausgenommen).");
  }
  if (!url->username.empty() || url->password_given || url->query || url->fragment) {
    return fail("Server-Adresse darf keine Zugangsdaten oder Parameter enthalten.");
  }
  std::string_view address = trimmed;
  while (address.ends_with('/')) address.remove_suffix(1);

  if (device_token.size() != 64 ||
      !std::all_of(device_token.begin(), device_token.end(), is_hex_digit)) {
    return fail("Ungültiger Gerätecode.");
  }

  auto store = backend.open();
  if (!store) return fail("Schlüsselspeicher nicht erreichbar: " + store.error());
  if (auto written = (*store)->write(kCredentialService, kSyncDeviceAccount, device_token);
      !written) {
    return fail("Gerätecode konnte nicht gespeichert werden: " + written.error());
  }

  auto path = VELKA_TRY(sync_config_path(app));
  if (!path.has_parent_path()) return fail("Konfigurationsordner fehlt.");
  VELKA_TRY(platform::create_dirs(path.parent_path()));
  records::harness_sync::Config config{std::string(address)};
  VELKA_TRY(platform::write_file(path, records::harness_sync::config_to_pretty_json(config)));
  return {};
}

Result<void> check_profile_support(std::string_view profile_id, const json::Value& health) {
  if (profile_id == "default" || features_hold(health, "velka-profiles-v1")) return {};
  return fail(kUnsupportedProfiles);
}

Result<json::Value> run_event_sync(const EventSyncPeers& peers, harness::HarnessService& service,
                                   std::string_view server_url, std::string_view device_code) {
  {
    platform::HttpClient client =
        VELKA_TRY(sync_http_client(peers.profile_id, peers.request_limit));
    SyncRequests requests(client, server_url, device_code);
    json::Value health =
        VELKA_TRY(or_text(requests.get_json("/v1/health", StatusCheck::kRefuseErrors)));
    VELKA_TRY(check_profile_support(peers.profile_id, health));
    if (features_hold(health, "velka-profiles-v1")) {
      VELKA_TRY(push_profile(peers, server_url, device_code));
    }
  }

  auto run_lock = VELKA_TRY(SYNC_RUN_LOCK.lock());
  platform::HttpClient client = VELKA_TRY(sync_http_client(peers.profile_id, peers.request_limit));
  SyncRequests requests(client, server_url, device_code);
  json::Value health =
      VELKA_TRY(or_text(requests.get_json("/v1/health", StatusCheck::kRefuseErrors)));
  VELKA_TRY(check_profile_support(peers.profile_id, health));

  bool unsent_knowledge = false;
  {
    auto db = VELKA_TRY(service.db->lock());
    unsent_knowledge = VELKA_TRY(has_unsent_knowledge(*db));
  }
  if (unsent_knowledge) {
    // This reply's status does not matter, only the features its body lists.
    json::Value again = VELKA_TRY(or_text(requests.get_json("/v1/health", StatusCheck::kNone)));
    if (!features_hold(again, "velka-knowledge-v1")) {
      return fail(
          "Velka-Sync-Server unterstützt Gedächtnis & Skills noch nicht. Bitte den Server "
          "aktualisieren.");
    }
  }

  int64_t uploaded = VELKA_TRY(upload_outbox(service, requests));
  int64_t downloaded = VELKA_TRY(download_events(service, requests));

  auto db = VELKA_TRY(service.db->lock());
  int64_t now = harness::epoch_ms(std::chrono::system_clock::now());
  VELKA_TRY(
      db->execute("INSERT INTO sync_state(key,value) VALUES('last_success',?1) "
                  "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  {std::to_string(now)}));
  VELKA_TRY(delete_last_error(*db));
  json::Value status =
      VELKA_TRY(sync_status(*db, true, records::harness_sync::Config{std::string(server_url)}));
  status["uploaded"] = json::Value(uploaded);
  status["downloaded"] = json::Value(downloaded);
  return status;
}

namespace {

// The device code for a pass: none when the store does not open or holds no
// code (the thread then skips its cycle; the command says why).
Result<std::string> device_code_for_pass(platform::CredentialBackend& backend) {
  auto store = backend.open();
  if (!store) return fail("Schlüsselspeicher nicht erreichbar: " + store.error());
  auto secret = (*store)->read(kCredentialService, kSyncDeviceAccount);
  if (!secret) return fail("Gerätecode fehlt: " + secret.error());
  if (!*secret) return fail("Gerätecode fehlt: Kein Eintrag im Schlüsselspeicher.");
  return std::move(**secret);
}

// The skill files after a successful pass; their failure goes to the windows.
void rematerialize_after_pass(shell::App& app, const SyncPassPeers& peers) {
  if (!peers.rematerialize) return;
  if (auto done = blocking_value([&] { return peers.rematerialize(); }); !done) {
    (void)app.emit("velka://learning", json::Value(done.error()));
  }
}

// The thread's record of a failed pass: its first characters in
// `last_error`, skipped while the harness lock is poisoned; a failed write is
// dropped as well, the event goes out all the same.
void record_last_error(harness::HarnessService& service, std::string_view message) {
  auto db = service.db->lock();
  if (!db) return;
  (void)(*db)->execute(
      "INSERT INTO sync_state(key,value) VALUES('last_error',?1) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      {std::string(first_scalars(message, kLastErrorChars))});
}

// One cycle of the thread with the service held.
void sync_cycle(shell::App& app, harness::HarnessService& service,
                const SyncThreadOptions& options) {
  auto config = load_sync_config(app);
  if (!config || !*config) return;
  auto code = device_code_for_pass(*options.store);
  if (!code) return;
  const SyncPassPeers peers = options.peers();
  auto outcome =
      blocking_value([&] { return run_sync(app, service, peers, (*config)->server_url, *code); });
  if (!outcome) {
    record_last_error(service, outcome.error());
  } else {
    rematerialize_after_pass(app, peers);
  }
  (void)app.emit("velka://harness-sync", json::Value());
}

}  // namespace

Result<json::Value> run_sync(shell::App& app, harness::HarnessService& service,
                             const SyncPassPeers& peers, std::string_view server_url,
                             std::string_view device_code) {
  json::Value status = VELKA_TRY(run_event_sync(peers.event, service, server_url, device_code));
  const auto data_dir = VELKA_TRY(workspace::active_data_dir(app));
  VELKA_TRY(run_shared_sync(peers.shared, data_dir, server_url, device_code, peers.shared_options));
  VELKA_TRY(run_secret_sync(app, server_url, device_code));
  VELKA_TRY(run_plugin_sync(app, server_url, device_code, peers.plugin));
  return status;
}

Result<json::Value> sync_now_blocking(shell::App& app, harness::HarnessService& service,
                                      const SyncPassPeers& peers, std::string_view server_url,
                                      std::string_view device_code) {
  json::Value status = VELKA_TRY(run_sync(app, service, peers, server_url, device_code));
  rematerialize_after_pass(app, peers);
  return status;
}

Result<json::Value> harness_sync_now(shell::App& app, harness::HarnessService& service,
                                     const SyncPassPeers& peers,
                                     platform::CredentialBackend& store) {
  auto config = VELKA_TRY(load_sync_config(app));
  if (!config) return fail("Harness-Sync ist noch nicht eingerichtet.");
  std::string code = VELKA_TRY(device_code_for_pass(store));
  return blocking_value(
      [&] { return sync_now_blocking(app, service, peers, config->server_url, code); });
}

void sync_thread_loop(shell::App& app, std::weak_ptr<harness::HarnessService> service,
                      const SyncThreadOptions& options) {
  if (options.start.valid()) {
    try {
      options.start.get();
    } catch (const std::future_error&) {
      return;
    }
  }
  for (;;) {
    std::shared_ptr<harness::HarnessService> held = service.lock();
    if (!held) return;
    sync_cycle(app, *held, options);
    std::this_thread::sleep_for(options.pause);
  }
}

Result<void> spawn_sync_thread(shell::App& app,
                               const std::shared_ptr<harness::HarnessService>& service,
                               SyncThreadOptions options) {
  std::weak_ptr<harness::HarnessService> weak = service;
  try {
    std::thread([&app, weak = std::move(weak), options = std::move(options)] {
      sync_thread_loop(app, weak, options);
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

Result<json::Value> velka_profile_remote_list(shell::App& app, std::string_view profile_id,
                                              platform::CredentialBackend& store) {
  auto config = VELKA_TRY(load_sync_config(app));
  if (!config) return json::Value(json::Array{});
  std::string code = VELKA_TRY(read_sync_device_code(store));
  platform::HttpClient client = VELKA_TRY(sync_http_client(profile_id));
  SyncRequests requests(client, config->server_url, code);
  json::Value answer =
      VELKA_TRY(or_text(requests.get_json("/v1/sync/profiles", StatusCheck::kRefuseErrors)));
  const json::Value* profiles = answer.is_object() ? answer.find("profiles") : nullptr;
  return profiles != nullptr ? *profiles : json::Value();
}

Result<std::string> sync_settings_server(shell::App& app) {
  auto config = VELKA_TRY(load_sync_config(app));
  if (!config) return fail("Velka-Sync ist noch nicht eingerichtet.");
  return std::move(config->server_url);
}

Result<bool> sync_settings_supported(std::string_view server_url, std::string_view profile_id) {
  platform::HttpClient client = VELKA_TRY(sync_http_client(profile_id));
  SyncRequests requests(client, server_url, {});
  auto response = VELKA_TRY(or_text(requests.send("GET", "/v1/health", {}, StatusCheck::kNone)));
  if (int status = response->status(); status < 200 || status > 299) {
    return fail("Sync-Server antwortet mit HTTP " + platform::http_status_text(status) + ".");
  }
  json::Value health = VELKA_TRY(or_text(requests.read_json(*response, "/v1/health")));
  return features_hold(health, "velka-settings-v1");
}

}  // namespace velka::sync
