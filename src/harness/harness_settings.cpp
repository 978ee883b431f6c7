/*
 * Reads, checks and saves the one synced settings record, kept as JSON in a single database row. A
 * save runs under one hold of the connection lock: it validates the record, compares it with the
 * stored one and, only if they differ, writes the row and queues a sync event in one transaction.
 * The plain read takes an open connection and no lock, which lets both the getter and the save
 * call it while they hold the lock.
 */
#include "harness/harness_settings.hpp"

#include <array>
#include <string_view>

#include "harness/harness_projects.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"
#include "platform/url.hpp"

namespace velka::harness {

using records::VelkaSyncSettings;

namespace {

// Both limits count bytes, not characters: a name of 50 "ü" fills the 100 exactly, and one more
// letter is refused.
constexpr size_t kMaxAddressBytes = 2048;
constexpr size_t kMaxNameBytes = 100;

// Compares exactly, including case, so "Velka" does not match "velka".
template <size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return true;
  }
  return false;
}

// A server address: empty (none set), or an absolute http or https URL
// without credentials, query or fragment (also empty ones).
Result<void> check_address(std::string_view address) {
  if (address.size() > kMaxAddressBytes) return fail("Server-Adresse ist zu lang.");
  // Has to come before the parsing, since an empty text stands for no server and is valid.
  if (address.empty()) return {};
  auto url = platform::parse_url(address);
  if (!url) return fail("Ungültige Server-Adresse.");
  // One message covers every refusal here: an ftp address gets the same text as one with a user
  // name or a query.
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment) {
    return fail("Server-Adresse darf keine Zugangsdaten enthalten.");
  }
  return {};
}

}  // namespace

// None means that no row exists yet; a stored text that cannot be read as settings is an error
// instead. The caller must hold the connection lock.
Result<std::optional<VelkaSyncSettings>> read_sync_settings(platform::SqliteConnection& db) {
  auto value = VELKA_TRY(
      db.query_optional("SELECT value FROM velka_settings WHERE id=1", {},
                        [](const platform::SqliteStatement& row) { return row.column_text(0); }));
  if (!value) return std::optional<VelkaSyncSettings>();
  return std::optional<VelkaSyncSettings>(VELKA_TRY(json::from_text<VelkaSyncSettings>(*value)));
}

// Stops at the first rule broken and answers its message. Empty addresses, models and voices pass,
// as only their upper lengths are limited.
Result<void> validate_sync_settings(const VelkaSyncSettings& settings) {
  if (!one_of(settings.theme, std::array<std::string_view, 3>{"orx", "opus", "velka"})) {
    return fail("Unbekannter Velka-Look.");
  }
  if (!one_of(settings.agent, std::array<std::string_view, 3>{"codex", "claude", "harness"})) {
    return fail("Unbekanntes Programm.");
  }
  const records::SpeechSettings& speech = settings.speech;
  VELKA_TRY(check_address(speech.server.url));
  VELKA_TRY(check_address(speech.tts.url));
  if (speech.server.model.size() > kMaxNameBytes || speech.tts.model.size() > kMaxNameBytes ||
      speech.tts.voice.size() > kMaxNameBytes) {
    return fail("Modell oder Stimme ist zu lang.");
  }
  // Both ends are allowed: 50 and 200 pass, 49 and 201 fail.
  if (speech.tts.speed < 50 || speech.tts.speed > 200) {
    return fail("Ungültige Sprechgeschwindigkeit.");
  }
  return {};
}

Result<std::optional<VelkaSyncSettings>> velka_sync_settings_get(HarnessService& service) {
  auto db = VELKA_TRY(service.db->lock());
  return read_sync_settings(*db);
}

// Answers true when the record was stored and false when it equals the stored one, in which case
// nothing is written and no event is queued. Invalid settings fail before the database is read.
Result<bool> velka_sync_settings_save(HarnessService& service, const VelkaSyncSettings& settings) {
  auto db = VELKA_TRY(service.db->lock());
  VELKA_TRY(validate_sync_settings(settings));
  auto stored = VELKA_TRY(read_sync_settings(*db));
  if (stored && *stored == settings) return false;
  // The row and its event go together: a row kept without its event would
  // make every later save of the same record answer false, and the change
  // would never reach the other devices.
  auto store = [&]() -> Result<void> {
    // The fixed id 1 keeps the table to one record: a second save updates that row. The update
    // also sets server_seq back to 0, as for a new row.
    VELKA_TRY(
        db->execute("INSERT INTO velka_settings(id,value,server_seq) VALUES(1,?1,0)\n"
                    "        ON CONFLICT(id) DO UPDATE SET value=excluded.value,server_seq=0",
                    {json::to_text(settings)}));
    json::Value payload = json::Value::object({{"settings", json::to_value(settings)}});
    // The settings belong to no project, so the event goes under the personal project id.
    return enqueue_new_event(*db, PERSONAL_PROJECT_ID, "velka.settings", SETTINGS_ENTITY_ID,
                             std::move(payload));
  };
  VELKA_TRY(db->transaction(store));
  return true;
}

}  // namespace velka::harness
