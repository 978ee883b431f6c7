/*
 * Asks a speech server to speak a text and returns the whole WAV or MP3 file, with helpers for the
 * address, key, client and status of such requests. A command copies the current settings, obtains
 * the key for their address and passes both to the synthesis. That step completes the endpoint,
 * whose ending then decides the request body, the requested format and the signature the answer
 * must carry. Nothing is kept between calls, and failures found here return as German messages.
 */
#include "voice/speech/tts.hpp"

#include "common/utf8.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "voice/speech/speech.hpp"

namespace velka::voice {

namespace {

constexpr std::size_t kMaxAudioBytes = 8u << 20;

// Must be given the finished endpoint, not the configured address. No branch of tts_endpoint_url
// appends this ending, so it is there only when the address itself brought it.
bool is_tts_endpoint(std::string_view endpoint) {
  return endpoint.ends_with("/v1/tts");
}

}  // namespace

Result<std::string> tts_endpoint_url(std::string_view url) {
  std::string base = normalized_address(url);
  if (base.empty()) return fail("Bitte eine Server-URL für die Sprachausgabe eintragen.");
  std::string endpoint = base;
  if (base.ends_with("/v1/tts") || base.ends_with("/audio/speech")) {
    // Already an endpoint.
  } else if (base.ends_with("/v1")) {
    endpoint += "/audio/speech";
  } else {
    endpoint += "/v1/audio/speech";
  }
  // Parsing comes after the ending is added, so the checked text is exactly the one returned. The
  // host needs both tests because it can be absent or present but empty.
  auto parsed = platform::parse_url(endpoint);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty()) {
    return fail("Ungültige Server-URL für die Sprachausgabe.");
  }
  return endpoint;
}

Result<platform::HttpClient> speech_http_client(std::chrono::milliseconds wait) {
  auto client = platform::HttpClient::create({std::chrono::milliseconds(5000), wait});
  if (!client) return fail("HTTP-Client konnte nicht gestartet werden.");
  return std::move(*client);
}

// Looks at nothing but the status, so the body of a passed answer is still unread for the caller.
Result<void> check_stream_status(const platform::HttpResponse& response, std::string_view label) {
  int status = response.status();
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) {
    return fail("Der API-Schlüssel für " + std::string(label) + " wurde abgelehnt.");
  }
  if (status == 404) {
    return fail("Der Streaming-Endpunkt für " + std::string(label) + " wurde nicht gefunden.");
  }
  return fail(std::string(label) + ": Server-Fehler " + std::to_string(status) + ".");
}

double speed_factor(uint16_t speed) {
  return static_cast<double>(static_cast<float>(speed) / 100.0f);
}

platform::HttpRequest speech_json_post(std::string endpoint, json::Object body,
                                       const std::optional<std::string>& key) {
  platform::HttpRequest request{"POST",
                                std::move(endpoint),
                                {{"Content-Type", "application/json"}},
                                json::to_text(json::Value(std::move(body)))};
  add_speech_key(request, key);
  return request;
}

void add_speech_key(platform::HttpRequest& request, const std::optional<std::string>& key) {
  // A missing key and one of white space alone end up the same: the request goes out without the
  // header, which suits a server that asks for no key.
  std::string_view trimmed = key ? platform::trim_white_space(*key) : std::string_view();
  if (!trimmed.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed));
  }
}

Result<records::TtsAudio> synthesize_speech(const records::TtsSettings& tts,
                                            const std::optional<std::string>& key,
                                            std::string_view text, std::chrono::milliseconds wait) {
  // Every check of text and settings comes before the client is created, so a wrong entry is
  // answered without network traffic.
  std::string_view input = platform::trim_white_space(text);
  if (input.empty()) return fail("Bitte einen Text zum Vorlesen eingeben.");
  // The limit counts Unicode scalars, not bytes: 4096 times "ü" passes although it takes 8192
  // bytes in UTF-8.
  if (count_scalars(input) > kMaxTtsTextChars) {
    return fail("Der Vorlesetext ist zu lang (maximal 4096 Zeichen).");
  }
  std::string model(platform::trim_white_space(tts.model));
  std::string voice(platform::trim_white_space(tts.voice));
  std::string endpoint = VELKA_TRY(tts_endpoint_url(tts.url));
  bool wav = is_tts_endpoint(endpoint);
  // A `/v1/tts` endpoint needs no model, and even a configured one is left out of its body further
  // down. The voice is required for both kinds.
  if (voice.empty() || (model.empty() && !wav)) return fail("Bitte Modell und Stimme eintragen.");
  if (tts.speed < 50 || tts.speed > 200) {
    return fail("Die Sprechgeschwindigkeit muss zwischen 50 und 200 % liegen.");
  }
  platform::HttpClient client = VELKA_TRY(speech_http_client(wait));

  json::Object body{{"input", std::string(input)},
                    {"response_format", wav ? "wav" : "mp3"},
                    {"speed", speed_factor(tts.speed)},
                    {"voice", voice}};
  if (!wav) body.emplace("model", model);
  auto response = client.send(speech_json_post(endpoint, std::move(body), key));
  if (!response) {
    // Each case returns, so past the switch `response` holds an answer and may be dereferenced. A
    // new failure kind needs its own case here.
    switch (response.error().kind) {
      case platform::HttpFailureKind::kTimeout:
        return fail("Die Sprachausgabe hat zu lange gedauert.");
      case platform::HttpFailureKind::kConnect:
        return fail("Der Sprachausgabe-Server ist nicht erreichbar.");
      case platform::HttpFailureKind::kBadUrl:
      case platform::HttpFailureKind::kTls:
      case platform::HttpFailureKind::kOther:
        return fail("Sprachausgabe fehlgeschlagen: " + response.error().text);
    }
  }
  platform::HttpResponse& answer = **response;
  int status = answer.status();
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403) {
      return fail("Der API-Schlüssel für die Sprachausgabe wurde abgelehnt.");
    }
    if (status == 404) return fail("Der Sprachausgabe-Endpunkt wurde nicht gefunden.");
    return fail("Sprachausgabe-Server meldet Fehler " + std::to_string(status) + ".");
  }
  // A declared length above the limit is refused before the body is read. Since the length may be
  // missing, the size is tested again after reading.
  if (auto declared = answer.content_length(); declared && *declared > kMaxAudioBytes) {
    return fail("Die Audioantwort ist zu groß.");
  }
  auto bytes = answer.read_capped(kMaxAudioBytes);
  if (!bytes) return fail("Die Audioantwort konnte nicht gelesen werden.");
  if (bytes->empty() || bytes->size() > kMaxAudioBytes) {
    return fail("Die Audioantwort ist leer oder zu groß.");
  }
  const std::string& b = *bytes;
  records::TtsAudio audio;
  if (wav) {
    // A WAV file starts with "RIFF", four size bytes and "WAVE", hence at least 12 bytes; the size
    // field itself is not compared. The length test must stay first, because `compare` throws when
    // its start lies beyond the end.
    if (b.size() < 12 || !b.starts_with("RIFF") || b.compare(8, 4, "WAVE") != 0) {
      return fail("Der Server hat keine WAV-Datei zurückgegeben.");
    }
    audio.mime_type = "audio/wav";
  } else {
    bool id3 = b.starts_with("ID3");
    // An MP3 without a tag starts with a frame header whose first 11 bits are set: FF FB passes,
    // FF D8 does not. The casts are needed because `char` may be signed, and 0xFF would then
    // compare as -1.
    bool frame_sync =
        b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) >= 0xE0;
    if (!id3 && !frame_sync) return fail("Der Server hat keine MP3-Datei zurückgegeben.");
    audio.mime_type = "audio/mpeg";
  }
  audio.bytes.assign(b.begin(), b.end());
  return audio;
}

Result<records::TtsAudio> speech_tts_synthesize(Speech& speech, std::string_view text) {
  // One copy of the settings serves both the key decision and the request, so the key goes to the
  // very address it was handed out for.
  records::TtsSettings tts = speech_settings(speech).tts;
  auto key = VELKA_TRY(hand_out_speech_key(*speech.credentials, speech.tts_key_origin_path, tts.url,
                                           kTtsKeyAccount));
  return synthesize_speech(tts, key, text, speech.wait_override.value_or(kTtsFileWait));
}

Result<records::TtsAudio> speech_tts_preview(Speech& speech) {
  return speech_tts_synthesize(speech, kPreviewText);
}

}  // namespace velka::voice
