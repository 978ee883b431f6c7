#include "voice/wake/wake_calibration.hpp"

#include <algorithm>
#include <cmath>

#include "json/record.hpp"
#include "platform/files.hpp"
#include "records/speech_replies.hpp"

namespace velka::voice {

double calibrated_threshold(const std::filesystem::path& file, std::string_view device_id) {
  auto text = platform::read_file(file);
  if (!text) return kUncalibratedThreshold;
  auto profile = json::from_text<records::wake::Profile>(*text);
  if (!profile || profile->version != 1 || profile->device_id != device_id) {
    return kUncalibratedThreshold;
  }
  if (!(profile->threshold >= 0.5 && profile->threshold <= 0.7)) return kUncalibratedThreshold;
  return profile->threshold;
}

double bounded_wake_threshold(double calibrated) {
  if (!std::isfinite(calibrated)) return kUncalibratedThreshold;
  return std::clamp(calibrated, 0.5, 0.9);
}

}  // namespace velka::voice
