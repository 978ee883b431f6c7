/*
 * Spots the wake phrase in two stages with the speech library loaded at run time. Each audio block
 * goes into a window of recent samples and into a recognizer limited to the phrase. When that
 * recognizer ends an utterance with a good enough score, a second recognizer without a grammar
 * hears the window again and must agree. The window and the grammar recognizer are then cleared,
 * so each utterance is judged alone. Loading resolves all library functions before making the
 * model, and the model before the recognizers, and the destructor relies on that order.
 */
#include "voice/wake/wake_detector.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/diag.hpp"
#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "records/character_checks.hpp"

namespace velka::voice {

namespace fs = std::filesystem;

namespace {

// "[unk]" takes in speech that isn't the phrase; without it the recognizer could only answer with
// words of the phrase.
constexpr const char kGrammar[] = R"(["hey velka", "[unk]"])";
constexpr float kSampleRate = 16000.0f;
// More than are examined for a match; the others still appear in the diagnostic lines.
constexpr int kAlternatives = 5;
// Alternatives of the free recognizer that may confirm the phrase.
constexpr std::size_t kAlternativesExamined = 3;
// The distance an alternative may lie behind the first one, in the recognizer's own confidence
// units, which aren't limited to 0 to 1.
constexpr double kLargestConfidenceGap = 2.0;
// Spellings accepted from the free recognizer's alternatives only. The grammar result and the
// fallback without alternatives need exactly "hey".
constexpr std::array<std::string_view, 4> kGreetings = {"hey", "hei", "hi", "he"};

// The text split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // npos means that no word is open. The words are views into `text`, so the caller must keep that
  // text alive while using them.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Step step = decode_utf8(text, pos);
    // Bytes that aren't valid UTF-8 count as part of a word, never as a separator.
    bool space = step.valid && platform::is_white_space(step.scalar);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool is_greeting(std::string_view word) {
  return std::find(kGreetings.begin(), kGreetings.end(), word) != kGreetings.end();
}

// A member that is a number, read as a 64-bit float.
std::optional<double> number_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return member->as_number().as_f64();
}

std::optional<double> finite_number_of(const json::Value& value, std::string_view key) {
  std::optional<double> number = number_of(value, key);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

bool member_equals(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() && member->as_string() == text;
}

const json::Array* array_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_array() ? &member->as_array() : nullptr;
}

bool in_range(std::optional<double> number, double low, double high) {
  // A missing number fails, and so does NaN, because both comparisons are false for it.
  return number && *number >= low && *number <= high;
}

// Scores the grammar recognizer's result, or gives nothing unless both the text and the word list
// are exactly the phrase. The score is the weaker word's confidence: 0.95 for "hey" and 0.72 for
// "velka" give 0.72, so one clear word can't make up for a doubtful one.
std::optional<double> match_wake_value(const json::Value& result) {
  const json::Value* text = result.find("text");
  if (text == nullptr || !text->is_string() || !is_wake_phrase_text(text->as_string())) {
    return std::nullopt;
  }
  const json::Array* words = array_of(result, "result");
  // Exactly two entries, which also makes the indexing below valid.
  if (words == nullptr || words->size() != 2) return std::nullopt;
  if (!member_equals((*words)[0], "word", "hey") || !member_equals((*words)[1], "word", "velka")) {
    return std::nullopt;
  }
  std::optional<double> first = number_of((*words)[0], "conf");
  std::optional<double> second = number_of((*words)[1], "conf");
  if (!in_range(first, 0.0, 1.0) || !in_range(second, 0.0, 1.0)) return std::nullopt;
  return std::min({*first, *second, 1.0});
}

// One alternative of the free recognizer: the phrase with a greeting, word
// times that make sense, and a confidence close to the best one.
bool alternative_passes(const json::Value& alternative, double best) {
  std::optional<double> confidence = finite_number_of(alternative, "confidence");
  if (!confidence) return false;
  double gap = best - *confidence;
  // With a best of 210.0, an alternative at 208.5 has a gap of 1.5 and may pass, while one at
  // 207.0 has 3.0 and fails. A negative gap means the list isn't led by its best entry, and that
  // alternative is refused.
  if (gap < 0.0 || gap > kLargestConfidenceGap) return false;
  const json::Value* text = alternative.find("text");
  if (text == nullptr || !text->is_string()) return false;
  std::vector<std::string_view> words = split_white_space(text->as_string());
  if (words.size() != 2 || !is_greeting(words[0]) || words[1] != "velka") return false;
  const json::Array* timed = array_of(alternative, "result");
  if (timed == nullptr || timed->size() != 2) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Value& word = (*timed)[i];
    // The timed words must repeat the text's words in the same order, so the times checked below
    // belong to the phrase.
    if (!member_equals(word, "word", words[i])) return false;
    std::optional<double> start = finite_number_of(word, "start");
    std::optional<double> end = finite_number_of(word, "end");
    // A word must last some time: an end equal to its start is refused as well.
    if (!start || !end || *start < 0.0 || *end <= *start) return false;
  }
  return true;
}

// The free recognizer's final result confirms the phrase.
bool cross_check_accepts(const json::Value& final_result) {
  // A result with alternatives is judged by them alone. An empty list or a first entry without a
  // finite confidence refuses the phrase and doesn't fall through to the plain form below.
  if (const json::Array* alternatives = array_of(final_result, "alternatives")) {
    if (alternatives->empty()) return false;
    std::optional<double> best = finite_number_of(alternatives->front(), "confidence");
    if (!best) return false;
    std::size_t examined = std::min(alternatives->size(), kAlternativesExamined);
    for (std::size_t i = 0; i < examined; ++i) {
      if (alternative_passes((*alternatives)[i], *best)) return true;
    }
    return false;
  }
  const json::Value* text = final_result.find("text");
  if (text == nullptr || !text->is_string() || !is_wake_phrase_text(text->as_string())) {
    return false;
  }
  const json::Array* words = array_of(final_result, "result");
  if (words == nullptr || words->size() != 2) return false;
  // The plain form has no alternatives to compare, so the word confidences decide. "velka" needs
  // 0.8 but the short greeting only 0.4: 0.5 and 0.85 pass, 0.9 and 0.75 don't.
  return member_equals((*words)[0], "word", "hey") &&
         in_range(number_of((*words)[0], "conf"), 0.4, 1.0) &&
         member_equals((*words)[1], "word", "velka") &&
         in_range(number_of((*words)[1], "conf"), 0.8, 1.0);
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

void write_candidate_line(const json::Value& result, bool eligible) {
  const json::Value* text = result.find("text");
  bool exact = text != nullptr && text->is_string() && is_wake_phrase_text(text->as_string());
  const json::Array* words = array_of(result, "result");
  std::string line = "wake candidate: exact=" + bool_text(exact) +
                     " words=" + std::to_string(words != nullptr ? words->size() : 0) +
                     " confidence=";
  if (words != nullptr) {
    // Words without a numeric confidence are passed over, so an empty list or one without
    // confidences is shown as 1.
    double lowest = 1.0;
    for (const json::Value& word : *words) {
      if (std::optional<double> conf = number_of(word, "conf")) lowest = std::min(lowest, *conf);
    }
    line += "Some(";
    json::append_f64(line, lowest);
    line += ")";
  } else {
    line += "None";
  }
  line += " eligible=" + bool_text(eligible);
  write_stderr_line(line);
}

void write_verification_lines(const json::Value& final_result, bool accepted) {
  const json::Array* alternatives = array_of(final_result, "alternatives");
  if (alternatives == nullptr) return;
  // Missing confidences count as 0 here, because these lines only describe the result and have no
  // say in the verdict.
  double best =
      alternatives->empty() ? 0.0 : number_of(alternatives->front(), "confidence").value_or(0.0);
  for (std::size_t rank = 0; rank < alternatives->size(); ++rank) {
    const json::Value& alternative = (*alternatives)[rank];
    double gap = best - number_of(alternative, "confidence").value_or(0.0);
    std::vector<std::string_view> words;
    if (const json::Value* text = alternative.find("text"); text != nullptr && text->is_string()) {
      words = split_white_space(text->as_string());
    }
    bool name = std::find(words.begin(), words.end(), "velka") != words.end();
    bool greeting = std::any_of(words.begin(), words.end(), is_greeting);
    char gap_text[64];
    // The buffer size bounds the output: a very large gap is cut short instead of running past the
    // end.
    std::snprintf(gap_text, sizeof gap_text, "%.2f", gap);
    // `accepted` is the verdict on the whole result and so is the same on each line; it doesn't
    // say which rank matched.
    write_stderr_line("wake verification: rank=" + std::to_string(rank) + " gap=" + gap_text +
                      " words=" + std::to_string(words.size()) + " name=" + bool_text(name) +
                      " greeting=" + bool_text(greeting) + " accepted=" + bool_text(accepted));
  }
}

// A result text of the library, copied before the next call into it.
std::string copy_result(const char* text) {
  // A null answer becomes an empty text, which isn't JSON, so the callers treat it as no match.
  return text != nullptr ? utf8_lossy(text) : std::string();
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  // The error_code form answers false for an unreadable path instead of throwing.
  return fs::is_directory(path, ec);
}

}  // namespace

// Takes the first folder that holds the library, with the packaged resources before the
// development tree. Only the library is looked for; a missing model beside it is reported by
// load_wake_detector. If neither folder has it, the answer is the development download layout,
// unchecked.
WakeEnginePaths wake_engine_paths(const platform::BridgeFolders& folders) {
  fs::path development = folders.development / "resources/wake";
  std::vector<fs::path> candidates;
  if (folders.resources) candidates.push_back(*folders.resources / "wake");
  candidates.push_back(development);
  for (const fs::path& candidate : candidates) {
    fs::path library = candidate / "bin/libvosk.so";
    if (platform::regular_file_exists(library)) return {library, candidate / "model"};
  }
  return {development / "vosk-linux-x86_64-0.3.45/libvosk.so",
          development / "vosk-model-small-de-0.15"};
}

// The recognizers were made from the model, so they go first. The null checks cover a load that
// stopped halfway. The library is a member and is released only after this body, so the function
// pointers are still valid here.
WakeDetector::~WakeDetector() {
  if (grammar_ != nullptr) recognizer_free_(grammar_);
  if (free_ != nullptr) recognizer_free_(free_);
  if (model_ != nullptr) model_free_(model_);
}

std::span<const int16_t> WakeDetector::recent_samples() const {
  return std::span<const int16_t>(recent_).subspan(recent_begin_, recent_end_ - recent_begin_);
}

// Keeps the last kWakeRecentSamples samples as one contiguous run, because the library takes a
// plain pointer and length. The buffer is twice that long, so the window can slide forward and is
// moved back to the front only now and then. With a window of 100 and a buffer of 200, a full
// window ending at 190 plus a block of 20 drops the oldest 20, moves the other 80 to the front and
// ends at 100.
void WakeDetector::keep_recent(std::span<const int16_t> block) {
  if (block.size() >= kWakeRecentSamples) {
    block = block.last(kWakeRecentSamples);
    std::copy(block.begin(), block.end(), recent_.begin());
    recent_begin_ = 0;
    recent_end_ = block.size();
    return;
  }
  std::size_t kept = recent_end_ - recent_begin_;
  if (kept + block.size() > kWakeRecentSamples) {
    // Can't pass the end: the block is shorter than the window here, so fewer samples are dropped
    // than are kept.
    recent_begin_ += kept + block.size() - kWakeRecentSamples;
    kept = recent_end_ - recent_begin_;
  }
  if (recent_end_ + block.size() > recent_.size()) {
    // After the trimming above, the kept samples and the block together fit in half the buffer, so
    // the append below has room once they start at the front.
    std::copy(recent_.begin() + recent_begin_, recent_.begin() + recent_end_, recent_.begin());
    recent_begin_ = 0;
    recent_end_ = kept;
  }
  std::copy(block.begin(), block.end(), recent_.begin() + recent_end_);
  recent_end_ += block.size();
}

// Replays the recent window through the free recognizer and asks for its final result, which
// doesn't wait for an utterance to end. `score` comes from the grammar stage and is recorded only
// on agreement. An error from the library or an unreadable result counts as no agreement, not as a
// failure.
bool WakeDetector::cross_check(double score) {
  reset_(free_);
  std::span<const int16_t> recent = recent_samples();
  bool accepted = false;
  if (accept_waveform_s_(free_, recent.data(), static_cast<int32_t>(recent.size())) >= 0) {
    std::string text = copy_result(final_result_(free_));
    if (Result<json::Value> final_result = json::parse(text)) {
      accepted = cross_check_accepts(*final_result);
      if (accepted) last_detection = score;
      if (diagnostics) write_verification_lines(*final_result, accepted);
    }
  }
  // Leaves none of this audio behind in the free recognizer.
  reset_(free_);
  return accepted;
}

Result<std::unique_ptr<WakeDetector>> load_wake_detector(const fs::path& library,
                                                         const fs::path& model) {
  if (!platform::regular_file_exists(library)) {
    return fail("Die lokale Weckwort-Bibliothek fehlt.");
  }
  if (!is_folder(model)) return fail("Das lokale Weckwort-Modell fehlt.");
  std::error_code ec;
  fs::path canonical_model = fs::canonical(model, ec);
  // canonical() follows links and needs an existing path, so the library gets an absolute path
  // that doesn't depend on later changes of the working folder.
  if (ec) return fail("Weckwort-Modellpfad ist nicht erreichbar: " + ec.message());
  const std::string& model_text = canonical_model.native();
  // The library reads the path up to its first NUL, so a path containing one would name a
  // different folder.
  if (model_text.find('\0') != std::string::npos) return fail("Ungültiger Modellpfad.");
  // A bare file name is refused even if that file exists in the working folder.
  if (library.parent_path().empty()) return fail("Weckwort-Bibliotheksordner fehlt.");

  // Owned from the start: each early return below destroys the detector, and with it whatever has
  // been created so far.
  std::unique_ptr<WakeDetector> detector(new WakeDetector());
  WakeDetector& d = *detector;
  Result<platform::DynamicLibrary> loaded = platform::DynamicLibrary::open(library);
  if (!loaded) {
    return fail("Weckwort-Bibliothek " + library.string() +
                " konnte nicht geladen werden: " + loaded.error());
  }
  d.library_ = std::move(*loaded);
  // Every function is looked up before the first object is made, so whenever the destructor finds
  // an object to free, the function to free it is there.
  d.model_new_ = VELKA_TRY(d.library_.function<vosk::ModelNew>("vosk_model_new"));
  d.model_free_ = VELKA_TRY(d.library_.function<vosk::ModelFree>("vosk_model_free"));
  d.recognizer_new_grm_ =
      VELKA_TRY(d.library_.function<vosk::RecognizerNewGrm>("vosk_recognizer_new_grm"));
  d.recognizer_new_ = VELKA_TRY(d.library_.function<vosk::RecognizerNew>("vosk_recognizer_new"));
  d.set_max_alternatives_ = VELKA_TRY(d.library_.function<vosk::RecognizerSetMaxAlternatives>(
      "vosk_recognizer_set_max_alternatives"));
  d.set_words_ =
      VELKA_TRY(d.library_.function<vosk::RecognizerSetWords>("vosk_recognizer_set_words"));
  d.accept_waveform_s_ = VELKA_TRY(
      d.library_.function<vosk::RecognizerAcceptWaveformS>("vosk_recognizer_accept_waveform_s"));
  d.result_ = VELKA_TRY(d.library_.function<vosk::RecognizerResult>("vosk_recognizer_result"));
  d.final_result_ =
      VELKA_TRY(d.library_.function<vosk::RecognizerFinalResult>("vosk_recognizer_final_result"));
  d.reset_ = VELKA_TRY(d.library_.function<vosk::RecognizerReset>("vosk_recognizer_reset"));
  d.recognizer_free_ = VELKA_TRY(d.library_.function<vosk::RecognizerFree>("vosk_recognizer_free"));

  d.model_ = d.model_new_(model_text.c_str());
  if (d.model_ == nullptr) {
    return fail("Weckwort-Modell konnte nicht geladen werden: " + canonical_model.string());
  }
  d.grammar_ = d.recognizer_new_grm_(d.model_, kSampleRate, kGrammar);
  if (d.grammar_ == nullptr) return fail("Weckwort-Erkennung konnte nicht gestartet werden.");
  d.free_ = d.recognizer_new_(d.model_, kSampleRate);
  if (d.free_ == nullptr) return fail("Lokale Weckwort-Gegenprüfung konnte nicht starten.");
  // Only the free recognizer gives alternatives. The grammar recognizer must keep the plain form,
  // since match_wake_value reads its "text" and "conf" directly.
  d.set_max_alternatives_(d.free_, kAlternatives);
  // Both recognizers need their word lists; without "result" neither stage could accept anything.
  d.set_words_(d.free_, 1);
  d.set_words_(d.grammar_, 1);

  const char* diagnostics = std::getenv("VELKA_WAKE_DIAGNOSTICS");
  d.diagnostics = diagnostics != nullptr && std::string_view(diagnostics) == "1";
  // keep_recent counts on exactly this length, twice the window.
  d.recent_.resize(2 * kWakeRecentSamples);
  return detector;
}

Result<void> check_wake_engine(const platform::BridgeFolders& folders) {
  WakeEnginePaths paths = wake_engine_paths(folders);
  // Loads the whole engine, model included, and drops it at once, so success means that every step
  // of a real load worked. It costs as much time and memory as one.
  VELKA_TRY(load_wake_detector(paths.library, paths.model));
  return {};
}

// Answers true only when both stages accept, and last_detection then holds the score. False covers
// an utterance still going on as well as one that was refused; an error means the block was too
// long or the library failed.
Result<bool> detect_wake_word(WakeDetector& detector, std::span<const int16_t> block) {
  WakeDetector& d = detector;
  d.last_detection.reset();
  if (block.size() > static_cast<std::size_t>(INT32_MAX)) return fail("Audioblock zu groß.");
  // Stored before recognition, so the block that ends the utterance is part of what cross_check
  // hears.
  d.keep_recent(block);
  int answer = d.accept_waveform_s_(d.grammar_, block.data(), static_cast<int32_t>(block.size()));
  if (answer < 0) return fail("Lokale Weckwort-Erkennung fehlgeschlagen.");
  // The utterance goes on: the window and the recognizer keep their audio for the next block.
  if (answer == 0) return false;

  // The text is copied before cross_check calls the library again, which may invalidate the
  // pointer.
  Result<json::Value> result = json::parse(copy_result(d.result_(d.grammar_)));
  std::optional<double> score = result ? match_wake_value(*result) : std::nullopt;
  bool candidate = score && *score >= d.threshold;
  if (d.diagnostics && result) write_candidate_line(*result, candidate);
  bool heard = candidate && d.cross_check(*score);
  // Cleared whether or not the phrase was heard, so the next cross-check doesn't hear this
  // utterance again and confirm it a second time.
  d.recent_begin_ = d.recent_end_ = 0;
  d.reset_(d.grammar_);
  return heard;
}

// Forgets the audio in both recognizers and in the window together. Clearing just some of them
// would let the two stages judge different audio. The detector must be fully loaded, since both
// recognizers are used unchecked.
void reset_wake_detector(WakeDetector& detector) {
  detector.last_detection.reset();
  detector.recent_begin_ = detector.recent_end_ = 0;
  detector.reset_(detector.grammar_);
  detector.reset_(detector.free_);
}

std::optional<double> match_wake_phrase(std::string_view result) {
  Result<json::Value> parsed = json::parse(result);
  if (!parsed) return std::nullopt;
  return match_wake_value(*parsed);
}

bool is_wake_phrase_text(std::string_view text) {
  // Kept in a local because the words below are views into it.
  std::string kept = records::keep_letters_digits_spaces(text);
  std::vector<std::string_view> words = split_white_space(kept);
  // Case and the amount of white space don't matter: "HEY  Velka" matches. A third word, as in
  // "hey velka bitte", or another greeting, as in "hei velka", doesn't.
  return words.size() == 2 && platform::to_lowercase(words[0]) == "hey" &&
         platform::to_lowercase(words[1]) == "velka";
}

}  // namespace velka::voice
