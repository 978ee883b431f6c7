// What the README says of the program's answers, checked against the program
// itself (the headless shell, no Secret Service on the session bus).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/headless_velka.hpp"

namespace velka {
namespace {

using testing::HeadlessVelka;

// The README with every run of white space as one space, so that a quote
// broken across lines reads as one.
std::string readme() {
  std::ifstream in(std::string(VELKA_SOURCE_DIR) + "/README.md");
  std::string text(std::istreambuf_iterator<char>(in), {});
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST(Readme, QuotesTheKeyStoreFailuresAsTheCommandsAnswerThem) {
  HeadlessVelka velka({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_TRUE(velka
                  .call("speech_settings_set",
                        *json::parse(R"({"settings":{"server":{"url":"http://127.0.0.1:9"}}})"))
                  .find("ok"));
  const std::string text = readme();
  for (const char* cmd : {"harness_api_key_set", "speech_api_key_set"}) {
    std::string error = velka.call(cmd, json::Value::object({{"key", "k"}})).error();
    // The fixed part before the store's own message.
    std::string fixed = error.substr(0, error.find(": ") + 2);
    ASSERT_TRUE(fixed.starts_with("Schlüsselspeicher nicht ")) << cmd << ": " << error;
    EXPECT_NE(text.find("\"" + fixed + "…\""), std::string::npos) << cmd << ": " << fixed;
  }
  EXPECT_EQ(velka.close_and_wait().code, 0);
}

TEST(Readme, TheScriptedMicrophoneEntryNeedsTheTestHooks) {
  EXPECT_NE(readme().find(R"(`{"test":"audio_source"}` (only with `VELKA_TEST_HOOKS=1`)"),
            std::string::npos);
  for (bool hooks : {false, true}) {
    HeadlessVelka velka(
        {{"VELKA_TEST_HOOKS", hooks ? std::optional<std::string>("1") : std::nullopt}});
    json::Value answer = velka.test(json::Value::object({{"test", "audio_source"}}));
    EXPECT_EQ(answer.find("openings") != nullptr, hooks) << json::to_text(answer);
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
}

}  // namespace
}  // namespace velka
