#pragma once
// Speech output as a whole file, and the network pieces that speech output
// and speech recognition share: the blocking client and the status check of
// a streamed answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/http.hpp"
#include "records/speech_replies.hpp"
#include "records/speech_settings.hpp"

namespace velka::voice {

inline constexpr std::chrono::milliseconds kTtsFileWait{90000};
inline constexpr std::chrono::milliseconds kTtsStreamWait{180000};
inline constexpr std::size_t kMaxTtsTextChars = 4096;
inline constexpr const char* kPreviewText = "Hallo, ich bin Velka. So klingt meine Stimme.";

// The endpoint for the configured address: as written when it ends in
// `/v1/tts` or `/audio/speech`, else with `/audio/speech` after a `/v1`, else
// with `/v1/audio/speech`. Only http and https with a host.
Result<std::string> tts_endpoint_url(std::string_view url);

// A client with a set-up limit of 5 s and `wait` for the head and each read.
Result<platform::HttpClient> speech_http_client(std::chrono::milliseconds wait);

// Passes a 2xx answer; otherwise the message for the status, naming the
// service by `label` ("die Sprachausgabe").
Result<void> check_stream_status(const platform::HttpResponse& response, std::string_view label);

// The speed factor as it goes out: the percentage over 100 in single
// precision, widened (110 gives 1.100000023841858).
double speed_factor(uint16_t speed);
// Adds `Authorization: Bearer <key>` when the trimmed key is not empty.
void add_speech_key(platform::HttpRequest& request, const std::optional<std::string>& key);
// A POST of the JSON body, with the key as `add_speech_key` adds it.
platform::HttpRequest speech_json_post(std::string endpoint, json::Object body,
                                       const std::optional<std::string>& key);

// One whole audio file for the text.
Result<records::TtsAudio> synthesize_speech(const records::TtsSettings& tts,
                                            const std::optional<std::string>& key,
                                            std::string_view text,
                                            std::chrono::milliseconds wait = kTtsFileWait);

struct Speech;

// The commands `speech_tts_synthesize` and `speech_tts_preview`: the key by
// the hand-out rule, then one whole file.
Result<records::TtsAudio> speech_tts_synthesize(Speech& speech, std::string_view text);
Result<records::TtsAudio> speech_tts_preview(Speech& speech);

}  // namespace velka::voice
