#pragma once
// The speech server test: the recording of a fixed German sentence that the
// program carries goes through the plain recognition request, and the answer
// is judged by how many of the sentence's words come back. A failing test is
// an ordinary reply with `ok` false.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/speech_replies.hpp"

namespace velka::voice {

inline constexpr const char* kTestSentence = "Hallo Velka, wie wird das Wetter morgen?";

// The recording of the sentence: a WAV file, 16 kHz mono 16-bit, 3.72 s.
std::string_view speech_test_sample();

// The text lower-cased (full mappings), cut into runs of letters and digits.
std::vector<std::string> normalized_words(std::string_view text);

// The reply for a transcript: it matches when at least 70 % of the sentence's
// words occur in it, in any order.
records::SpeechTestResult score_speech_test(std::string_view transcript, uint64_t request_ms);

struct Speech;

// The command `speech_test`, with the settings as last saved.
records::SpeechTestResult speech_test(Speech& speech);

}  // namespace velka::voice
