// The speech settings and the two speech keys through the program: the file
// speech.json, the origin files beside it, and the entries in a real
// gnome-keyring of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/run_together.hpp"
#include "support/speech_server.hpp"
#include "support/temp_home.hpp"
#include "voice/speech/speech.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;

// Compared as one string, so member order, the key flags and "recovered" are checked along with
// the values. The test of dropped members derives its expected text from this one.
constexpr const char* kDefaults =
    R"({"settings":{"language":"de","server":{"url":"","model":"whisper-1"},)"
    R"("tts":{"url":"","model":"tts-1","voice":"alloy","speed":100},"wake_enabled":false},)"
    R"("has_api_key":false,"has_tts_api_key":false,"recovered":false})";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, just like an empty file, so absence is checked with fs::exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folds both outcomes into one string. Errors that end in a reason from the system are compared by
// their start, with rfind(prefix, 0) equal to 0.
std::string answer(const testing::Line& line) {
  return line.find("ok") ? line.ok_text() : "error: " + line.error();
}

// A program with its own HOME, hooks on and a short speech time limit.
struct Program {
  explicit Program(testing::TempHome& home,
                   std::map<std::string, std::optional<std::string>> extra = {})
      : velka([&] {
          auto env = home.env();
          env["VELKA_TEST_HOOKS"] = "1";
          env["VELKA_TEST_SPEECH_WAIT_MS"] = "10000";
          for (auto& [k, v] : extra) env[k] = v;
          return env;
        }()) {}
  std::string call(const std::string& cmd, json::Value args = json::Object{}) {
    return answer(velka.call(cmd, args));
  }
  std::string set(const std::string& settings_json) {
    return call("speech_settings_set",
                json::Value::object({{"settings", *json::parse(settings_json)}}));
  }
  testing::HeadlessVelka velka;
};

TEST(SpeechSettingsCommands, NoFileAnswersTheDefaultsAndWritesNothing) {
  testing::TempHome home;
  Program p(home);
  EXPECT_EQ(p.call("speech_settings_get"), kDefaults);
  EXPECT_FALSE(fs::exists(home.app_dir() / "speech.json"));
}

TEST(SpeechSettingsCommands, ADamagedFileIsSetAsideAndReportedOnce) {
  // One case each for broken syntax, a speed that is no whole number, a language in capitals and a
  // member given twice. One bad value is enough to set the whole file aside.
  const char* damaged[] = {"{", R"({"tts":{"speed":100.5}})", R"({"language":"DE"})",
                           R"({"language":"de","language":"en"})"};
  for (const char* text : damaged) {
    testing::TempHome home;
    fs::create_directories(home.app_dir());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(home.app_dir() / "speech.json") << text;
    Program p(home);
    std::string first = p.call("speech_settings_get");
    EXPECT_NE(first.find(R"("recovered":true)"), std::string::npos) << text;
    // This answer has "recovered" false again, and speech.json stays absent: recovering does not
    // write the defaults.
    EXPECT_EQ(p.call("speech_settings_get"), kDefaults) << text;
    EXPECT_EQ(slurp(home.app_dir() / "speech.json.bak"), text);
    EXPECT_FALSE(fs::exists(home.app_dir() / "speech.json"));
  }
}

TEST(SpeechSettingsCommands, UnknownMembersAreDroppedAndSetWritesTheWholeRecord) {
  testing::TempHome home;
  fs::create_directories(home.app_dir());
  std::ofstream(home.app_dir() / "speech.json") << R"({"language":"en","x":[1]})";
  Program p(home);
  std::string english = kDefaults;
  // The search text includes its quotes, so four characters replace four and the rest stays as in
  // kDefaults: members the file leaves out are filled with defaults.
  english.replace(english.find(R"("de")"), 4, R"("en")");
  EXPECT_EQ(p.call("speech_settings_get"), english);

  // wake_enabled true is not taken: only the wake switch changes it.
  EXPECT_EQ(
      p.set(R"({"language":"auto","server":{"url":"http://a/","model":"m"},)"
            R"("tts":{"url":"http://b","model":"t","voice":"v","speed":150},"wake_enabled":true})"),
      "null");
  // The record is written indented, without a final newline and without the flags that belong to
  // the reply. The address keeps its trailing slash here.
  EXPECT_EQ(slurp(home.app_dir() / "speech.json"),
            "{\n  \"language\": \"auto\",\n  \"server\": {\n    \"url\": \"http://a/\",\n"
            "    \"model\": \"m\"\n  },\n  \"tts\": {\n    \"url\": \"http://b\",\n"
            "    \"model\": \"t\",\n    \"voice\": \"v\",\n    \"speed\": 150\n  },\n"
            "  \"wake_enabled\": false\n}");
  EXPECT_FALSE(fs::exists(home.app_dir() / "speech.json.tmp"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "speech.json.bak"));
}

TEST(SpeechSettingsCommands, AFailedWriteKeepsFileAndSettings) {
  testing::TempHome home;
  Program p(home);
  ASSERT_EQ(p.set(R"({"language":"en"})"), "null");
  std::string before = slurp(home.app_dir() / "speech.json");
  // A directory under the temporary file's name makes opening it for writing fail, whatever rights
  // the user has. The program must then go on answering "en", so the new settings may not be taken
  // over before the write has succeeded.
  fs::create_directories(home.app_dir() / "speech.json.tmp");
  EXPECT_EQ(p.set(R"({"language":"auto"})")
                .rfind("error: Die Einstellungen konnten nicht gespeichert werden: ", 0),
            0u);
  EXPECT_EQ(slurp(home.app_dir() / "speech.json"), before);
  EXPECT_NE(p.call("speech_settings_get").find(R"("language":"en")"), std::string::npos);
}

TEST(SpeechSettingsCommands, ConcurrentSetsLeaveTheFileOfTheLastOne) {
  testing::TempHome home;
  Program p(home);
  constexpr int kSets = 20;
  for (int i = 0; i < kSets; ++i) {
    json::Value settings = *json::parse(R"({"tts":{"voice":"v)" + std::to_string(i) + R"("}})");
    // Sent without waiting for replies, so that several sets can be under way at once. Ids from
    // 1000 up tie each reply to its request, in whatever order they arrive.
    p.velka.send_line(json::to_text(
        json::Value::object({{"id", 1000 + i},
                             {"label", "main"},
                             {"cmd", "speech_settings_set"},
                             {"args", json::Value::object({{"settings", settings}})}})));
  }
  for (int i = 0; i < kSets; ++i) {
    auto reply = p.velka.wait_for(
        [i](const json::Value& v) { return v.find("id") && v.find("id")->get_i64() == 1000 + i; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok_text(), "null");
  }
  auto view = *json::parse(p.call("speech_settings_get"));
  auto file = *json::parse(slurp(home.app_dir() / "speech.json"));
  // Which voice wins is left open; reply and file just have to agree. Both go through to_text, so
  // the file's indentation plays no part.
  EXPECT_EQ(json::to_text(*view.find("settings")), json::to_text(file));
}

// The wake switch written while settings are being saved is never lost: a
// save copies the switch and writes under the same writer lock.
TEST(SpeechSettingsCommands, TheWakeSwitchSurvivesConcurrentSaves) {
  testing::TempHome home;
  auto speech = *voice::load_speech(home.app_dir());
  // The four threads share one lambda, so each draws its number here. Thread 0 writes the switch
  // in place of one save, which makes 99 saves and one switch write.
  std::atomic<int> turn{0};
  auto failures = testing::run_together(4, [&]() -> std::string {
    int me = turn++;
    for (int i = 0; i < 25; ++i) {
      if (me == 0 && i == 10) {
        if (!voice::save_wake_enabled(*speech, true)) return "wake";
        continue;
      }
      // A new record has wake_enabled false. A save that took the switch from this argument would
      // turn it off again after thread 0 had turned it on.
      records::SpeechSettings next;
      next.tts.voice = "v" + std::to_string(me) + "-" + std::to_string(i);
      if (auto saved = voice::speech_settings_set(*speech, next); !saved) return saved.error();
    }
    return "";
  });
  EXPECT_TRUE(failures.empty());
  auto now = voice::speech_settings(*speech);
  EXPECT_TRUE(now.wake_enabled);
  EXPECT_EQ(voice::load_speech_settings(home.app_dir() / "speech.json").settings, now);
}

// Looks the entry up with a separate program, so the checks do not rest on velka's own answers. No
// entry gives an empty string; a tool that cannot be run gives a text that matches neither that
// nor a key.
std::string secret_tool(const testing::KeyringSession& session, const std::string& account) {
  platform::SpawnOptions o;
  o.argv = {"secret-tool", "lookup", "service", "de.orx-systems.velka", "account", account};
  o.env = session.env();
  auto run = platform::run_child(o, "", std::chrono::seconds(20));
  return run ? run->out : "secret-tool: " + run.error();
}

TEST(SpeechKeys, KeysFollowTheirServerAddress) {
  auto& session = testing::keyring_session();
  testing::SpeechServer server;
  testing::TempHome home;
  Program p(home, session.env());
  const std::string base = server.base();
  auto key = [&](const char* cmd, json::Value k) {
    return p.call(cmd, json::Value::object({{"key", std::move(k)}}));
  };
  auto has_key = [&] {
    return p.call("speech_settings_get").find(R"("has_api_key":true)") != std::string::npos;
  };
  ASSERT_EQ(key("speech_api_key_set", nullptr), "null");  // neither entry nor origin

  // No address, or only slashes and spaces: refused, nothing changed.
  ASSERT_EQ(p.set(R"({"server":{"url":"  //  "}})"), "null");
  EXPECT_EQ(key("speech_api_key_set", "sk-0"), "error: Bitte zuerst eine Server-URL eintragen.");
  EXPECT_EQ(secret_tool(session, "speech-server"), "");

  ASSERT_EQ(p.set(R"({"server":{"url":")" + base + R"(/"}})"), "null");
  EXPECT_EQ(key("speech_api_key_set", "  sk-1  "), "null");
  EXPECT_EQ(secret_tool(session, "speech-server"), "sk-1");
  // The key was stored without its spaces and the origin without the trailing slash. The key
  // counts as present while the address, trimmed in the same way, equals this text.
  EXPECT_EQ(slurp(home.app_dir() / "speech-key-origin"), base);
  EXPECT_TRUE(has_key());
  ASSERT_EQ(p.set(R"({"server":{"url":"  )" + base + R"("}})"), "null");
  EXPECT_TRUE(has_key());
  std::string upper = base;
  upper.replace(0, 4, "HTTP");
  ASSERT_EQ(p.set(R"({"server":{"url":")" + upper + R"("}})"), "null");
  EXPECT_FALSE(has_key());
  EXPECT_EQ(secret_tool(session, "speech-server"), "sk-1");  // kept for its address

  // A failed origin write: the old key is gone, no stale pair remains.
  ASSERT_EQ(p.set(R"({"server":{"url":")" + base + R"("}})"), "null");
  // The directory makes the write of the origin fail. Neither sk-1 nor sk-2 may remain after that,
  // because a key counts just together with the origin written for it.
  fs::create_directories(home.app_dir() / "speech-key-origin.tmp");
  EXPECT_EQ(key("speech_api_key_set", "sk-2")
                .rfind("error: Serverbindung konnte nicht gespeichert werden: ", 0),
            0u);
  EXPECT_EQ(secret_tool(session, "speech-server"), "");
  fs::remove(home.app_dir() / "speech-key-origin.tmp");
  // A key of blanks is empty after trimming and works as a removal, origin file included.
  EXPECT_EQ(key("speech_api_key_set", "   "), "null");
  EXPECT_FALSE(fs::exists(home.app_dir() / "speech-key-origin"));

  // The output key: the address must give an http(s) endpoint; the origin is
  // the address, not the endpoint.
  ASSERT_EQ(p.set(R"({"tts":{"url":"ftp://h"}})"), "null");
  EXPECT_EQ(key("speech_tts_api_key_set", "sk-3"),
            "error: Ungültige Server-URL für die Sprachausgabe.");
  ASSERT_EQ(p.set(R"({"tts":{"url":")" + base + R"(/v1/"}})"), "null");
  EXPECT_EQ(key("speech_tts_api_key_set", "sk-3"), "null");
  EXPECT_EQ(slurp(home.app_dir() / "speech-tts-key-origin"), base + "/v1");
  EXPECT_EQ(secret_tool(session, "speech-output-server"), "sk-3");
  EXPECT_NE(p.call("speech_settings_get").find(R"("has_tts_api_key":true)"), std::string::npos);

  // The key goes to the matching address as a bearer, and nowhere else.
  EXPECT_NE(
      p.call("speech_tts_synthesize", json::Value::object({{"text", "Hallo"}})).find("audio/mpeg"),
      std::string::npos);
  // The capital scheme still reaches the server but no longer matches the origin, so the second
  // request has to go out without a key rather than fail.
  ASSERT_EQ(p.set(R"({"tts":{"url":")" + upper + R"(/v1"}})"), "null");
  EXPECT_NE(
      p.call("speech_tts_synthesize", json::Value::object({{"text", "Hallo"}})).find("audio/mpeg"),
      std::string::npos);
  auto log = server.log().as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(*log[0].find("headers")->find("authorization")->get_string(), "Bearer sk-3");
  EXPECT_EQ(log[1].find("headers")->find("authorization"), nullptr);
  EXPECT_EQ(key("speech_tts_api_key_set", nullptr), "null");

  // No key text in any file or output of the program.
  p.velka.close_and_wait();
  std::string output = p.velka.stderr_text();
  for (const auto& line : p.velka.plain_lines()) output += line;
  EXPECT_EQ(output.find("sk-"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (entry.is_regular_file()) EXPECT_EQ(slurp(entry.path()).find("sk-"), std::string::npos);
  }
}

TEST(SpeechKeys, WithoutASecretServiceKeysFailAndNothingIsSent) {
  testing::SpeechServer server;
  testing::TempHome home;
  fs::create_directories(home.app_dir());
  // Addresses and origins match from the start, so the unreachable secret service is the one thing
  // that stands in the way of the keys.
  std::ofstream(home.app_dir() / "speech.json")
      << R"({"server":{"url":")" << server.base() << R"("},"tts":{"url":")" << server.base()
      << R"("}})";
  std::ofstream(home.app_dir() / "speech-tts-key-origin") << server.base();
  std::ofstream(home.app_dir() / "speech-key-origin") << server.base();
  Program p(home, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string()}});
  const std::string unreachable = "error: Schlüsselspeicher nicht erreichbar: ";
  for (const char* cmd : {"speech_api_key_set", "speech_tts_api_key_set"}) {
    EXPECT_EQ(p.call(cmd, json::Value::object({{"key", "sk-1"}})).rfind(unreachable, 0), 0u) << cmd;
    EXPECT_EQ(p.call(cmd, json::Value::object({{"key", nullptr}})).rfind(unreachable, 0), 0u)
        << cmd;
  }
  std::string view = p.call("speech_settings_get");
  // Reading the settings still works: an unreachable keyring shows as no key, not as an error.
  EXPECT_NE(view.find(R"("has_api_key":false,"has_tts_api_key":false)"), std::string::npos);
  // Where the origin does not match, a request goes out without a key. Here it matches, so the
  // failed lookup has to stop the request.
  EXPECT_EQ(p.call("speech_tts_synthesize", json::Value::object({{"text", "Hallo"}}))
                .rfind(unreachable, 0),
            0u);
  EXPECT_TRUE(server.log().as_array().empty());
}

}  // namespace
}  // namespace velka
