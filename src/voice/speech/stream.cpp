/*
 * Reads streamed `data:` lines and runs streamed speech output on top of them. speech_tts_stream
 * takes a generation number, stream_tts checks the input and sends the request, and
 * read_stream_data cuts the body into lines whose JSON read_tts_chunks turns into messages for the
 * sink. The shared counter is how streams are cancelled: a stream that finds another number than
 * its own gives up at its next audio block.
 */
#include "voice/speech/stream.hpp"

#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"
#include "voice/speech/speech.hpp"

namespace velka::voice {

namespace {

constexpr const char* kInterrupted = "Der Audio-Stream wurde unterbrochen.";

// What one line asks of the reader.
enum class LineOutcome { kGoOn, kDone };

Result<LineOutcome> take_line(std::string_view line, const DataTaker& take) {
  if (!is_valid_utf8(line)) return fail(kInterrupted);
  if (!line.starts_with("data:")) return LineOutcome::kGoOn;
  std::string_view rest = platform::trim_white_space(line.substr(5));
  if (rest.empty()) return LineOutcome::kGoOn;
  if (rest == "[DONE]") return LineOutcome::kDone;
  auto value = json::parse(rest);
  if (!value) return fail("Ungültige Streaming-Antwort des Servers.");
  VELKA_TRY(take(*value));
  return LineOutcome::kGoOn;
}

// Whether the unfinished line `partial` is already longer than `max_line`
// (a last byte '\r' may still turn out to be part of the line end).
bool overlong(std::string_view partial, std::size_t max_line) {
  if (partial.ends_with('\r')) partial.remove_suffix(1);
  return partial.size() > max_line;
}

}  // namespace

Result<void> read_stream_data(platform::HttpResponse& response, std::size_t max_line,
                              const DataTaker& take) {
  // Holds the bytes after the last line feed. A line split over two reads, `data: [DO` and then
  // `NE]` with its line feed, is joined here and taken on the second.
  std::string pending;
  bool at_end = false;
  while (!at_end) {
    auto piece = response.read_some();
    if (!piece) return fail(kInterrupted);
    at_end = piece->empty();
    pending += *piece;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Needed besides overlong(), since one piece can bring a whole long line together with its
      // line feed.
      if (line.size() > max_line) return fail(kInterrupted);
      if (VELKA_TRY(take_line(line, take)) == LineOutcome::kDone) return {};
      start = end + 1;
    }
    pending.erase(0, start);
    // A server that never ends a line must not grow the buffer without bound.
    if (overlong(pending, max_line)) return fail(kInterrupted);
  }
  // A last line without a line feed still counts, so a body ending in a bare `data: [DONE]`
  // succeeds. Its length was checked by overlong() above.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (VELKA_TRY(take_line(line, take)) == LineOutcome::kDone) return {};
  }
  return fail("Der Server hat den Stream ohne Abschluss beendet.");
}

Result<void> read_tts_chunks(platform::HttpResponse& response,
                             const std::atomic<uint64_t>& output_generation, uint64_t generation,
                             const ChunkSink& send, uint64_t& chunks) {
  std::size_t total = 0;
  return read_stream_data(
      response, kMaxStreamLineBytes, [&](const json::Value& value) -> Result<void> {
        const json::Value* audio = value.find("audio_b64");
        if (audio == nullptr || audio->get_string() == nullptr) {
          return fail("Audioblock fehlt in der Streaming-Antwort.");
        }
        total += audio->get_string()->size();
        // The sum covers the whole stream and includes this block, so the block that crosses the
        // limit is not sent. 12u << 20 is 12582912 Base64 characters, about 9 MiB of audio.
        if (total > kMaxStreamBase64Chars) return fail("Die Audioantwort ist zu groß.");
        records::TtsChunk chunk;
        if (const json::Value* text = value.find("text"); text && text->get_string()) {
          chunk.text = *text->get_string();
        }
        chunk.audio_b64 = *audio->get_string();
        // Checked after the block has arrived: a stop does not break off a waiting read, it keeps
        // the next block from going out.
        if (output_generation.load() != generation) return fail("Wiedergabe gestoppt.");
        if (auto sent = send(chunk); !sent) {
          return fail("Audio-Übertragung fehlgeschlagen: " + sent.error());
        }
        ++chunks;
        return {};
      });
}

Result<void> stream_tts(const records::TtsSettings& tts, const std::optional<std::string>& key,
                        std::string_view text, const ChunkSink& send,
                        const std::atomic<uint64_t>& output_generation, uint64_t generation,
                        uint64_t& chunks, std::chrono::milliseconds wait) {
  std::string_view input = platform::trim_white_space(text);
  // The limit counts characters, not bytes: an `ä` counts once although it takes two bytes in
  // UTF-8.
  if (input.empty() || count_scalars(input) > kMaxTtsTextChars) {
    return fail("Der Vorlesetext ist leer oder zu lang (maximal 4096 Zeichen).");
  }
  std::string endpoint = VELKA_TRY(tts_endpoint_url(tts.url));
  if (!endpoint.ends_with("/v1/tts")) return fail("Streaming benötigt einen /v1/tts-Endpunkt.");
  if (tts.speed < 50 || tts.speed > 200) return fail("Ungültige Sprechgeschwindigkeit.");
  platform::HttpClient client = VELKA_TRY(speech_http_client(wait));
  json::Object body{{"input", std::string(input)},
                    {"speed", speed_factor(tts.speed)},
                    {"stream", true},
                    {"voice", std::string(platform::trim_white_space(tts.voice))}};
  auto response = client.send(speech_json_post(endpoint, std::move(body), key));
  if (!response) {
    if (response.error().kind == platform::HttpFailureKind::kTimeout) {
      return fail("Die Sprachausgabe hat zu lange gedauert.");
    }
    return fail("Sprachausgabe fehlgeschlagen: " + response.error().text);
  }
  VELKA_TRY(check_stream_status(**response, "die Sprachausgabe"));
  VELKA_TRY(read_tts_chunks(**response, output_generation, generation, send, chunks));
  // read_tts_chunks only adds to `chunks`, so the caller must pass 0 for this test to work. It
  // catches a stream that reaches `[DONE]` without audio.
  if (chunks == 0) return fail("Der Server hat keine Audiodaten geliefert.");
  return {};
}

Result<void> speech_tts_stream(Speech& speech, std::string_view text, const ChunkSink& send) {
  records::TtsSettings tts = speech_settings(speech).tts;
  const std::atomic<uint64_t>& counter = *speech.output_generation;
  // fetch_add returns the old value: from 4 the counter goes to 5 and this stream is number 5. It
  // moves before the key lookup, so an older stream is stopped even when this one then fails.
  const uint64_t generation = speech.output_generation->fetch_add(1) + 1;
  auto key = VELKA_TRY(hand_out_speech_key(*speech.credentials, speech.tts_key_origin_path, tts.url,
                                           kTtsKeyAccount));
  uint64_t chunks = 0;
  VELKA_TRY(stream_tts(tts, key, text, send, counter, generation, chunks,
                       speech.wait_override.value_or(kTtsStreamWait)));
  // A stop after the last block is no failure, but the page gets no `done` message.
  if (counter.load() != generation) return {};
  if (auto sent = send(records::TtsChunk{"", "", true}); !sent) {
    return fail("Audio-Übertragung fehlgeschlagen: " + sent.error());
  }
  return {};
}

void speech_tts_stop(Speech& speech) {
  // Does not wait: a running stream notices at its next block. With none running, the next stream
  // simply takes a higher number.
  speech.output_generation->fetch_add(1);
}

}  // namespace velka::voice
