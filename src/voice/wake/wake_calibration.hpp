#pragma once
// The wake-word test and its result. A test run listens five seconds to the
// room, then waits for three calls of the wake phrase that the detector
// confirms, and watches level, background detections, clipping and audio
// dropouts meanwhile. Its threshold is saved for one microphone in
// wake-calibration.json, beside speech.json, and every arming on that
// microphone reads it back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "records/speech_replies.hpp"

namespace velka::voice {

inline constexpr const char* kCalibrationFileName = "wake-calibration.json";
// The threshold of a microphone without a usable saved value.
inline constexpr double kUncalibratedThreshold = 0.7;
// The detector's threshold while a test runs.
inline constexpr double kCalibrationThreshold = 0.5;

using WakeClock = std::chrono::steady_clock;

struct CalibrationRun {
  std::string device_id;  // the key of the saved value
  records::CalibrationStatus progress;
  std::vector<double> scores;  // of the confirmed calls
  WakeClock::time_point started;
  WakeClock::time_point last_published;  // of the routine publication
  uint64_t phase_samples = 0;            // fed since the current phase began
  uint64_t noise_hits = 0;               // detections in the quiet phase
  double speech_rms_max = 0;
  double noise_rms_max = 0;
  uint32_t peak = 0;  // largest absolute sample of the current phase
  bool restore_enabled = false;
};

CalibrationRun new_calibration_run(std::string device_id, std::string device_name,
                                   bool restore_enabled, WakeClock::time_point now);

// Feeds one frame of 16 kHz samples with the score of a detection on it;
// true exactly when the quiet phase has just ended.
bool feed_calibration(CalibrationRun& run, std::span<const int16_t> samples,
                      std::optional<double> detection);

// Frames were lost: the run can no longer be saved.
void count_calibration_dropout(CalibrationRun& run);

// The threshold a run saves: its lowest score less 0.1, within 0.5 to 0.7.
double calibration_threshold(const std::vector<double>& scores);

// Writes {version 1, device id, threshold} compactly over the file (no
// temporary file, no backup, the folder not made). An empty id or a
// threshold outside 0.5 to 0.7: "Ungültige Mikrofoneinstellung.".
Result<void> save_calibration(const std::filesystem::path& file, const std::string& device_id,
                              double threshold);

// The saved threshold when the file holds version 1 of the record with all
// three keys, exactly this device id and a threshold from 0.5 to 0.7;
// otherwise (no file, unreadable, not JSON, another version or microphone, a
// value outside that range) 0.7. The file is only read.
double calibrated_threshold(const std::filesystem::path& file, std::string_view device_id);

// The detector's threshold after arming: a saved value that is not a finite
// number gives 0.7, any other is kept within 0.5 to 0.9.
double bounded_wake_threshold(double calibrated);

}  // namespace velka::voice
