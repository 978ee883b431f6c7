#pragma once
// The calibrated detection threshold: the wake-word test saves one threshold
// for one microphone in wake-calibration.json, beside speech.json, and every
// arming on that microphone reads it back.

#include <filesystem>
#include <string_view>

namespace velka::voice {

inline constexpr const char* kCalibrationFileName = "wake-calibration.json";
// The threshold of a microphone without a usable saved value.
inline constexpr double kUncalibratedThreshold = 0.7;

// The saved threshold when the file holds version 1 of the record with all
// three keys, exactly this device id and a threshold from 0.5 to 0.7;
// otherwise (no file, unreadable, not JSON, another version or microphone, a
// value outside that range) 0.7. The file is only read.
double calibrated_threshold(const std::filesystem::path& file, std::string_view device_id);

// The detector's threshold after arming: a saved value that is not a finite
// number gives 0.7, any other is kept within 0.5 to 0.9.
double bounded_wake_threshold(double calibrated);

}  // namespace velka::voice
