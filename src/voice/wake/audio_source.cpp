/*
 * Chooses the microphone behind the wake word: the system's default input, or a scripted one when
 * an environment variable names a script. In the scripted case the JSON is turned step by step
 * into a source description, which is then handed to the platform layer to open. The variable is
 * looked up anew in each call, so opening and counting follow its current value. The script path
 * doubles as the key that links a source to its counts.
 */
#include "voice/wake/audio_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "json/parse.hpp"
#include "platform/files.hpp"

namespace velka::voice {

namespace audio = platform::audio;
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so both lead to the default device.
const char* script_path() {
  const char* path = std::getenv("VELKA_AUDIO_SOURCE");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// Gives null for a missing member and for one that is not a string. Callers that treat the member
// as optional therefore skip a wrong type silently.
const std::string* text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->get_string() : nullptr;
}

// Only `atMs` and a known `kind` are required. `text` and `ms` are accepted with every kind and
// keep their defaults when missing or of another type. {"atMs": 500, "kind": "pause", "ms": 200}
// gives a pause at 500 with `ms` 200.
Result<audio::ScriptedEvent> read_event(const json::Value& e) {
  const json::Value* at = e.find("atMs");
  const std::string* kind = e.is_object() ? text_of(e, "kind") : nullptr;
  if (at == nullptr || !at->get_u64() || kind == nullptr) return fail("atMs und kind erwartet");
  using Kind = audio::ScriptedEvent::Kind;
  audio::ScriptedEvent event;
  event.at_ms = *at->get_u64();
  if (*kind == "underrun") {
    event.kind = Kind::kUnderrun;
  } else if (*kind == "error") {
    event.kind = Kind::kError;
  } else if (*kind == "burst") {
    event.kind = Kind::kBurst;
  } else if (*kind == "pause") {
    event.kind = Kind::kPause;
  } else if (*kind == "disconnect") {
    event.kind = Kind::kDisconnect;
  } else {
    return fail("unbekannte Art " + *kind);
  }
  if (const std::string* text = text_of(e, "text")) event.text = *text;
  if (const json::Value* ms = e.find("ms"); ms != nullptr && ms->get_u64()) {
    event.ms = *ms->get_u64();
  }
  return event;
}

Result<audio::ScriptedSource> read_script(const fs::path& path) {
  auto text = VELKA_TRY(platform::read_file(path));
  json::Value v = VELKA_TRY(json::parse(text));
  if (!v.is_object()) return fail("kein JSON-Objekt");
  audio::ScriptedSource source;
  // Must stay the same text that audio_source_counts passes, or the counts would be looked up
  // under another key.
  source.key = path.string();
  // Any object makes a device, even an empty one; null, another type or no member leaves
  // `has_device` as it was.
  if (const json::Value* device = v.find("device"); device != nullptr && device->is_object()) {
    source.has_device = true;
    if (const std::string* id = text_of(*device, "id")) source.device_id = *id;
    if (const std::string* name = text_of(*device, "name")) source.device_name = *name;
  }
  if (const json::Value* files = v.find("files"); files != nullptr && files->is_array()) {
    for (const json::Value& file : files->as_array()) {
      if (!file.is_string()) return fail("files: Pfade erwartet");
      fs::path p = file.as_string();
      // With the script at /t/a.json, "x.wav" becomes /t/x.wav, whatever the working directory is.
      source.files.push_back(p.is_absolute() ? p : path.parent_path() / p);
    }
  }
  if (const std::string* type = text_of(v, "sampleType")) {
    source.sample_type = audio::sample_type_from_name(*type);
    if (!source.sample_type) return fail("unbekannter sampleType " + *type);
  }
  if (const json::Value* pace = v.find("pace"); pace != nullptr && !pace->is_null()) {
    auto p = pace->get_f64();
    // Written as a negation so that NaN is refused along with zero and negative numbers. A null
    // pace was skipped above, but a text is an error.
    if (!p || !(*p > 0)) return fail("pace muss größer als 0 sein");
    source.pace = *p;
  }
  if (const json::Value* f = v.find("fail"); f != nullptr && f->is_object()) {
    if (const std::string* step = text_of(*f, "step")) source.fail_step = *step;
    if (const std::string* t = text_of(*f, "text")) source.fail_text = *t;
  }
  if (const json::Value* events = v.find("events"); events != nullptr && events->is_array()) {
    for (const json::Value& e : events->as_array()) {
      auto event = read_event(e);
      // One unreadable event rejects the whole script instead of playing it with a step missing.
      if (!event) return fail("events: " + event.error());
      source.events.push_back(std::move(*event));
    }
    // The script may list events in any order. The stable sort keeps those with equal times as
    // written: times 300, 100 (a), 100 (b) become a, b, 300.
    std::stable_sort(source.events.begin(), source.events.end(),
                     [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  }
  return source;
}

}  // namespace

Result<std::unique_ptr<audio::InputDevice>> wake_input_device() {
  const char* path = script_path();
  if (path == nullptr) return audio::default_input_device();
  auto source = read_script(path);
  if (!source) return fail(std::string("Audioquelle ") + path + ": " + source.error());
  return audio::scripted_input_device(std::move(*source));
}

// Does not read the script, so it also answers when the file is gone or malformed.
audio::ScriptedSourceCounts audio_source_counts() {
  const char* path = script_path();
  return path != nullptr ? audio::scripted_source_counts(path) : audio::ScriptedSourceCounts{};
}

}  // namespace velka::voice
