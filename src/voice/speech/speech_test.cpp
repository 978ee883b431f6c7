/*
 * Checks the configured speech server with a built-in recording and scores the answer. speech_test
 * sends the sample with the saved settings and key; score_speech_test splits the expected sentence
 * and the transcript into words and compares them. `ok` says that the server answered with a
 * transcript, `matches` that enough words were recognized, so an answer can be ok and still not
 * match.
 */
#include "voice/speech/speech_test.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "voice/speech/speech.hpp"
#include "voice/speech/transcribe.hpp"

// The recording, embedded by sample_recording.S.
extern "C" const char velka_speech_test_sample[];
extern "C" const char velka_speech_test_sample_end[];

namespace velka::voice {

namespace {

records::SpeechTestResult failed_test(std::string message) {
  records::SpeechTestResult result;
  result.message = std::move(message);
  return result;
}

}  // namespace

std::string_view speech_test_sample() {
  // The two symbols mark the first byte and the one after the last, so their distance is the size;
  // no terminating zero is needed.
  return {velka_speech_test_sample,
          static_cast<std::size_t>(velka_speech_test_sample_end - velka_speech_test_sample)};
}

std::vector<std::string> normalized_words(std::string_view text) {
  const std::string lower = platform::to_lowercase(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    const platform::Utf8Step step = platform::decode_utf8(lower, pos);
    pos += step.length;
    if (platform::is_alphabetic(step.scalar) || platform::is_numeric(step.scalar)) {
      platform::append_utf8(word, step.scalar);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

records::SpeechTestResult score_speech_test(std::string_view transcript, uint64_t request_ms) {
  std::string_view text = platform::trim_white_space(transcript);
  const std::vector<std::string> expected = normalized_words(kTestSentence);
  const std::vector<std::string> heard = normalized_words(text);
  const auto hits = std::ranges::count_if(expected, [&](const std::string& word) {
    return std::ranges::find(heard, word) != heard.end();
  });
  records::SpeechTestResult result;
  result.ok = true;
  result.text = std::string(text);
  // In whole numbers: the sentence has 7 words, so the bound is 49; 5 hits give 50 and pass, 4
  // give 40 and fail.
  result.matches = static_cast<std::size_t>(hits) * 10 >= expected.size() * 7;
  result.transcribe_ms = request_ms;
  return result;
}

records::SpeechTestResult speech_test(Speech& speech) {
  records::SpeechSettings settings = speech_settings(speech);
  auto key = hand_out_speech_key(*speech.credentials, speech.key_origin_path, settings.server.url,
                                 kSpeechKeyAccount);
  if (!key) return failed_test(key.error());
  // An empty transcript is scored here, not refused as in transcribe_recording.
  auto answer = check_speech_server(settings.server, settings.language, *key, speech_test_sample(),
                                    "sample.wav", "audio/wav",
                                    speech.wait_override.value_or(kTranscribeWait));
  if (!answer) return failed_test(answer.error());
  return score_speech_test(answer->text, answer->request_ms);
}

}  // namespace velka::voice
