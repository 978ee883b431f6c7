// The ghost question: the request body's limits, the service address, and
// `ghost_ask` through the headless program against the fake model service
// (plain chat completions), with a one-second time limit.
#include "agents/ghost.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "harness/harness_api_key.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_credentials.hpp"
#include "support/headless_velka.hpp"
#include "support/program_children.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"
#include "support/wake_engine.hpp"

namespace velka::agents {
namespace {

using records::ghost::Message;

// One message stands for every refused history, so the tables below can tell a refusal from other
// failures but not which limit was hit.
const std::string kRefused =
    "Ghost-Verlauf zu groß oder ungültig. Bitte einen neuen Ghost-Chat starten.";
// The request must carry this text byte for byte. Its length is checked separately, and each
// umlaut counts as two bytes there.
const std::string kSystem =
    "Du bist Velka im Ghost-Modus. Beantworte ausschließlich Fragen, ohne Emojis. Du hast keine "
    "Werkzeuge, kein Gedächtnis, keine Dateien und keinen Zugriff auf andere Chats. Bilder, die "
    "der Nutzer anhängt, darfst du ansehen. Behaupte niemals, etwas gespeichert, gelöscht oder "
    "außerhalb dieses Chats ausgeführt zu haben.";

// The failure's message, or "(accepted)".
template <class T>
std::string failure(const Result<T>& result) {
  // The placeholder lets a call that wrongly succeeds show up as a plain text mismatch, without
  // asking a success for its error.
  return result ? "(accepted)" : result.error();
}

json::Value user(json::Value content) {
  return json::Object{{"role", "user"}, {"content", std::move(content)}};
}
json::Value assistant(json::Value content) {
  return json::Object{{"role", "assistant"}, {"content", std::move(content)}};
}
json::Value text_part(std::string text) {
  return json::Object{{"type", "text"}, {"text", std::move(text)}};
}
// An image part whose URL is `bytes` long in all.
json::Value image_part(std::size_t bytes = 40, std::string prefix = "data:image/png;base64,") {
  // The prefix counts towards the length, so `bytes` must be at least the prefix's size; a smaller
  // number would wrap around in the unsigned subtraction. The default of 40 gives the 22-byte PNG
  // prefix and 18 letters.
  std::string url = prefix + std::string(bytes - prefix.size(), 'A');
  return json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", url}}}};
}
// Takes the URL as it is, for the rows that need a malformed or foreign one.
json::Value image_url(std::string url) {
  return json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", std::move(url)}}}};
}
// `n` messages, user and assistant alternating, the last one from the user.
json::Array exchange(std::size_t n) {
  json::Array out;
  for (std::size_t i = 0; i < n; ++i) {
    // Counting from the end fixes the last role: at i = n - 1 the difference is 1, which is odd,
    // hence a user. An even n therefore starts with an assistant: exchange(2) is assistant, user.
    out.push_back((n - i) % 2 == 1 ? user("Frage") : assistant("Antwort"));
  }
  return out;
}
// Even the histories meant to be refused have to decode, so that the refusal is shown to come from
// the request body's own checks. If decoding fails, the test is marked failed and goes on with an
// empty list.
std::vector<Message> decode(const json::Array& messages) {
  auto decoded = records::ghost_messages_from_value(json::Value(messages));
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded.value_or(std::vector<Message>{});
}

// The expected text also pins the fixed settings and the order of keys, with the system message
// placed before the user's question.
TEST(GhostRequestBody, OneQuestionGivesTheFixedBody) {
  EXPECT_EQ(kSystem.size(), 321u);
  auto body = ghost_request_body(decode({user("Hallo")}));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(json::to_text(*body),
            R"({"max_tokens":4096,"messages":[{"content":)" + json::quote(kSystem) +
                R"(,"role":"system"},{"content":"Hallo","role":"user"}],)"
                R"("model":"chat-noreasoning","store":false,"stream":false})");
}

// Strings pass through untouched, leading blanks and an empty assistant answer included. List
// parts are built anew, so "detail" and "cache" must not reach the service.
TEST(GhostRequestBody, ContentIsCopiedAndPartsRebuiltWithTheirOwnKeysOnly) {
  json::Value extra_image = json::Object{
      {"type", "image_url"},
      {"detail", "high"},
      {"image_url", json::Object{{"url", "data:image/webp;base64,QUJD"}, {"detail", "low"}}}};
  json::Value extra_text = json::Object{{"type", "text"}, {"text", "Bild:"}, {"cache", true}};
  auto body = ghost_request_body(
      decode({user("  vorne"), assistant(""), user(json::Array{extra_text, extra_image})}));
  ASSERT_TRUE(body) << body.error();
  const auto& messages = body->find("messages")->as_array();
  // Three messages went in; the fourth is the system prompt at index 0, which is why the checks
  // start at 1.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(json::to_text(messages[1]), R"({"content":"  vorne","role":"user"})");
  EXPECT_EQ(json::to_text(messages[2]), R"({"content":"","role":"assistant"})");
  EXPECT_EQ(json::to_text(messages[3]),
            R"({"content":[{"text":"Bild:","type":"text"},)"
            R"({"image_url":{"url":"data:image/webp;base64,QUJD"},"type":"image_url"}],)"
            R"("role":"user"})");
}

TEST(GhostRequestBody, LimitsAsATable) {
  const std::string prefix = "data:image/jpeg;base64,";
  // These images are 40 bytes each, far below the size limits, so rows using them test counts
  // alone.
  json::Array four_images{image_part(), image_part(), image_part(), image_part()};
  json::Array five_images = four_images;
  five_images.push_back(image_part());
  json::Array six_parts = five_images;
  six_parts.push_back(text_part("x"));
  auto with_system = exchange(3);
  // Replaces the first of three messages, so the history still ends with a user and the role is
  // the sole reason to refuse it.
  with_system[0] = json::Object{{"role", "system"}, {"content", "x"}};
  // Assistant, user, assistant: the roles still alternate, but the last message is not a question.
  auto last_assistant = exchange(2);
  last_assistant.push_back(assistant("x"));
  // 60,000 bytes of text in all: 59,998 ASCII bytes and one two-byte letter.
  std::string texts = std::string(59998, 'a');
  // Most limits appear as a pair around the boundary. Text is counted in bytes: 59,998 letters
  // plus "äa" are 60,000 letters but 60,001 bytes, so counting letters would wrongly accept that
  // row. Image limits count whole URLs: four of 4,000,000 bytes just fit, and a further one of 23
  // bytes, the PNG prefix and one letter, is too much. That row spreads its five images over two
  // messages because one message may hold four at most.
  struct Row {
    const char* name;
    json::Array messages;
    bool accepted;
  } rows[] = {
      {"empty list", {}, false},
      {"40 messages", exchange(40), true},
      {"41 messages", exchange(41), false},
      {"ends with assistant", last_assistant, false},
      {"a system message", with_system, false},
      {"assistant with a list", {assistant(json::Array{text_part("x")}), user("x")}, false},
      {"user with an empty list", {user(json::Array{})}, false},
      {"user with six parts", {user(six_parts)}, false},
      {"null content", {user(nullptr)}, false},
      {"number content", {user(5)}, false},
      {"object content", {user(json::Object{{"text", "x"}})}, false},
      {"part without type", {user(json::Array{json::Object{{"text", "x"}}})}, false},
      {"part of another type", {user(json::Array{json::Object{{"type", "audio"}}})}, false},
      {"text part with a number",
       {user(json::Array{json::Object{{"type", "text"}, {"text", 1}}})},
       false},
      {"gif image", {user(json::Array{image_url("data:image/gif;base64,QUJD")})}, false},
      {"only a prefix", {user(json::Array{image_url(prefix)})}, false},
      {"line break", {user(json::Array{image_url(prefix + "QU\nJD")})}, false},
      {"minus", {user(json::Array{image_url(prefix + "QU-JD")})}, false},
      {"underscore", {user(json::Array{image_url(prefix + "QU_JD")})}, false},
      {"url of 4,000,000 bytes", {user(json::Array{image_part(4000000, prefix)})}, true},
      {"url of 4,000,001 bytes", {user(json::Array{image_part(4000001, prefix)})}, false},
      {"image url not a string",
       {user(json::Array{
           json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", 1}}}}})},
       false},
      {"five images in one message", {user(five_images)}, false},
      {"four and four images", {user(four_images), assistant("a"), user(four_images)}, true},
      {"a ninth image",
       {user(four_images), assistant("a"), user(four_images), assistant("b"),
        user(json::Array{image_part()})},
       false},
      {"16,000,000 image bytes",
       {user(json::Array{image_part(4000000), image_part(4000000), image_part(4000000),
                         image_part(4000000)})},
       true},
      {"more than 16,000,000 image bytes",
       {user(json::Array{image_part(4000000), image_part(4000000)}), assistant("a"),
        user(json::Array{image_part(4000000), image_part(4000000), image_part(23)})},
       false},
      {"60,000 text bytes", {user(texts + "ä")}, true},
      {"60,001 text bytes", {user(texts + "äa")}, false},
      {"60,001 bytes over parts and messages",
       {user(std::string(30000, 'a')), assistant(std::string(30000, 'b')),
        user(json::Array{text_part("c")})},
       false},
  };
  // The row's name goes into the failure output, as the refusal message is the same for all of
  // them.
  for (auto& row : rows) {
    auto body = ghost_request_body(decode(row.messages));
    if (row.accepted) {
      EXPECT_TRUE(body) << row.name << ": " << body.error();
    } else {
      EXPECT_EQ(failure(body), kRefused) << row.name;
    }
  }
}

// An empty `want` means the address is refused. Outer blanks and trailing slashes are dropped
// before the path is added. Plain http is accepted for the loopback hosts in the table, and the
// host must match as a whole: 127.0.0.1.example.org merely begins like one. User data and a query
// are refused even with https.
TEST(GhostEndpoint, AddressesAsATable) {
  struct Row {
    std::optional<std::string> base;
    std::string want;
  } rows[] = {
      {"https://api.example.de", "https://api.example.de/v1/chat/completions"},
      {"https://api.example.de/orx//", "https://api.example.de/orx/v1/chat/completions"},
      {" http://127.0.0.1:8080/ ", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://localhost:9", "http://localhost:9/v1/chat/completions"},
      {"http://[::1]:9/", "http://[::1]:9/v1/chat/completions"},
      {std::nullopt, ""},
      {"", ""},
      {"http://example.org", ""},
      {"http://127.0.0.1.example.org/", ""},
      {"ftp://127.0.0.1/", ""},
      {"https://user:pw@api.example.de", ""},
      {"https://api.example.de/?q=1", ""},
      {"kein Link", ""},
  };
  for (const auto& row : rows) {
    auto got = ghost_endpoint(row.base);
    // A missing address is printed as "none", which keeps it apart from the empty one in the
    // output.
    if (row.want.empty()) {
      EXPECT_EQ(failure(got), "Ghost-Verbindung nicht verfügbar.") << row.base.value_or("none");
    } else {
      EXPECT_EQ(got.value_or(got.error()), row.want);
    }
  }
}

// A loopback port that nobody listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system to pick a free one;
  // getsockname then tells which it was. Closing the socket without ever listening leaves a port
  // where connections are refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into a URL.
  return ntohs(a.sin_port);
}

// Calls `ghost_ask` directly, without the program. Each failure before the closed-port case has to
// happen before any connection is made, which the shared server's empty log proves for all of them
// together.
TEST(GhostAsk, NothingIsSentWithoutKeyOrUsableAddress) {
  testing::ScriptedServer model("tests/fakes/fake-model-server.mjs");
  // Without this a key in the tester's own environment would be found, and the missing-key case
  // would not fail.
  testing::ScopedEnv env({{"OPENAI_API_KEY", std::nullopt}});
  testing::FakeCredentials store;
  auto no_key = [&] { return harness::harness_api_key(store); };
  // The key is handed over as a function that can itself fail, so its error can become the answer
  // to the question.
  auto key = []() -> Result<std::string> { return "sk-ghost"; };
  auto hello = [] { return decode({user("Hallo")}); };
  GhostAskOptions to_fake{model.base(), std::chrono::milliseconds(1000)};

  EXPECT_EQ(failure(ghost_ask(hello(), no_key, to_fake)),
            "Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen.");
  // Here the key and address are usable, so the empty history is the one reason left to refuse.
  EXPECT_EQ(failure(ghost_ask(decode({}), key, to_fake)), kRefused);
  const std::optional<std::string> unusable[] = {std::nullopt, "http://example.org"};
  for (const auto& base : unusable) {
    EXPECT_EQ(failure(ghost_ask(hello(), key, {base, std::chrono::milliseconds(1000)})),
              "Ghost-Verbindung nicht verfügbar.");
  }
  // Read after all the refused calls, so one stray request from any of them would show.
  EXPECT_TRUE(model.log().as_array().empty());

  // A refused connection gives the same message as a service that stays silent until the limit.
  GhostAskOptions closed{"http://127.0.0.1:" + std::to_string(closed_port()),
                         std::chrono::milliseconds(1000)};
  EXPECT_EQ(failure(ghost_ask(hello(), key, closed)),
            "ORX nicht erreichbar oder Zeitlimit erreicht.");
}

// Every file below HOME with its bytes, but for the folders of the Codex app
// server, which starts on its own after the program.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // The iterator is advanced by hand because skipping a folder needs a call on the iterator
  // itself, which a range-based loop would hide.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".codex" || name == ".cache")) {
      // Keeps the next increment from entering the folder. The names are matched at every depth,
      // not just directly below the root.
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      // Sockets, pipes and other special files are passed over, as they have no content to
      // compare.
      out[it->path().string()] = testing::slurp(it->path());
    }
  }
  return out;
}

// Each test gets its own model server, home and running program. The program is declared last, so
// it is destroyed first, while its server and home still exist. It is optional because it can
// start only after SetUp has built its environment.
class GhostCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = home_.env();
    // The bus address names a socket inside the temporary home, which keeps the program away from
    // the desktop session of the machine.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.root() / "no-bus").string();
    env["OPENAI_API_KEY"] = kKey;
    // The extra slashes carry the address clean-up through the whole program: the request must
    // still arrive at /v1/chat/completions.
    env["VELKA_ORX_URL"] = model_.base() + "//";
    env["VELKA_TEST_HOOKS"] = "1";
    // Read here, when the program starts, so a derived fixture has to change the limit in its
    // constructor; a test body would be too late.
    env["VELKA_TEST_GHOST_LIMIT_MS"] = limit_ms_;
    // The stand-in wake-word engine and a microphone source without a device:
    // arming fails the same way on every machine.
    testing::stage_wake_engine(program_, testing::fake_wake_library());
    testing::put(home_.root() / "no-microphone.json", R"({"device":null})");
    env["VELKA_AUDIO_SOURCE"] = (home_.root() / "no-microphone.json").string();
    velka_.emplace(env, std::vector<std::string>{}, program_.program());
    // A first answer means the start has set everything up.
    ASSERT_TRUE(velka_->call("wake_status").find("ok"));
    // An empty text is the good outcome. A fatal failure in SetUp keeps the test body from running
    // against a program that is not ready.
    ASSERT_EQ(testing::start_runs_over(velka_->pid()), "");
  }

  // The messages go out undecoded, so the program's own decoding and limits are part of what is
  // tested.
  testing::Line ask(const json::Array& messages) {
    return velka_->call("ghost_ask", json::Value::object({{"messages", json::Value(messages)}}));
  }

  // A distinctive value, so that searching replies and error output for it gives no chance
  // matches.
  static constexpr const char* kKey = "sk-ghost-5e4d3c2b1a";
  // The ghost question's time limit: short, so that a service that never
  // answers fails soon.
  std::string limit_ms_ = "1000";
  testing::ScriptedServer model_{"tests/fakes/fake-model-server.mjs"};
  testing::TempHome home_;
  testing::ProgramCopy program_{{}};
  std::optional<testing::HeadlessVelka> velka_;
};

// Covers one question from end to end: the text keeps its blanks and line break, exactly one
// request is sent, and neither the conversation nor the key is left behind in files, reply or
// error output.
TEST_F(GhostCommand, AsksOnceWithTheKeyAndAnswersTheTextUnchangedLeavingNoTrace) {
  // Has to be taken before the question, as it is what the files are compared with afterwards.
  auto before = files_below(home_.root());
  model_.script(R"([{"text":"  Hallo\n"}])");
  testing::Line reply = ask({user("Hallo")});
  EXPECT_EQ(reply.ok_text(), R"("  Hallo\n")");

  json::Value log = model_.log();
  ASSERT_EQ(log.as_array().size(), 1u);
  const json::Value& request = log.as_array()[0];
  EXPECT_EQ(*request.find("method"), json::Value("POST"));
  EXPECT_EQ(*request.find("url"), json::Value("/v1/chat/completions"));
  EXPECT_EQ(*request.find("headers")->find("authorization"),
            json::Value(std::string("Bearer ") + kKey));
  EXPECT_EQ(*request.find("headers")->find("content-type"), json::Value("application/json"));
  // Reuses the body builder, whose exact output has its own test, so this shows that the program
  // sends that body unaltered.
  EXPECT_EQ(json::to_text(*request.find("body")),
            json::to_text(*ghost_request_body(decode({user("Hallo")}))));

  auto after = files_below(home_.root());
  // Catches new files, which are missing from the first snapshot, and changed ones, whose bytes
  // differ.
  for (const auto& [name, bytes] : after) {
    auto it = before.find(name);
    EXPECT_TRUE(it != before.end() && it->second == bytes) << "changed: " << name;
  }
  // The loop cannot see deleted files. With nothing new, equal counts mean that nothing was
  // removed either.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(reply.raw.find(kKey), std::string::npos);
  // The program is ended first, so that anything it writes while closing is searched as well.
  velka_->close_and_wait();
  EXPECT_EQ(velka_->stderr_text().find(kKey), std::string::npos);
}

// A limit that a whole answer of a megabyte keeps also on a loaded machine.
class GhostCommandWithTime : public GhostCommand {
 protected:
  // The constructor body runs after the base class has set its one second and before SetUp passes
  // the value on, so 60 seconds reach the program.
  GhostCommandWithTime() { limit_ms_ = "60000"; }
};

// The message depends on how far the answer got: without a head in time the service counts as
// unreachable, whereas a body that stops part-way counts as interrupted. In both cases the
// question is not sent again.
TEST_F(GhostCommand, AServiceThatNeverAnswersWholeFailsAtTheLimit) {
  struct Row {
    const char* script;
    const char* want;
  } rows[] = {
      {R"({"lateHead":true})", "ORX nicht erreichbar oder Zeitlimit erreicht."},
      {R"({"stall":true})", "Ghost-Antwort unterbrochen."},
  };
  for (const auto& row : rows) {
    // Clears the server first, so that the count of one below covers this row alone.
    model_.reset();
    model_.script(std::string("[") + row.script + "]");
    EXPECT_EQ(ask({user("Hallo")}).error(), row.want) << row.script;
    EXPECT_EQ(model_.log().as_array().size(), 1u) << row.script;
  }
}

// The reasons are kept apart: an HTTP status, too many bytes, a body that is not JSON, and valid
// JSON without usable text. A text of nothing but blanks counts as no text, although blanks around
// a real answer are kept. The longer limit rules out a timeout as the cause.
TEST_F(GhostCommandWithTime, FailuresOfTheServiceAsATable) {
  struct Row {
    const char* script;
    const char* want;
  } rows[] = {
      {R"({"status":401})", "ORX-Anfrage fehlgeschlagen (HTTP 401)."},
      {R"({"status":302,"location":"/v1/chat/completions"})",
       "ORX-Anfrage fehlgeschlagen (HTTP 302)."},
      {R"({"size":1000001})", "Ghost-Antwort zu groß."},
      {R"({"body":"kein JSON"})", "Ungültige ORX-Antwort."},
      {R"({"reply":{"choices":[]}})", "ORX hat keinen Antworttext geliefert."},
      {R"({"reply":{"choices":[{"message":{"content":null}}]}})",
       "ORX hat keinen Antworttext geliefert."},
      {R"({"text":" \n\t "})", "ORX hat keinen Antworttext geliefert."},
      {R"({"reply":{"choices":[{"message":{}}]}})", "ORX hat keinen Antworttext geliefert."},
  };
  for (const auto& row : rows) {
    model_.reset();
    model_.script(std::string("[") + row.script + "]");
    EXPECT_EQ(ask({user("Hallo")}).error(), row.want) << row.script;
    // One request each: the redirect is not followed.
    EXPECT_EQ(model_.log().as_array().size(), 1u) << row.script;
  }
  // The counterpart to the refused 1,000,001 bytes: an answer of exactly 1,000,000 still gets
  // through.
  model_.reset();
  model_.script(R"([{"size":1000000,"text":"voll"}])");
  EXPECT_EQ(ask({user("Hallo")}).ok_text(), R"("voll")");
}

// Key and address are usable here, so the empty log shows that the history is judged before
// anything is sent. The first history is one message over the limit of 40, the second ends with an
// assistant.
TEST_F(GhostCommand, ABadHistorySendsNothing) {
  EXPECT_EQ(ask(exchange(41)).error(), kRefused);
  EXPECT_EQ(ask({user("a"), assistant("b")}).error(), kRefused);
  EXPECT_TRUE(model_.log().as_array().empty());
}

// Walks one program through off, paused and error in turn, so the order of the calls matters. At
// each step the command's answer must equal what `wake_status` reports.
TEST_F(GhostCommand, PausingTheWakeWordAnswersTheStatusWakeStatusKeeps) {
  // Despite its name this gives the whole status as JSON text, so the comparisons cover every
  // field. A failed call gives its raw line, which then shows in the output.
  auto phase = [](const testing::Line& line) {
    return line.find("ok") ? json::to_text(*line.find("ok")) : line.raw;
  };
  EXPECT_EQ(phase(velka_->call("wake_set_paused", json::Value::object({{"paused", true}}))),
            phase(velka_->call("wake_status")));
  // Pausing something that is switched off leaves it "off"; the pause is remembered and shows once
  // the wake word is switched on.
  EXPECT_EQ(*velka_->call("wake_status").find("ok")->find("phase"), json::Value("off"));
  // Switched on while paused: nothing is armed, the status reads "paused".
  auto on = velka_->call("wake_set_temporary", json::Value::object({{"enabled", true}}));
  ASSERT_TRUE(on.find("ok")) << on.raw;
  EXPECT_EQ(*on.find("ok")->find("phase"), json::Value("paused"));
  EXPECT_EQ(*on.find("ok")->find("enabled"), json::Value(true));
  EXPECT_EQ(phase(velka_->call("wake_status")), phase(on));
  // The pause ends: arming fails without a microphone, which the status tells.
  auto resumed = velka_->call("wake_set_paused", json::Value::object({{"paused", false}}));
  ASSERT_TRUE(resumed.find("ok")) << resumed.raw;
  EXPECT_EQ(*resumed.find("ok")->find("phase"), json::Value("error"));
  // The microphone file names no device, so this error is the same on a machine that does have a
  // microphone.
  EXPECT_EQ(*resumed.find("ok")->find("error"), json::Value("Kein Mikrofon gefunden."));
  EXPECT_EQ(phase(velka_->call("wake_status")), phase(resumed));
}

}  // namespace
}  // namespace velka::agents
