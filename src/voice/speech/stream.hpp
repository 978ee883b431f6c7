#pragma once
// Streamed answers of the speech server: the reader of their `data:` lines,
// which speech output and speech recognition share, and streamed speech
// output, whose lines go to the page one channel message each, as they
// arrive, until `[DONE]`, a failure, or a newer stream (or a stop) moves the
// shared generation counter on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/http.hpp"
#include "records/speech_replies.hpp"
#include "records/speech_settings.hpp"
#include "voice/speech/tts.hpp"

namespace velka::voice {

// Takes the JSON payload of one `data:` line; a failure ends the reading.
using DataTaker = std::function<Result<void>(const json::Value&)>;

// Reads the body line by line (LF or CR LF) up to `data: [DONE]` and hands
// every other payload of a line that starts with exactly "data:" to `take`,
// trimmed and parsed; other lines and empty payloads are skipped. A failed
// read, a line that is not UTF-8 or longer than `max_line` bytes: "Der
// Audio-Stream wurde unterbrochen."; a payload that is not JSON: "Ungültige
// Streaming-Antwort des Servers."; the end of the body before `[DONE]`: "Der
// Server hat den Stream ohne Abschluss beendet.".
Result<void> read_stream_data(platform::HttpResponse& response, std::size_t max_line,
                              const DataTaker& take);

// Sends one message on the page's channel; the failure is the channel's text.
using ChunkSink = std::function<Result<void>(const records::TtsChunk&)>;

// The longest line the reader keeps; a longer one ends the stream.
inline constexpr std::size_t kMaxStreamLineBytes = 16u << 20;
inline constexpr std::size_t kMaxStreamBase64Chars = 12u << 20;

Result<void> read_tts_chunks(platform::HttpResponse& response,
                             const std::atomic<uint64_t>& output_generation, uint64_t generation,
                             const ChunkSink& send, uint64_t& chunks);

Result<void> stream_tts(const records::TtsSettings& tts, const std::optional<std::string>& key,
                        std::string_view text, const ChunkSink& send,
                        const std::atomic<uint64_t>& output_generation, uint64_t generation,
                        uint64_t& chunks, std::chrono::milliseconds wait = kTtsStreamWait);

struct Speech;

// The command `speech_tts_stream`: takes a new generation (which stops every
// earlier stream at its next block), streams, and closes with a `done`
// message unless a newer stream or a stop came in the meantime.
Result<void> speech_tts_stream(Speech& speech, std::string_view text, const ChunkSink& send);
// The command `speech_tts_stop`.
void speech_tts_stop(Speech& speech);

}  // namespace velka::voice
