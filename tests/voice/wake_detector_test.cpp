// The wake-word detector against the stand-in speech library
// (tests/fakes/vosk), whose log shows every call the detector makes, and once
// against the real library as the build stages it.

#include "voice/wake/wake_detector.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;
using velka::testing::put;
using velka::testing::ScopedEnv;
using velka::testing::slurp;
using velka::testing::TempHome;

const fs::path kFakeLibrary = fs::path(VELKA_BINARY_DIR) / "tests/fakes/vosk/libvosk.so";
const fs::path kFakeNoReset = fs::path(VELKA_BINARY_DIR) / "tests/fakes/vosk-noreset/libvosk.so";
const fs::path kStagedLibrary = fs::path(VELKA_BINARY_DIR) / "resources/wake/bin/libvosk.so";
constexpr const char* kGrammarLine =
    "vosk_recognizer_new_grm\tmodel1\t16000\t[\"hey velka\", \"[unk]\"]";

// A grammar result of the two words with their confidences.
std::string grammar_result(const std::string& text, double hey, double velka) {
  // The word list stays "hey" and "velka" whatever the text says, so a test can let the two
  // disagree.
  std::ostringstream out;
  out << R"({"text":")" << text << R"(","result":[{"word":"hey","conf":)" << hey
      << R"(,"start":0.1,"end":0.4},{"word":"velka","conf":)" << velka
      << R"(,"start":0.4,"end":0.9}]})";
  return out.str();
}

// A free recognizer's plain final result.
std::string plain_result(double hey, double velka) {
  return grammar_result("hey velka", hey, velka);
}

// An alternative of the free recognizer with word times.
std::string alternative(double confidence, const std::string& first, const std::string& second,
                        double end = 0.9) {
  // The second word starts at 0.4, so an end of 0.4 gives it no length. Confidence is given once
  // for the whole alternative, not for each word.
  std::ostringstream out;
  out << R"({"confidence":)" << confidence << R"(,"text":")" << first << " " << second
      << R"(","result":[{"word":")" << first << R"(","start":0.1,"end":0.4},{"word":")" << second
      << R"(","start":0.4,"end":)" << end << "}]}";
  return out.str();
}

std::string alternatives(const std::vector<std::string>& entries) {
  // With no entries this gives a valid result whose list is empty, which is a case of its own
  // below.
  std::string out = R"({"alternatives":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

bool library_loaded(const fs::path& library) {
  // RTLD_NOLOAD gives a handle just when the library is already in the process and never loads it.
  // A handle it gives counts as one more use, so it is closed again; otherwise the check itself
  // would keep the library loaded.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

class WakeDetectorTest : public ::testing::Test {
 protected:
  WakeDetectorTest()
      : env_({{"VELKA_FAKE_VOSK_SCRIPT", (home_.root() / "script.json").string()},
              {"VELKA_FAKE_VOSK_LOG", (home_.root() / "calls.log").string()},
              {"VELKA_WAKE_DIAGNOSTICS", std::nullopt}}) {
    fs::create_directories(model());
  }

  fs::path model() const { return home_.root() / "model"; }
  // The loader hands the library the resolved path of the model, so expected log lines must
  // resolve links too.
  fs::path canonical_model() const { return fs::canonical(model()); }

  void script(const std::string& json) { put(home_.root() / "script.json", json); }

  // The log's lines since the last call.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(home_.root() / "calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the log makes the next call start afresh. A log that does not exist reads as no
    // lines, which the cases without any library call rely on.
    fs::remove(home_.root() / "calls.log");
    return lines;
  }

  std::unique_ptr<WakeDetector> load() {
    auto detector = load_wake_detector(kFakeLibrary, model());
    EXPECT_TRUE(detector.has_value()) << detector.error();
    // Drops the log lines of the loading itself, so that a test sees what detection calls and
    // nothing else.
    calls();
    return detector ? std::move(*detector) : nullptr;
  }

  // Loads with one utterance ending at sample 320 and the free recognizer's
  // final result, and feeds one frame of 320 samples.
  Result<bool> detect_once(const std::string& grammar, const std::string& final_result,
                           double threshold = kWakeDefaultThreshold) {
    // Both results are packed as JSON strings, not as objects, so that a case can hand the
    // detector text that is no JSON at all.
    script(R"({"grammar":[{"atSample":320,"result":)" + json_string(grammar) + R"(}],"free":[)" +
           json_string(final_result) + "]}");
    auto detector = load();
    // The threshold is set after loading, which always begins with the default.
    detector->threshold = threshold;
    std::vector<int16_t> frame(320, 100);
    Result<bool> heard = detect_wake_word(*detector, frame);
    // The detector is destroyed when this method returns, so the score is copied out for the
    // caller.
    last_detection_ = detector->last_detection;
    return heard;
  }

  // Quotes and backslashes are escaped, which is enough for the texts used here; control
  // characters are not handled.
  static std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  TempHome home_;
  ScopedEnv env_;
  std::optional<double> last_detection_;
};

TEST_F(WakeDetectorTest, FailedLoadsAnswerTheirMessageAndLeaveNothingLoaded) {
  fs::path text_library = home_.root() / "bin/libvosk.so";
  // The text is longer than an ELF header. For a shorter file the dynamic loader would answer
  // "file too short" and not the message expected below.
  put(text_library, std::string(200, 'x') + "\nkeine Bibliothek\n");
  fs::path linked_model = home_.root() / "linked-model";
  // The model is reached through a link in one case, which shows that the message and the log name
  // the folder it leads to.
  fs::create_directory_symlink(model(), linked_model);
  const std::string canonical = canonical_model().string();
  const std::string model_line = "vosk_model_new\t" + canonical;

  struct Case {
    std::string name;
    fs::path library;
    fs::path model;
    std::string script;
    std::string message;
    std::vector<std::string> log;
  };
  // The cases follow the order of loading: the files, the library, its functions, the model, the
  // grammar recognizer, the free recognizer. Each failure releases what was made before it, newest
  // first. When the free recognizer fails, for example, rec1 is freed and then model1; the failed
  // recognizer has nothing to free.
  const std::vector<Case> cases = {
      {"no library file",
       home_.root() / "none/libvosk.so",
       model(),
       "{}",
       "Die lokale Weckwort-Bibliothek fehlt.",
       {}},
      {"no model folder",
       kFakeLibrary,
       home_.root() / "no-model",
       "{}",
       "Das lokale Weckwort-Modell fehlt.",
       {}},
      {"a text file as library",
       text_library,
       model(),
       "{}",
       "Weckwort-Bibliothek " + text_library.string() +
           " konnte nicht geladen werden: " + text_library.string() + ": invalid ELF header",
       {}},
      {"a library without reset",
       kFakeNoReset,
       model(),
       "{}",
       kFakeNoReset.string() + ": undefined symbol: vosk_recognizer_reset",
       {}},
      {"the model cannot be created",
       kFakeLibrary,
       linked_model,
       R"({"fail":"model"})",
       "Weckwort-Modell konnte nicht geladen werden: " + canonical,
       {model_line}},
      {"the grammar recognizer cannot be created",
       kFakeLibrary,
       model(),
       R"({"fail":"grammar"})",
       "Weckwort-Erkennung konnte nicht gestartet werden.",
       {model_line, kGrammarLine, "vosk_model_free\tmodel1"}},
      {"the free recognizer cannot be created",
       kFakeLibrary,
       model(),
       R"({"fail":"free"})",
       "Lokale Weckwort-Gegenprüfung konnte nicht starten.",
       {model_line, kGrammarLine, "vosk_recognizer_new\tmodel1\t16000",
        "vosk_recognizer_free\trec1", "vosk_model_free\tmodel1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto detector = load_wake_detector(c.library, c.model);
    ASSERT_FALSE(detector.has_value());
    EXPECT_EQ(detector.error(), c.message);
    EXPECT_EQ(calls(), c.log);
    // The library must be unloaded after a failure as well, and this holds for the missing file
    // too, which was never loaded.
    EXPECT_FALSE(library_loaded(c.library));
  }
}

TEST_F(WakeDetectorTest, LoadsBothRecognizersAndReleasesThemInOrder) {
  script("{}");
  fs::path linked_model = home_.root() / "linked-model";
  fs::create_directory_symlink(model(), linked_model);
  auto detector = load_wake_detector(kFakeLibrary, linked_model);
  ASSERT_TRUE(detector.has_value()) << detector.error();
  EXPECT_EQ((*detector)->threshold, 0.7);
  EXPECT_FALSE((*detector)->diagnostics);
  EXPECT_TRUE((*detector)->recent_samples().empty());
  // The order is part of the check. The free recognizer is asked for up to 5 alternatives, the
  // grammar recognizer is not; both deliver word details, which the scores and word times depend
  // on.
  EXPECT_EQ(calls(), (std::vector<std::string>{"vosk_model_new\t" + canonical_model().string(),
                                               kGrammarLine, "vosk_recognizer_new\tmodel1\t16000",
                                               "vosk_recognizer_set_max_alternatives\trec2\t5",
                                               "vosk_recognizer_set_words\trec2\t1",
                                               "vosk_recognizer_set_words\trec1\t1"}));
  EXPECT_TRUE(library_loaded(kFakeLibrary));
  // This resets the owning pointer and so destroys the detector; it is not reset_wake_detector,
  // which keeps it.
  detector->reset();
  // The recognizers use the model, so they are freed before it, and the library is closed last
  // because the free functions live in it.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"vosk_recognizer_free\trec1", "vosk_recognizer_free\trec2",
                                      "vosk_model_free\tmodel1"}));
  EXPECT_FALSE(library_loaded(kFakeLibrary));
}

TEST_F(WakeDetectorTest, EnginePathsPreferTheResourceFolder) {
  fs::path resources = home_.root() / "resources";
  fs::path development = home_.root() / "src";
  fs::path shipped = resources / "wake";
  fs::path tree = development / "resources/wake";
  struct Case {
    std::string name;
    std::vector<fs::path> libraries;
    WakeEnginePaths expected;
  };
  // The library file alone decides the folder: no case creates a model folder, yet a model path
  // comes back with each choice. Without any library the answer is a pair of paths in the
  // development tree, so a later load can say what is missing.
  const std::vector<Case> cases = {
      {"both hold the library",
       {shipped / "bin/libvosk.so", tree / "bin/libvosk.so"},
       {shipped / "bin/libvosk.so", shipped / "model"}},
      {"only the development tree",
       {tree / "bin/libvosk.so"},
       {tree / "bin/libvosk.so", tree / "model"}},
      {"neither",
       {},
       {tree / "vosk-linux-x86_64-0.3.45/libvosk.so", tree / "vosk-model-small-de-0.15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared so that a library from the case before cannot decide this one.
    fs::remove_all(resources);
    fs::remove_all(development);
    for (const fs::path& library : c.libraries) put(library, "library");
    WakeEnginePaths paths = wake_engine_paths({resources, development});
    EXPECT_EQ(paths.library, c.expected.library);
    EXPECT_EQ(paths.model, c.expected.model);
  }
}

TEST_F(WakeDetectorTest, CheckWakeEngineLoadsAndReleasesTheFoundEngine) {
  script("{}");
  fs::path resources = home_.root() / "resources";
  fs::create_directories(resources / "wake/bin");
  fs::copy_file(kFakeLibrary, resources / "wake/bin/libvosk.so");
  // The library is there but the model folder is not, so this check ends before any library
  // function is called.
  Result<void> missing_model = check_wake_engine({resources, home_.root() / "src"});
  ASSERT_FALSE(missing_model.has_value());
  EXPECT_EQ(missing_model.error(), "Das lokale Weckwort-Modell fehlt.");
  fs::create_directories(resources / "wake/model");
  ASSERT_TRUE(check_wake_engine({resources, home_.root() / "src"}).has_value());
  std::vector<std::string> log = calls();
  // The log was not read after the failed check, so the count covers both checks: six calls to
  // load, three to release, and none from the first.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0], "vosk_model_new\t" + fs::canonical(resources / "wake/model").string());
  EXPECT_EQ(log[8], "vosk_model_free\tmodel1");
}

TEST(WakeDetectorRealLibrary, FindsAllFunctionsAndRefusesAnEmptyModel) {
  // The library comes from the build, so its absence is a failed setup and stops the test with a
  // hint.
  ASSERT_TRUE(fs::is_regular_file(kStagedLibrary))
      << kStagedLibrary << " is missing: scripts/setup fetches it and the build stages it";
  TempHome home;
  fs::path model = home.root() / "model";
  fs::create_directories(model);
  auto detector = load_wake_detector(kStagedLibrary, model);
  ASSERT_FALSE(detector.has_value());
  // A function that could not be found would end the load earlier with another message. Getting as
  // far as the model therefore shows that the lookups succeeded.
  EXPECT_EQ(detector.error(),
            "Weckwort-Modell konnte nicht geladen werden: " + fs::canonical(model).string());
}

TEST(WakePhraseText, KeepsLettersAndComparesTwoWords) {
  // Case, punctuation and the kind of white space do not matter, but there must be exactly two
  // words in this order. "hi velka" is refused here, although the cross-check of the free
  // recognizer takes "hi" as a greeting.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hey velka", true},        {"Hey, Velka!", true}, {"  HEY\tvelka ", true},
      {"Hey Velka bitte", false}, {"Heyvelka", false},   {"hey", false},
      {"hi velka", false},        {"", false},           {"hey, velka, hey", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_wake_phrase_text(text), expected) << text;
  }
}

TEST(WakePhraseMatch, ScoresTheLowerConfidenceOfBothWords) {
  // The weaker word decides: of 0.72 and 0.95 the score is 0.72, so one word heard well cannot
  // make up for the other.
  EXPECT_EQ(match_wake_phrase(grammar_result("hey velka", 0.72, 0.95)), 0.72);
  EXPECT_EQ(match_wake_phrase(grammar_result("Hey, Velka!", 1, 0.5)), 0.5);
  // These give no score: a confidence outside 0 to 1, another text, swapped or missing words, a
  // confidence written as a string, no word list, and text that is not JSON. Broken input counts
  // as no match and not as an error.
  const std::vector<std::string> refused = {
      grammar_result("hey velka", 1.2, 0.9),
      grammar_result("hey velka", -0.1, 0.9),
      grammar_result("hallo welt", 0.9, 0.9),
      R"({"text":"hey velka","result":[{"word":"velka","conf":0.9},{"word":"hey","conf":0.9}]})",
      R"({"text":"hey velka","result":[{"word":"hey","conf":0.9}]})",
      R"({"text":"hey velka","result":[{"word":"hey","conf":"0.9"},{"word":"velka","conf":0.9}]})",
      R"({"text":"hey velka"})",
      "kein JSON",
  };
  for (const std::string& result : refused) EXPECT_EQ(match_wake_phrase(result), std::nullopt);
}

TEST_F(WakeDetectorTest, DetectionNeedsACandidateAndTheCrossCheck) {
  // Its score is 0.72, so it passes a threshold of 0.7 and fails one of 0.75.
  const std::string candidate = grammar_result("hey velka", 0.72, 0.95);
  const std::string confirmed = plain_result(0.9, 0.9);
  struct Case {
    std::string name;
    std::string grammar;
    std::string final_result;
    double threshold;
    bool heard;
  };
  // For alternatives, the gap is the first one's confidence minus the entry's own. It must lie
  // between 0 and 2.0 inclusive: 250 - 248 passes, 250 - 247.9 and 250 - 250.5 do not. The phrase
  // must stand among the first three entries, and its words need a length above zero. A plain
  // result needs at least 0.4 for "hey" and 0.8 for "velka".
  const std::vector<Case> cases = {
      {"a candidate at 0.7", candidate, confirmed, 0.7, true},
      {"no candidate at 0.75", candidate, confirmed, 0.75, false},
      {"punctuated text", grammar_result("Hey, Velka!", 0.72, 0.95), confirmed, 0.7, true},
      {"a third word", grammar_result("hey velka bitte", 0.72, 0.95), confirmed, 0.7, false},
      {"one word", grammar_result("heyvelka", 0.72, 0.95), confirmed, 0.7, false},
      {"the second alternative", candidate,
       alternatives({alternative(250, "hallo", "welt"), alternative(249.5, "hi", "velka")}), 0.7,
       true},
      {"only the fourth alternative", candidate,
       alternatives({alternative(250, "hallo", "welt"), alternative(249.9, "hallo", "velo"),
                     alternative(249.8, "halt", "velka"), alternative(249.7, "hey", "velka")}),
       0.7, false},
      {"a negative gap", candidate,
       alternatives({alternative(250, "hallo", "welt"), alternative(250.5, "hey", "velka")}), 0.7,
       false},
      {"a gap above 2.0", candidate,
       alternatives({alternative(250, "hallo", "welt"), alternative(247.9, "hey", "velka")}), 0.7,
       false},
      {"a gap of exactly 2.0", candidate,
       alternatives({alternative(250, "hallo", "welt"), alternative(248, "hei", "velka")}), 0.7,
       true},
      {"end equal to start", candidate, alternatives({alternative(250, "hey", "velka", 0.4)}), 0.7,
       false},
      {"plain hey at 0.39", candidate, plain_result(0.39, 0.9), 0.7, false},
      {"plain hey 0.4 and velka 0.8", candidate, plain_result(0.4, 0.8), 0.7, true},
      {"plain velka at 0.79", candidate, plain_result(0.4, 0.79), 0.7, false},
      {"empty alternatives", candidate, alternatives({}), 0.7, false},
      {"no JSON", candidate, "kaputt", 0.7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> heard = detect_once(c.grammar, c.final_result, c.threshold);
    ASSERT_TRUE(heard.has_value()) << heard.error();
    EXPECT_EQ(*heard, c.heard);
    // The recorded score is the candidate's 0.72 from the grammar recognizer, not a confidence of
    // the cross-check, and a refusal leaves none behind.
    EXPECT_EQ(last_detection_, c.heard ? std::optional<double>(0.72) : std::nullopt);
  }
}

TEST_F(WakeDetectorTest, KeepsTheNewestEightSecondsUntilAnUtteranceEnds) {
  // The utterance ends at 200000 + 160 + 160 samples, so the first two calls fill and shift the
  // window and the third one ends it.
  script(R"({"grammar":[{"atSample":200320,"result":{"text":""}}]})");
  auto detector = load();
  std::vector<int16_t> block(200000);
  // The values stay within 16 bits and repeat after 30011 samples, which does not divide the
  // shifts tested, so a window at the wrong place shows.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 30011);
  ASSERT_EQ(detect_wake_word(*detector, block), false);
  std::span<const int16_t> recent = detector->recent_samples();
  ASSERT_EQ(recent.size(), kWakeRecentSamples);
  // The block is longer than the window; its end is kept. The log below shows that the recognizer
  // still got all 200000 samples.
  EXPECT_TRUE(std::equal(recent.begin(), recent.end(), block.end() - kWakeRecentSamples));

  // Frames shift the window by their length.
  std::vector<int16_t> frame(160, -7);
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  // The view is fetched again after each call, since detection changes the samples behind it.
  recent = detector->recent_samples();
  ASSERT_EQ(recent.size(), kWakeRecentSamples);
  // The 160 new samples push out the 160 oldest, so the window now begins 160 samples later in the
  // block.
  EXPECT_EQ(recent[0], block[block.size() - kWakeRecentSamples + 160]);
  EXPECT_EQ(recent.back(), -7);

  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  // The end of an utterance empties the window even when nothing was said. The empty text is no
  // candidate, so the log shows no call on rec2.
  EXPECT_TRUE(detector->recent_samples().empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"vosk_recognizer_accept_waveform_s\trec1\t200000",
                                               "vosk_recognizer_accept_waveform_s\trec1\t160",
                                               "vosk_recognizer_accept_waveform_s\trec1\t160",
                                               "vosk_recognizer_result\trec1",
                                               "vosk_recognizer_reset\trec1"}));
}

TEST_F(WakeDetectorTest, ACandidateIsCheckedOverAllRecentSamples) {
  const std::string candidate = grammar_result("hey velka", 0.72, 0.95);
  // Two candidates are scripted but just one final result for the free recognizer, so the second
  // check finds nothing.
  script(R"({"grammar":[{"atSample":960,"result":)" + candidate +
         R"(},{"atSample":1280,"result":)" + candidate + R"(}],"free":[)" + plain_result(0.9, 0.9) +
         "]}");
  auto detector = load();
  std::vector<int16_t> frame(320, 1);
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  ASSERT_EQ(detect_wake_word(*detector, frame), true);
  EXPECT_EQ(detector->last_detection, 0.72);
  // The three frames of 320 samples reach the free recognizer as one piece of 960. It is reset
  // before, so that nothing older counts, and again after; the grammar recognizer is reset last,
  // ready for the next utterance.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "vosk_recognizer_accept_waveform_s\trec1\t320",
                "vosk_recognizer_accept_waveform_s\trec1\t320",
                "vosk_recognizer_accept_waveform_s\trec1\t320", "vosk_recognizer_result\trec1",
                "vosk_recognizer_reset\trec2", "vosk_recognizer_accept_waveform_s\trec2\t960",
                "vosk_recognizer_final_result\trec2", "vosk_recognizer_reset\trec2",
                "vosk_recognizer_reset\trec1"}));

  // The next utterance is a candidate too, but the free recognizer has no
  // more to say: not heard, and the last detection is gone.
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  EXPECT_EQ(detector->last_detection, std::nullopt);
  // This time 320 samples are checked, not 1280, because the window was emptied after the first
  // utterance.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "vosk_recognizer_accept_waveform_s\trec1\t320", "vosk_recognizer_result\trec1",
                "vosk_recognizer_reset\trec2", "vosk_recognizer_accept_waveform_s\trec2\t320",
                "vosk_recognizer_final_result\trec2", "vosk_recognizer_reset\trec2",
                "vosk_recognizer_reset\trec1"}));

  reset_wake_detector(*detector);
  EXPECT_EQ(calls(), (std::vector<std::string>{"vosk_recognizer_reset\trec1",
                                               "vosk_recognizer_reset\trec2"}));
}

TEST_F(WakeDetectorTest, ResetClearsTheDetectionAndTheRecentSamples) {
  const std::string candidate = grammar_result("hey velka", 0.8, 0.95);
  script(R"({"grammar":[{"atSample":640,"result":)" + candidate + R"(}],"free":[)" +
         plain_result(0.9, 0.9) + "]}");
  auto detector = load();
  std::vector<int16_t> frame(320, 1);
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  EXPECT_EQ(detector->recent_samples().size(), 320u);
  reset_wake_detector(*detector);
  EXPECT_TRUE(detector->recent_samples().empty());
  ASSERT_EQ(detect_wake_word(*detector, frame), true);
  EXPECT_EQ(detector->last_detection, 0.8);
  reset_wake_detector(*detector);
  EXPECT_EQ(detector->last_detection, std::nullopt);
}

TEST_F(WakeDetectorTest, ARejectedBlockFailsAndLeavesTheDetectorUsable) {
  const std::string candidate = grammar_result("hey velka", 0.72, 0.95);
  // The second frame reaches sample 640 and is refused; the third reaches 960 and ends the
  // utterance.
  script(R"({"failAtSample":640,"grammar":[{"atSample":960,"result":)" + candidate +
         R"(}],"free":[)" + plain_result(0.9, 0.9) + "]}");
  auto detector = load();
  std::vector<int16_t> frame(320, 1);
  ASSERT_EQ(detect_wake_word(*detector, frame), false);
  Result<bool> rejected = detect_wake_word(*detector, frame);
  // A refused block is an error, not a false, so a caller can tell a broken recognizer from
  // silence. The detector needs no reset before the next frame.
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), "Lokale Weckwort-Erkennung fehlgeschlagen.");
  EXPECT_EQ(detect_wake_word(*detector, frame), true);
}

TEST_F(WakeDetectorTest, DiagnosticsDescribeCandidatesAndEveryAlternative) {
  const std::string candidate = grammar_result("hey velka", 0.72, 0.95);
  // The first entry already confirms the phrase. The others are there to show that the output goes
  // on to the end of the list, even past the three ranks that can confirm.
  const std::string final_result =
      alternatives({alternative(250, "hey", "velka"), alternative(249, "hallo", "welt"),
                    alternative(248.5, "hi", "velka"), alternative(240, "velka", "hey")});
  // Just the exact value "1" switches the output on; "true" and a "1" with a space before it leave
  // it off.
  for (const char* value : {"1", "true", " 1"}) {
    SCOPED_TRACE(value);
    // Set before detect_once, which loads a new detector each time. It ends with the loop's round,
    // so the values do not mix.
    ScopedEnv diagnostics({{"VELKA_WAKE_DIAGNOSTICS", std::string(value)}});
    ::testing::internal::CaptureStderr();
    Result<bool> heard = detect_once(candidate, final_result);
    std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(heard, true);
    if (std::string_view(value) != "1") {
      EXPECT_EQ(written, "");
      continue;
    }
    // "accepted" is the verdict of the whole check and so the same on each line: rank 1 shows it
    // although neither word fits, and rank 3 although its gap of 10 is too large. Gaps have two
    // decimals, such as 250 - 248.5 = 1.50.
    EXPECT_EQ(written,
              "wake candidate: exact=true words=2 confidence=Some(0.72) eligible=true\n"
              "wake verification: rank=0 gap=0.00 words=2 name=true greeting=true accepted=true\n"
              "wake verification: rank=1 gap=1.00 words=2 name=false greeting=false "
              "accepted=true\n"
              "wake verification: rank=2 gap=1.50 words=2 name=true greeting=true accepted=true\n"
              "wake verification: rank=3 gap=10.00 words=2 name=true greeting=true "
              "accepted=true\n");
  }
}

}  // namespace
}  // namespace velka::voice
