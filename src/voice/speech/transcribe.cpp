/*
 * Sends a recording to the speech server and returns the recognized text, either from one answer
 * or piece by piece. Both commands copy the saved settings, fetch the key for that address, check
 * the recording's size and format and build the same form with recognition_form. The plain way
 * goes through check_speech_server, which the server test uses too, and reads one JSON body; the
 * live way hands the response to read_stream_data and collects the pieces while passing each to
 * the sink.
 */
#include "voice/speech/transcribe.hpp"

#include <limits>

#include "json/parse.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "records/text_helpers.hpp"
#include "voice/speech/speech.hpp"
#include "voice/speech/stream.hpp"
#include "voice/speech/tts.hpp"

namespace velka::voice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoText = "Die Aufnahme enthielt keinen erkannten Text.";
constexpr const char* kUnexpected = "Unerwartete Antwort vom Server.";
// Used for a timeout before the response as well as for one while its body is read.
constexpr const char* kNoTimelyAnswer = "Der Server hat nicht rechtzeitig geantwortet.";
constexpr const char* kPlainBadUrl = "Die Server-URL muss mit http:// oder https:// beginnen.";

// Borrowed pointers: string literals from recording_format, or the c_str() of
// check_speech_server's own string arguments. Both outlive the request.
struct RecordingFormat {
  const char* type;
  const char* file_name;
};

// The MIME text without its parameters, compared exactly.
Result<RecordingFormat> recording_format(std::string_view mime) {
  // `audio/webm;codecs=opus` is cut to `audio/webm`. Without a ';' find gives npos, and substr
  // then keeps the whole text.
  mime = platform::trim_white_space(mime.substr(0, mime.find(';')));
  if (mime == "audio/wav" || mime == "audio/wave" || mime == "audio/x-wav") {
    return RecordingFormat{"audio/wav", "recording.wav"};
  }
  if (mime == "audio/webm") return RecordingFormat{"audio/webm", "recording.webm"};
  if (mime == "audio/ogg") return RecordingFormat{"audio/ogg", "recording.ogg"};
  if (mime == "audio/mp4") return RecordingFormat{"audio/mp4", "recording.m4a"};
  return fail("Dieses Aufnahmeformat wird nicht unterstützt.");
}

// `path` after the address, with "/v1" before it unless the address ends in
// "/v1" already.
std::string recognition_endpoint(std::string_view url, std::string_view path) {
  // normalized_address drops trailing slashes first, so `host/v1/` and `host` both lead to
  // `host/v1/audio/stream` for the path "/audio/stream".
  std::string base = normalized_address(url);
  if (!base.ends_with("/v1")) base += "/v1";
  base += path;
  return base;
}

bool http_or_https(const std::optional<platform::Url>& url) {
  return url && (url->scheme == "http" || url->scheme == "https");
}

// The form both requests send: the recording, the model, the request's own
// field, and the language unless the server is to find it out.
platform::HttpRequest recognition_form(std::string endpoint, std::string_view recording,
                                       const RecordingFormat& format, const std::string& model,
                                       platform::HttpFormPart own_field, records::Language language,
                                       const std::optional<std::string>& key) {
  platform::HttpRequest request;
  request.url = std::move(endpoint);
  request.form = {{"file", recording, format.file_name, format.type},
                  {"model", model, "", ""},
                  std::move(own_field)};
  if (language != records::Language::kAuto) {
    request.form.push_back({"language", records::language_text(language), "", ""});
  }
  add_speech_key(request, key);
  return request;
}

// Finds the text in `{"choices":[{"delta":{"content":"Hal"}}]}`. Only the first choice is looked
// at, and a missing step on the way gives null, so the caller must test the pointer and then the
// type.
const json::Value* delta_content(const json::Value& event) {
  const json::Value* choices = event.find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const json::Value* delta = choices->as_array().front().find("delta");
  return delta != nullptr ? delta->find("content") : nullptr;
}

}  // namespace

std::string server_error_text(int status, std::string_view body) {
  if (status == 401 || status == 403) return "Der Server hat den API-Schlüssel abgelehnt.";
  if (status == 404) return "Pfad nicht gefunden. Ist das ein OpenAI-kompatibler Server?";
  // Cut before trimming, so leading white space counts toward the 200 characters.
  std::string start = records::take_chars(body, 200);
  return "Server-Fehler " + std::to_string(status) + ": " +
         std::string(platform::trim_white_space(start));
}

std::optional<std::string> transcript_text(const json::Value& answer) {
  const json::Value* text = answer.find("text");
  // An empty string is a valid transcript here; nullopt means that there is no `text` string at
  // all.
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->as_string();
}

Result<SpeechServerAnswer> check_speech_server(
    const records::ServerSettings& server, records::Language language,
    const std::optional<std::string>& key, std::string_view recording, const std::string& file_name,
    const std::string& mime_type, std::chrono::milliseconds wait) {
  std::string_view url = platform::trim_white_space(server.url);
  if (url.empty()) return fail("Bitte zuerst eine Server-URL eintragen.");
  auto client = platform::HttpClient::create({std::chrono::milliseconds(5000), wait});
  if (!client) return fail("HTTP-Client konnte nicht starten: libcurl ließ sich nicht einrichten");
  std::string model(platform::trim_white_space(server.model));
  // A blank model setting falls back to this name; transcribe_streaming has no such fallback and
  // sends the field empty.
  if (model.empty()) model = "whisper-1";
  std::string endpoint = recognition_endpoint(url, "/audio/transcriptions");
  // Checked on the finished endpoint, before it is moved into the request.
  if (!http_or_https(platform::parse_url(endpoint))) return fail(kPlainBadUrl);
  platform::HttpRequest request =
      recognition_form(std::move(endpoint), recording, {mime_type.c_str(), file_name.c_str()},
                       model, {"response_format", "json", "", ""}, language, key);

  // A steady clock is not moved by changes of the system time. The span ends when send returns, so
  // reading the body below is not counted.
  const Clock::time_point started = Clock::now();
  auto response = client->send(request);
  if (!response) {
    switch (response.error().kind) {
      case platform::HttpFailureKind::kTimeout:
        return fail(kNoTimelyAnswer);
      case platform::HttpFailureKind::kConnect:
        return fail("Server nicht erreichbar.");
      case platform::HttpFailureKind::kBadUrl:
        return fail(kPlainBadUrl);
      case platform::HttpFailureKind::kTls:
      case platform::HttpFailureKind::kOther:
        // These kinds have no message of their own and fall to the general one with the error's
        // text.
        break;
    }
    return fail("Anfrage fehlgeschlagen: " + response.error().text);
  }
  const auto request_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  platform::HttpResponse& answer = **response;
  const int status = answer.status();
  const bool success = status >= 200 && status <= 299;
  auto body = answer.read_capped(std::numeric_limits<std::size_t>::max());
  if (!body) {
    // The status is already known here: with a 401 and a lost body the user still hears that the
    // key was refused, while a lost body after a success status is an unexpected answer.
    if (body.error().kind == platform::HttpFailureKind::kTimeout) return fail(kNoTimelyAnswer);
    if (success) return fail(kUnexpected);
    return fail(server_error_text(status, ""));
  }
  // The body need not be valid UTF-8, so it is repaired before it goes into a message or the
  // parser.
  std::string text = platform::utf8_lossy(*body);
  if (!success) return fail(server_error_text(status, text));
  auto parsed = json::parse(text);
  // Broken JSON and JSON without a `text` string end in the same message.
  std::optional<std::string> transcript = parsed ? transcript_text(*parsed) : std::nullopt;
  if (!transcript) return fail(kUnexpected);
  return SpeechServerAnswer{std::move(*transcript), static_cast<uint64_t>(request_ms)};
}

Result<std::string> transcribe_recording(const records::ServerSettings& server,
                                         records::Language language,
                                         const std::optional<std::string>& key,
                                         std::string_view recording, std::string_view mime,
                                         std::chrono::milliseconds wait) {
  // The cheap checks come first, so an empty, oversized or unsupported recording is refused
  // without a request.
  if (recording.empty()) return fail("Die Aufnahme ist leer.");
  if (recording.size() > kMaxRecordingBytes) {
    return fail("Die Aufnahme ist zu groß (maximal 16 MB).");
  }
  RecordingFormat format = VELKA_TRY(recording_format(mime));
  SpeechServerAnswer answer = VELKA_TRY(
      check_speech_server(server, language, key, recording, format.file_name, format.type, wait));
  std::string_view text = platform::trim_white_space(answer.text);
  // A transcript of only white space is a failure here, whereas the server test scores it.
  if (text.empty()) return fail(kNoText);
  return std::string(text);
}

Result<void> parse_transcript_delta(platform::HttpResponse& response, std::string& transcript,
                                    const DeltaSink& sink) {
  return read_stream_data(response, kMaxTranscriptLineBytes,
                          [&](const json::Value& event) -> Result<void> {
                            const json::Value* content = delta_content(event);
                            // Events without text are passed over and do not end the stream.
                            if (content == nullptr || !content->is_string()) return {};
                            const std::string& piece = content->as_string();
                            // Tested before appending, so `transcript` does not grow past the
                            // limit. The sizes are bytes, not characters.
                            if (transcript.size() + piece.size() > kMaxTranscriptBytes) {
                              return fail("Das Transkript ist zu lang.");
                            }
                            // Appended before the sink is called: when the sink fails, the piece
                            // is already in `transcript`.
                            transcript += piece;
                            return sink(piece);
                          });
}

Result<std::string> transcribe_streaming(const records::ServerSettings& server,
                                         records::Language language,
                                         const std::optional<std::string>& key,
                                         std::string_view recording, std::string_view mime,
                                         const DeltaSink& sink, std::chrono::milliseconds wait) {
  if (recording.empty() || recording.size() > kMaxRecordingBytes) {
    return fail("Die Aufnahme ist leer oder zu groß.");
  }
  RecordingFormat format = VELKA_TRY(recording_format(mime));
  std::string_view url = platform::trim_white_space(server.url);
  if (url.empty()) return fail("Bitte eine Server-URL für die Spracherkennung eintragen.");
  std::string endpoint = recognition_endpoint(url, "/audio/stream");
  auto parsed = platform::parse_url(endpoint);
  // Stricter than the plain request, which tests just the scheme: a host must be present too.
  if (!http_or_https(parsed) || !parsed->host || parsed->host->empty()) {
    return fail("Ungültige Server-URL für die Spracherkennung.");
  }
  std::string model(platform::trim_white_space(server.model));
  platform::HttpRequest request = recognition_form(std::move(endpoint), recording, format, model,
                                                   {"stream", "true", "", ""}, language, key);
  platform::HttpClient client = VELKA_TRY(speech_http_client(wait));
  auto response = client.send(request);
  if (!response) {
    if (response.error().kind == platform::HttpFailureKind::kTimeout) {
      return fail("Die Live-Erkennung hat zu lange gedauert.");
    }
    return fail("Live-Erkennung fehlgeschlagen: " + response.error().text);
  }
  VELKA_TRY(check_stream_status(**response, "die Spracherkennung"));
  std::string transcript;
  VELKA_TRY(parse_transcript_delta(**response, transcript, sink));
  std::string_view text = platform::trim_white_space(transcript);
  // The sink got the pieces untrimmed, so joined together they can differ from the result by outer
  // white space; a transcript of white space alone fails although its pieces were delivered.
  if (text.empty()) return fail(kNoText);
  return std::string(text);
}

Result<std::string> speech_transcribe(Speech& speech, std::string_view recording,
                                      std::string_view mime) {
  records::SpeechSettings settings = speech_settings(speech);
  // A store failure ends the command here; an address without a matching origin gives an empty
  // key, and the request goes on with that.
  auto key = VELKA_TRY(hand_out_speech_key(*speech.credentials, speech.key_origin_path,
                                           settings.server.url, kSpeechKeyAccount));
  return transcribe_recording(settings.server, settings.language, key, recording, mime,
                              speech.wait_override.value_or(kTranscribeWait));
}

Result<std::string> speech_transcribe_stream(Speech& speech, std::string_view recording,
                                             std::string_view mime, const DeltaSink& sink) {
  // A copy, so the settings lock is not held during the request and a change of settings meanwhile
  // does not affect it.
  records::SpeechSettings settings = speech_settings(speech);
  auto key = VELKA_TRY(hand_out_speech_key(*speech.credentials, speech.key_origin_path,
                                           settings.server.url, kSpeechKeyAccount));
  return transcribe_streaming(settings.server, settings.language, key, recording, mime, sink,
                              speech.wait_override.value_or(kLiveTranscribeWait));
}

}  // namespace velka::voice
