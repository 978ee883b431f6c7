/*
 * Loads and saves the speech settings and ties the two server keys to the address they were
 * entered for. load_speech fills a Speech from disk; after that the commands work on its settings
 * in memory, and a change reaches memory once the file has been written. Keys live in the
 * credential store, while an origin file holds the normalized address; hand_out_speech_key
 * compares it with the address in use before it opens the store. Writers of the settings take
 * `writer` first and `settings` second.
 */
#include "voice/speech/speech.hpp"

#include <functional>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "voice/speech/tts.hpp"

namespace velka::voice {

namespace fs = std::filesystem;

namespace {

// replace_extension swaps what follows the last dot and adds the dot itself: speech.json with
// "json.bak" becomes speech.json.bak in the same folder.
fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// The result of the rename is ignored, so the defaults come back even when the file could not be
// moved; `recovered` is true either way.
LoadedSpeechSettings recover_speech_settings(const fs::path& settings_path) {
  (void)platform::rename_file(settings_path, with_extension(settings_path, "json.bak"));
  return {records::SpeechSettings{}, true};
}

}  // namespace

LoadedSpeechSettings load_speech_settings(const fs::path& settings_path) {
  bool missing = false;
  auto bytes = platform::read_file(settings_path, &missing);
  if (!bytes) {
    // Starting without a file is normal and is not reported as a recovery; any other read failure
    // is.
    if (missing) return {records::SpeechSettings{}, false};
    return recover_speech_settings(settings_path);
  }
  auto parsed = json::from_text<records::SpeechSettings>(*bytes);
  if (!parsed) return recover_speech_settings(settings_path);
  return {std::move(*parsed), false};
}

Result<void> save_speech_settings(const fs::path& settings_path,
                                  const records::SpeechSettings& settings) {
  VELKA_TRY(platform::create_dirs(settings_path.parent_path()));
  // The text goes to speech.json.tmp and takes the real name only once it is written, so a failed
  // write leaves the previous settings in place.
  fs::path tmp = with_extension(settings_path, "json.tmp");
  VELKA_TRY(platform::write_file(tmp, json::to_text(settings, json::Layout::kIndented)));
  VELKA_TRY(platform::rename_file(tmp, settings_path));
  return {};
}

Result<std::shared_ptr<Speech>> load_speech(const fs::path& app_data_dir) {
  auto speech = std::make_shared<Speech>();
  speech->settings_path = app_data_dir / "speech.json";
  speech->key_origin_path = app_data_dir / "speech-key-origin";
  speech->tts_key_origin_path = app_data_dir / "speech-tts-key-origin";
  auto loaded = load_speech_settings(speech->settings_path);
  *speech->settings.lock_ignoring_poison() = std::move(loaded.settings);
  speech->recovered = loaded.recovered;
  return speech;
}

records::SpeechSettings speech_settings(Speech& speech) {
  return *speech.settings.lock_ignoring_poison();
}

Result<void> save_wake_enabled(Speech& speech, bool enabled) {
  std::lock_guard writing(speech.writer);
  // Held through the file write, so readers wait until the outcome is known; a failed save returns
  // before the assignment and leaves memory as it was.
  auto guard = speech.settings.lock_ignoring_poison();
  records::SpeechSettings next = *guard;
  next.wake_enabled = enabled;
  VELKA_TRY(save_speech_settings(speech.settings_path, next));
  *guard = std::move(next);
  return {};
}

std::string normalized_address(std::string_view address) {
  // White space goes first, since it would hide the slashes before it: "host/v1// " becomes
  // "host/v1". An address of nothing but slashes ends up empty.
  std::string_view text = platform::trim_white_space(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<void> save_key_origin(const fs::path& origin_path, std::string_view address) {
  std::string origin = normalized_address(address);
  if (origin.empty()) return fail("Bitte zuerst eine Server-URL eintragen.");
  if (!origin_path.has_parent_path()) return fail("Konfigurationsordner fehlt.");
  // Called on the spot, so a failure of any of the three steps gets the one message prefix below.
  auto saved = [&]() -> Result<void> {
    VELKA_TRY(platform::create_dirs(origin_path.parent_path()));
    fs::path tmp = origin_path;
    tmp += ".tmp";
    VELKA_TRY(platform::write_file(tmp, origin));
    return platform::rename_file(tmp, origin_path);
  }();
  if (!saved) return fail("Serverbindung konnte nicht gespeichert werden: " + saved.error());
  return {};
}

bool key_origin_matches(const fs::path& origin_path, std::string_view address) {
  std::string wanted = normalized_address(address);
  if (wanted.empty()) return false;
  auto stored = platform::read_file(origin_path);
  // An unreadable file counts as no match, which withholds the key. The stored text is normalized
  // too, so a line end added to the file makes no difference.
  return stored && normalized_address(*stored) == wanted;
}

namespace {

constexpr const char* kStoreUnreachable = "Schlüsselspeicher nicht erreichbar: ";

}  // namespace

Result<void> store_speech_key(platform::CredentialBackend& backend, const char* account,
                              const std::optional<std::string>& key) {
  auto store = backend.open();
  if (!store) return fail(kStoreUnreachable + store.error());
  // A missing key and one of pure white space both end as an empty view, which leads to the
  // removal below.
  std::string_view trimmed = key ? platform::trim_white_space(*key) : std::string_view();
  if (!trimmed.empty()) {
    auto written = (*store)->write(platform::kCredentialService, account, trimmed);
    if (!written) return fail(kStoreUnreachable + written.error());
    return {};
  }
  auto removed = (*store)->remove(platform::kCredentialService, account);
  if (!removed) return fail(kStoreUnreachable + removed.error());
  return {};
}

Result<std::optional<std::string>> read_speech_key(platform::CredentialBackend& backend,
                                                   const char* account) {
  auto store = backend.open();
  if (!store) return fail(kStoreUnreachable + store.error());
  auto secret = (*store)->read(platform::kCredentialService, account);
  if (!secret) return fail(kStoreUnreachable + secret.error());
  return std::move(*secret);
}

Result<std::optional<std::string>> hand_out_speech_key(platform::CredentialBackend& backend,
                                                       const fs::path& origin_path,
                                                       std::string_view address,
                                                       const char* account) {
  // Returns before the store is opened, so a changed server address gives success with no key,
  // even when the store is unreachable.
  if (!key_origin_matches(origin_path, address)) return std::optional<std::string>();
  return read_speech_key(backend, account);
}

records::SpeechSettingsView speech_settings_get(Speech& speech) {
  records::SpeechSettingsView view;
  view.settings = speech_settings(speech);
  auto has_key = [&](const fs::path& origin, const std::string& url, const char* account) {
    // A failing store counts as no key here, so the settings can still be shown.
    auto key = hand_out_speech_key(*speech.credentials, origin, url, account);
    return key && key->has_value();
  };
  view.has_api_key = has_key(speech.key_origin_path, view.settings.server.url, kSpeechKeyAccount);
  view.has_tts_api_key = has_key(speech.tts_key_origin_path, view.settings.tts.url, kTtsKeyAccount);
  // exchange reads and clears in one step, so of two calls at once just one reports the recovery.
  view.recovered = speech.recovered.exchange(false);
  return view;
}

Result<void> speech_settings_set(Speech& speech, records::SpeechSettings settings) {
  std::lock_guard writing(speech.writer);
  // The caller's `wake_enabled` is replaced by the current one, since that switch is changed
  // through save_wake_enabled; `writer` keeps it from moving before the save is done.
  settings.wake_enabled = speech_settings(speech).wake_enabled;
  if (auto saved = save_speech_settings(speech.settings_path, settings); !saved) {
    return fail("Die Einstellungen konnten nicht gespeichert werden: " + saved.error());
  }
  *speech.settings.lock_ignoring_poison() = std::move(settings);
  return {};
}

namespace {

// The common steps of both key commands; `check` refuses an address that
// cannot take a key.
Result<void> set_speech_key(Speech& speech, const std::optional<std::string>& key,
                            const char* account, const fs::path& origin_path,
                            const std::string& address,
                            const std::function<Result<void>()>& check) {
  // Removal skips `check`, so a key can be deleted even when the address is empty or invalid. The
  // key goes before its origin file: should the file stay, it points to no key.
  if (!key || platform::trim_white_space(*key).empty()) {
    VELKA_TRY(store_speech_key(*speech.credentials, account, std::nullopt));
    if (auto removed = platform::remove_file(origin_path); !removed) {
      return fail("Serverbindung konnte nicht entfernt werden: " + removed.error());
    }
    return {};
  }
  // Runs before anything is changed, so a refused address leaves the old key and its origin alone.
  VELKA_TRY(check());
  // The old key goes first, so a failure below leaves no key rather than one
  // with a stale origin.
  VELKA_TRY(store_speech_key(*speech.credentials, account, std::nullopt));
  VELKA_TRY(save_key_origin(origin_path, address));
  return store_speech_key(*speech.credentials, account, key);
}

}  // namespace

Result<void> speech_api_key_set(Speech& speech, const std::optional<std::string>& key) {
  // One copy of the address serves both the check and the origin file, so a settings change in
  // between cannot split them.
  std::string url = speech_settings(speech).server.url;
  return set_speech_key(speech, key, kSpeechKeyAccount, speech.key_origin_path, url,
                        [&]() -> Result<void> {
                          if (normalized_address(url).empty()) {
                            return fail("Bitte zuerst eine Server-URL eintragen.");
                          }
                          return {};
                        });
}

Result<void> speech_tts_api_key_set(Speech& speech, const std::optional<std::string>& key) {
  std::string url = speech_settings(speech).tts.url;
  return set_speech_key(speech, key, kTtsKeyAccount, speech.tts_key_origin_path, url,
                        [&]() -> Result<void> {
                          // The built URL is dropped; what counts is whether the address can form
                          // an endpoint.
                          VELKA_TRY(tts_endpoint_url(url));
                          return {};
                        });
}

}  // namespace velka::voice
