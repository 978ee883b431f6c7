#pragma once
// Where the wake word's microphone comes from: PortAudio's default input
// device, or, when VELKA_AUDIO_SOURCE names a JSON script (a test facility),
// the scripted source that script describes:
//   {"device": {"id": …, "name": …} or null, "files": [WAV paths],
//    "sampleType": "U16", "pace": 1, "fail": {"step": …, "text": …},
//    "events": [{"atMs": …, "kind": …, "text": …, "ms": …}]}
// Relative file paths count from the script's folder. The script is read at
// every opening.

#include <memory>

#include "common/result.hpp"
#include "platform/audio.hpp"
#include "platform/audio_scripted.hpp"

namespace velka::voice {

Result<std::unique_ptr<platform::audio::InputDevice>> wake_input_device();

// The openings of the scripted source named now; zero without one.
platform::audio::ScriptedSourceCounts audio_source_counts();

}  // namespace velka::voice
