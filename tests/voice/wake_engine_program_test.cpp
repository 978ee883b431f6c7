// Switching the wake word on in the headless program: arming loads the
// wake-word engine of a staged program copy before it opens the microphone,
// and every failure leaves the wake word off, saved as off, with nothing of
// the engine loaded.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "support/headless_velka.hpp"
#include "support/program_copy.hpp"
#include "support/temp_home.hpp"
#include "support/wake_engine.hpp"

namespace velka::testing {
namespace {

namespace fs = std::filesystem;

// Splits at newlines. Empty text gives no lines at all, and a final newline adds no empty last
// entry, so a log can be compared with an exact list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WakeEngineProgram, ArmingLoadsTheEngineFirstAndAFailureSwitchesOff) {
  // Each kind lets arming get one step further before it fails: at the library, at the model, at
  // the microphone.
  enum class Engine { kNone, kReal, kFake };
  struct Case {
    std::string name;
    Engine engine;
  };
  const std::vector<Case> cases = {
      {"no library in either place", Engine::kNone},
      {"the real library with an empty model", Engine::kReal},
      {"the stand-in library", Engine::kFake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Home and program copy are made anew for each case, so the saved settings and the engine log
    // hold nothing of the case before.
    TempHome home;
    ProgramCopy program({});
    fs::path model;
    if (c.engine == Engine::kReal) {
      ASSERT_TRUE(fs::is_regular_file(staged_wake_library()))
          << "scripts/setup fetches the library and the build stages it";
      // The path is compared as text in the error message below, so symbolic links are resolved
      // first.
      model = fs::canonical(stage_wake_engine(program, staged_wake_library()));
    } else if (c.engine == Engine::kFake) {
      model = fs::canonical(stage_wake_engine(program, fake_wake_library()));
    }
    // All three cases run without a microphone. The first two must still report the engine's
    // error, which shows that the engine is tried before the microphone.
    put(home.root() / "no-microphone.json", R"({"device":null})");
    auto env = home.env();
    env["VELKA_AUDIO_SOURCE"] = (home.root() / "no-microphone.json").string();
    env["VELKA_FAKE_VOSK_LOG"] = (home.root() / "vosk.log").string();
    env["VELKA_FAKE_VOSK_SCRIPT"] = std::nullopt;
    HeadlessVelka velka(env, {}, program.program());

    Line reply = velka.call("wake_set_enabled", json::Value::object({{"enabled", true}}));
    const std::string expected =
        c.engine == Engine::kNone ? "Die lokale Weckwort-Bibliothek fehlt."
        : c.engine == Engine::kReal
            ? "Weckwort-Modell konnte nicht geladen werden: " + model.string()
            : "Kein Mikrofon gefunden.";
    EXPECT_EQ(reply.error(), expected) << reply.raw;
    // The reason for the failure stands only in the reply above: the status is plainly off, with a
    // null error.
    Line status = velka.call("wake_status");
    EXPECT_EQ(status.ok_text(), R"({"enabled":false,"phase":"off","captureId":null,"error":null})");
    auto saved = json::parse(slurp(home.app_dir() / "speech.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved->find("wake_enabled"), json::Value(false));

    std::vector<std::string> log = lines_of(slurp(home.root() / "vosk.log"));
    if (c.engine != Engine::kFake) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // The whole list is compared, so an extra, missing or reordered call fails. The model and both
    // recognizers are each freed once, the recognizers before the model they were made from.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "vosk_model_new\t" + model.string(),
                       "vosk_recognizer_new_grm\tmodel1\t16000\t[\"hey velka\", \"[unk]\"]",
                       "vosk_recognizer_new\tmodel1\t16000",
                       "vosk_recognizer_set_max_alternatives\trec2\t5",
                       "vosk_recognizer_set_words\trec2\t1", "vosk_recognizer_set_words\trec1\t1",
                       "vosk_recognizer_free\trec1", "vosk_recognizer_free\trec2",
                       "vosk_model_free\tmodel1"}));
  }
}

}  // namespace
}  // namespace velka::testing
