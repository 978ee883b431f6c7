/*
 * Runs the wake-word test as a small state machine, from "noise" through "speech" to "ready", and
 * turns its scores into a stored threshold. Each frame updates the level and the phase's counters,
 * and the sample count, not the clock, moves the quiet phase on. Three valid scores end the test,
 * and the noise hits, gaps and peak gathered by then decide whether it may be saved. Loading
 * checks the stored record again, so a bad file falls back to the default threshold.
 */
#include "voice/wake/wake_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "json/record.hpp"
#include "platform/files.hpp"

namespace velka::voice {

namespace {

constexpr uint64_t kQuietPhaseSamples = 80000;  // 5 s
constexpr uint64_t kHintAfterSamples = 192000;  // 12 s
constexpr uint32_t kClippingPeak = 32700;

}  // namespace

CalibrationRun new_calibration_run(std::string device_id, std::string device_name,
                                   bool restore_enabled, WakeClock::time_point now) {
  CalibrationRun run;
  run.device_id = std::move(device_id);
  run.progress.active = true;
  run.progress.phase = "noise";
  run.progress.device = std::move(device_name);
  run.progress.message = "Bitte fünf Sekunden ruhig bleiben. Velka prüft die Hintergrundgeräusche.";
  run.progress.remaining = 5;
  run.started = now;
  run.last_published = now;
  run.restore_enabled = restore_enabled;
  return run;
}

bool feed_calibration(CalibrationRun& run, std::span<const int16_t> samples,
                      std::optional<double> detection) {
  records::CalibrationStatus& p = run.progress;
  // A finished run ignores further frames, so later sounds can't change its scores or verdict.
  if (p.phase == "ready") return false;
  double squares = 0;
  uint32_t frame_peak = 0;
  for (int16_t s : samples) {
    squares += static_cast<double>(s) * s;
    // Widened first because -32768 has no positive 16-bit counterpart; here it gives 32768, which
    // counts as clipping.
    frame_peak = std::max<uint32_t>(frame_peak, static_cast<uint32_t>(std::abs(int32_t{s})));
  }
  const double rms = samples.empty() ? 0.0 : std::sqrt(squares / samples.size());
  // An RMS of 4000 or more fills the level display; 1000 shows as 0.25.
  p.level = std::clamp(rms / 4000.0, 0.0, 1.0);
  run.phase_samples += samples.size();
  run.peak = std::max(run.peak, frame_peak);

  if (p.phase == "noise") {
    run.noise_rms_max = std::max(run.noise_rms_max, rms);
    if (detection) run.noise_hits++;
    // Whole seconds only: after 24000 samples (1.5 s) this is 1, so 4 remain.
    const uint64_t seconds = run.phase_samples / 16000;
    p.remaining = seconds >= 5 ? 0 : 5 - seconds;
    if (run.phase_samples < kQuietPhaseSamples) return false;
    // The speech phase starts with its own sample count and peak, so a loud bang in the quiet
    // phase doesn't count as clipping. The noise hits and gaps stay, since they still decide the
    // verdict.
    run.phase_samples = 0;
    run.peak = 0;
    p.phase = "speech";
    p.message = "Sage drei Mal nur Hey Velka, mit jeweils fünf Sekunden Pause.";
    return true;
  }

  run.speech_rms_max = std::max(run.speech_rms_max, rms);
  if (detection && std::isfinite(*detection) && *detection >= 0.5 && *detection <= 1.0) {
    run.scores.push_back(*detection);
    p.hits = run.scores.size();
    p.message = std::to_string(p.hits) +
                " von 3 erkannt. Bitte fünf Sekunden warten und erneut Hey Velka sagen.";
  }
  if (run.scores.size() < 3) {
    // The hint appears only while no call has been confirmed; after the first hit the counting
    // message stays.
    if (run.scores.empty() && run.phase_samples >= kHintAfterSamples) {
      if (run.speech_rms_max < 250) {
        p.message = "Es kommt kaum Sprache an. Prüfe Stummschaltung und Mikrofonabstand.";
      } else if (run.noise_rms_max > 1000) {
        p.message =
            "Viele Hintergrundgeräusche. Bitte näher ans Mikrofon gehen und Hey Velka einzeln "
            "sprechen.";
      } else {
        p.message =
            "Ton kommt an, aber das Weckwort wurde noch nicht bestätigt. Sage nur Hey Velka und "
            "mache danach eine Pause.";
      }
    }
    return false;
  }
  p.phase = "ready";
  // True exactly when the chain below reaches its last branch. With several problems at once, the
  // message names the first in the chain's order: noise, clipping, gaps.
  p.can_save = run.noise_hits == 0 && p.gaps == 0 && run.peak < kClippingPeak;
  if (run.noise_hits != 0) {
    p.message =
        "Bereits bei den Hintergrundgeräuschen wurde das Weckwort erkannt. Bitte an einem "
        "ruhigeren Ort wiederholen.";
  } else if (run.peak >= kClippingPeak) {
    p.message =
        "Die Aufnahme übersteuert. Bitte den Mikrofonpegel senken oder etwas Abstand halten und "
        "wiederholen.";
  } else if (p.gaps != 0) {
    p.message =
        "Der Ton hatte Aussetzer. Bitte andere Mikrofonprogramme schließen und den Test "
        "wiederholen.";
  } else {
    p.message =
        "Drei von drei erkannt. Die geprüfte Einstellung kann für dieses Mikrofon gespeichert "
        "werden.";
  }
  return false;
}

void count_calibration_dropout(CalibrationRun& run) {
  run.progress.gaps++;
  run.progress.can_save = false;
  // Before "ready" the instructions stay on display; feed_calibration reports the gap at the end
  // through the count.
  if (run.progress.phase == "ready") {
    run.progress.message = "Audioaussetzer erkannt. Bitte den Test wiederholen.";
  }
}

double calibration_threshold(const std::vector<double>& scores) {
  double lowest = 1.0;
  for (double s : scores) lowest = std::min(lowest, s);
  // Scores of 0.92, 0.78 and 0.85 give 0.68. A lowest score of 0.95 would give 0.85 and is cut to
  // 0.7; 0.55 would give 0.45 and is raised to 0.5.
  return std::clamp(lowest - 0.1, 0.5, 0.7);
}

Result<void> save_calibration(const std::filesystem::path& file, const std::string& device_id,
                              double threshold) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (device_id.empty() || !(threshold >= 0.5 && threshold <= 0.7)) {
    return fail("Ungültige Mikrofoneinstellung.");
  }
  records::wake::Profile profile{1, device_id, threshold};
  const std::string text = json::to_text(profile);
  if (auto written = platform::write_file(file, text); !written) {
    return fail("Mikrofoneinstellung konnte nicht gespeichert werden: " + written.error());
  }
  return {};
}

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
  // std::clamp would pass NaN through, and no score compares as at least NaN, so the wake word
  // would never be accepted.
  if (!std::isfinite(calibrated)) return kUncalibratedThreshold;
  return std::clamp(calibrated, 0.5, 0.9);
}

}  // namespace velka::voice
