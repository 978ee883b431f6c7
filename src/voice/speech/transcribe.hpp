#pragma once
// Speech recognition through the user's speech server: the plain request (one
// multipart upload to /v1/audio/transcriptions, one JSON answer) and the
// streamed request (an upload to /v1/audio/stream answered by `data:` lines
// whose text pieces go to a delta sink as they arrive). Nothing outlives a
// call and nothing is retried.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/http.hpp"
#include "records/speech_settings.hpp"

namespace velka::voice {

// The time limit on the wait for the answer's head and on each read of its
// body.
inline constexpr std::chrono::milliseconds kTranscribeWait{60000};
inline constexpr std::chrono::milliseconds kLiveTranscribeWait{30000};
inline constexpr std::size_t kMaxRecordingBytes = 16u << 20;
inline constexpr std::size_t kMaxTranscriptBytes = 65536;
// The longest line of a recognition stream that is kept.
inline constexpr std::size_t kMaxTranscriptLineBytes = 1u << 20;

// Takes one piece of the transcript as it arrives; a failure ends the stream
// with its text.
using DeltaSink = std::function<Result<void>(std::string_view delta)>;

struct SpeechServerAnswer {
  std::string text;  // as the server gave it
  // From just before sending to the arrival of the answer's head.
  uint64_t request_ms = 0;
};

// The plain request. Checks neither size nor format: the callers pass a
// recording with a file name and MIME type that fit.
Result<SpeechServerAnswer> check_speech_server(
    const records::ServerSettings& server, records::Language language,
    const std::optional<std::string>& key, std::string_view recording, const std::string& file_name,
    const std::string& mime_type, std::chrono::milliseconds wait = kTranscribeWait);

// Checks the recording and its MIME text, then the plain request; the
// transcript trimmed.
Result<std::string> transcribe_recording(const records::ServerSettings& server,
                                         records::Language language,
                                         const std::optional<std::string>& key,
                                         std::string_view recording, std::string_view mime,
                                         std::chrono::milliseconds wait = kTranscribeWait);

// The streamed request: every delta goes to `sink` on the caller's thread, in
// stream order, before this returns the whole transcript trimmed.
Result<std::string> transcribe_streaming(const records::ServerSettings& server,
                                         records::Language language,
                                         const std::optional<std::string>& key,
                                         std::string_view recording, std::string_view mime,
                                         const DeltaSink& sink,
                                         std::chrono::milliseconds wait = kLiveTranscribeWait);

// Reads a recognition stream up to its end marker, appending each text piece
// to `transcript` (at most kMaxTranscriptBytes) and handing it to `sink`.
Result<void> parse_transcript_delta(platform::HttpResponse& response, std::string& transcript,
                                    const DeltaSink& sink);

// The message of a plain request answered outside 200..299.
std::string server_error_text(int status, std::string_view body);
// The string member `text` of the answer.
std::optional<std::string> transcript_text(const json::Value& answer);

struct Speech;

// The commands `speech_transcribe` and `speech_transcribe_stream`: the
// settings as they are now, the key by the hand-out rule, then the request.
Result<std::string> speech_transcribe(Speech& speech, std::string_view recording,
                                      std::string_view mime);
Result<std::string> speech_transcribe_stream(Speech& speech, std::string_view recording,
                                             std::string_view mime, const DeltaSink& sink);

}  // namespace velka::voice
