#pragma once
// The wake phrase "hey velka" is heard on this computer by the Vosk speech
// library, loaded at run time with its small German model. Two recognizers run
// on one model: a grammar recognizer that may only hear "hey velka" or "[unk]"
// and sees every frame, and a free recognizer that re-hears the last seconds
// of audio only when the grammar one was confident. Only when both agree is
// the wake word reported. One thread at a time uses a detector.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/dynamic_library.hpp"
#include "voice/wake/vosk_api.hpp"

namespace velka::voice {

// Audio kept for the cross-check: 8 s at 16 kHz.
inline constexpr std::size_t kWakeRecentSamples = 128000;
inline constexpr double kWakeDefaultThreshold = 0.7;

struct WakeEnginePaths {
  std::filesystem::path library;
  std::filesystem::path model;
};

// The library and model: `wake` of the resource folder, else `resources/wake`
// of the development folder, whichever first holds `bin/libvosk.so` (then
// `model` beside `bin`); with neither, the unpacked release files
// `vosk-linux-x86_64-0.3.45/libvosk.so` and `vosk-model-small-de-0.15` of the
// development tree. Whether those exist is left to loading.
WakeEnginePaths wake_engine_paths(
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

class WakeDetector {
 public:
  ~WakeDetector();
  WakeDetector(const WakeDetector&) = delete;
  WakeDetector& operator=(const WakeDetector&) = delete;

  // The lowest word confidence of the grammar result that the last call of
  // detect_wake_word reported as the wake word; cleared by every call.
  std::optional<double> last_detection;
  // The lowest word confidence a grammar result needs to be checked further.
  double threshold = kWakeDefaultThreshold;
  // VELKA_WAKE_DIAGNOSTICS was exactly "1" at load time: candidates and
  // cross-checks are described on standard error.
  bool diagnostics = false;

  // The audio since the last end of an utterance, at most kWakeRecentSamples.
  std::span<const int16_t> recent_samples() const;

 private:
  friend Result<std::unique_ptr<WakeDetector>> load_wake_detector(
      const std::filesystem::path& library, const std::filesystem::path& model);
  friend Result<bool> detect_wake_word(WakeDetector& detector, std::span<const int16_t> block);
  friend void reset_wake_detector(WakeDetector& detector);

  WakeDetector() = default;
  void keep_recent(std::span<const int16_t> block);
  bool cross_check(double score);

  platform::DynamicLibrary library_;
  vosk::ModelNew model_new_ = nullptr;
  vosk::ModelFree model_free_ = nullptr;
  vosk::RecognizerNewGrm recognizer_new_grm_ = nullptr;
  vosk::RecognizerNew recognizer_new_ = nullptr;
  vosk::RecognizerSetMaxAlternatives set_max_alternatives_ = nullptr;
  vosk::RecognizerSetWords set_words_ = nullptr;
  vosk::RecognizerAcceptWaveformS accept_waveform_s_ = nullptr;
  vosk::RecognizerResult result_ = nullptr;
  vosk::RecognizerFinalResult final_result_ = nullptr;
  vosk::RecognizerReset reset_ = nullptr;
  vosk::RecognizerFree recognizer_free_ = nullptr;
  vosk::Model* model_ = nullptr;
  vosk::Recognizer* grammar_ = nullptr;
  vosk::Recognizer* free_ = nullptr;
  // The recent samples are recent_[recent_begin_, recent_end_) of a buffer
  // twice their limit, moved to the front only when the end is reached.
  std::vector<int16_t> recent_;
  std::size_t recent_begin_ = 0;
  std::size_t recent_end_ = 0;
};

// Loads the library by its path and the model from its folder, with both
// recognizers ready. Every failure releases what was acquired and answers its
// German message. Releasing a detector frees the grammar recognizer, the free
// recognizer and the model, then unloads the library.
Result<std::unique_ptr<WakeDetector>> load_wake_detector(const std::filesystem::path& library,
                                                         const std::filesystem::path& model);

// Loads the engine as wake_engine_paths finds it and releases it at once.
Result<void> check_wake_engine(
    const platform::BridgeFolders& folders = platform::program_bridge_folders());

// Feeds one block of 16 kHz samples: true when the wake word was heard and
// confirmed (its score then in last_detection), false, or "Lokale
// Weckwort-Erkennung fehlgeschlagen." when the grammar recognizer rejects the
// audio; the detector stays usable.
Result<bool> detect_wake_word(WakeDetector& detector, std::span<const int16_t> block);

// Clears last_detection and the recent samples and resets the grammar
// recognizer, then the free one, so that no utterance runs across a gap.
void reset_wake_detector(WakeDetector& detector);

// A grammar result (JSON text) that holds the wake phrase as the words "hey"
// and "velka" with confidences in [0, 1]: its score, the smaller confidence.
std::optional<double> match_wake_phrase(std::string_view result);

// The text holds exactly the two words "hey" and "velka" once everything but
// letters, digits and white space is left out, in any case.
bool is_wake_phrase_text(std::string_view text);

}  // namespace velka::voice
