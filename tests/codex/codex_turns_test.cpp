// Codex turns through the running program: the first turn on a new thread and
// later ones, the events that stream back, one turn per chat, steering and
// interrupting, the limits, the turn text, images, auto-run, and what a
// failed start leaves behind.
#include <gtest/gtest.h>

#include <future>

#include "codex/codex_messages.hpp"
#include "codex/codex_turn_prep.hpp"
#include "codex_command_rig.hpp"
#include "codex_program_rig.hpp"
#include "platform/files.hpp"
#include "support/program_copy.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::args;
using testing::CodexProgram;
using testing::parse_or_null;

// A script text with @PROJECT@ standing for the project folder.
CodexProgram::Script script(std::string text) {
  // The text is captured by value because the returned function outlives this call: the rig runs
  // it later, once its project folder is known.
  return [text](const std::string& project) {
    std::string filled = text;
    // The scripts write the mark without quotes, so the JSON writer supplies them along with any
    // escaping: "cwd":@PROJECT@ becomes "cwd":"/some/folder".
    const std::string quoted = json::to_text(json::Value(project));
    // Each pass replaces one mark, nine characters long, and searches again from the front. The
    // loop ends because the folder put in does not contain the mark itself.
    for (std::size_t at; (at = filled.find("@PROJECT@")) != std::string::npos;) {
      filled.replace(at, 9, quoted);
    }
    auto value = json::parse(filled);
    // ADD_FAILURE records the parse error and goes on. An ASSERT would not compile here, since
    // this function returns a value; the caller gets a default value instead.
    if (!value) ADD_FAILURE() << value.error();
    return value ? *value : json::Value();
  };
}

// A fragment without the enclosing list: each use puts it between {"rules":[ and a comma, followed
// by the test's own rules. A new thread gets the id th-neu, while read and resume echo the
// requested id, so a test can name threads that were not made here. The read reports the project
// folder as the thread's cwd.
constexpr const char* kThreadRules = R"(
  {"method":"thread/start","actions":[{"reply":{"thread":{"id":"th-neu","cwd":"$params.cwd"}}}]},
  {"method":"thread/read","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":@PROJECT@}}}]},
  {"method":"thread/resume","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":"$params.cwd"}}}]})";

// Nothing is trimmed or checked here, so the program sees the text as the test wrote it. Tests
// with attachments add an "images" list to the returned object.
json::Value turn_args(const std::string& cwd, const std::string& thread, const std::string& text) {
  return args({{"cwd", cwd}, {"threadId", thread}, {"text", text}});
}

// The methods the app server received, in order, leaving out the handshake.
std::vector<std::string> methods(const testing::FakeCodex& fake) {
  std::vector<std::string> out;
  // The list also holds entries without a method, such as the file records that the journal test
  // further down looks for, so those are skipped before the names are compared.
  for (const auto& v : fake.received_values()) {
    const json::Value* m = v.find("method");
    if (m == nullptr || !m->is_string()) continue;
    if (m->as_string() == "initialize" || m->as_string() == "initialized") continue;
    out.push_back(m->as_string());
  }
  return out;
}

std::function<bool(const json::Value&)> notification_of(std::string thread, std::string method) {
  // Both names are captured by value, since the condition is used after this call has returned. A
  // notification without a threadId gives a null pointer and does not match, so events of other
  // chats or of no chat are passed over.
  return [thread, method](const json::Value& p) {
    const json::Value* t = codex::value_at(p, "/params/threadId");
    return testing::codex_notification(p, method) && t != nullptr && *t == json::Value(thread);
  };
}

// Follows one chat through two turns. The thread comes from codex_thread_new, so the first turn
// goes straight to turn/start; after turn/completed the second one takes the longer way through
// thread/read and thread/resume.
TEST(CodexTurnStart, FirstTurnOnANewThreadStreamsItsEventsAndLaterTurnsResume) {
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[
      {"reply":{"turn":{"id":"turn-1","status":"inProgress"}}},
      {"send":{"method":"turn/started","params":{"threadId":"$params.threadId","turn":{"id":"turn-1"}}}},
      {"send":{"method":"item/agentMessage/delta","params":{"threadId":"$params.threadId","turnId":"turn-1","delta":"Hal"}}},
      {"send":{"method":"item/agentMessage/delta","params":{"threadId":"$params.threadId","turnId":"turn-1","delta":"lo "}}},
      {"send":{"method":"item/agentMessage/delta","params":{"threadId":"$params.threadId","turnId":"turn-1","delta":"Welt"}}},
      {"send":{"method":"turn/completed","params":{"threadId":"$params.threadId","turn":{"id":"turn-1","status":"completed"}}}}]}
  ]})"));
  // This call has to come first: it makes th-neu on the current connection, which is what spares
  // the first turn its read and resume.
  codex.ok("codex_thread_new", args({{"cwd", codex.project}}));
  testing::Line started =
      codex.call("codex_turn_start", turn_args(codex.project, "th-neu", " \t Hallo Welt \n"));
  // The result is the app server's reply with autoRun added; the status inside the turn comes
  // through unchanged.
  EXPECT_EQ(started.ok_text(), R"({"autoRun":false,"turn":{"id":"turn-1","status":"inProgress"}})");
  EXPECT_EQ(methods(codex.fake), (std::vector<std::string>{"thread/start", "turn/start"}))
      << "the first turn of a thread made on this connection is neither read nor resumed";
  // Comparing the whole params as text also rules out additional fields. The blanks, tab and line
  // break around the text are gone, and with the auto-run switch off the turn asks for approval
  // and gets the workspace sandbox.
  EXPECT_EQ(json::to_text(*codex.fake.requests("turn/start").at(0).find("params")),
            R"({"approvalPolicy":"on-request","input":[{"text":"Hallo Welt","type":"text"}],)"
            R"("sandboxPolicy":{"type":"workspaceWrite"},"threadId":"th-neu"})");

  ASSERT_TRUE(codex.event("velka://codex", notification_of("th-neu", "turn/started")));
  std::string streamed;
  // The same condition is used three times, so each call has to hand out the next matching event.
  // The pieces "Hal", "lo " and "Welt" give the expected text only if they arrive once each and in
  // order.
  for (int i = 0; i < 3; ++i) {
    auto delta = codex.event("velka://codex", notification_of("th-neu", "item/agentMessage/delta"));
    ASSERT_TRUE(delta);
    streamed += codex::value_at(*delta, "/params/delta")->as_string();
  }
  EXPECT_EQ(streamed, "Hallo Welt");
  // The wait is needed before the next start: until the completion has been handled the chat
  // counts as running, and a new turn would be refused.
  ASSERT_TRUE(codex.event("velka://codex", notification_of("th-neu", "turn/completed")));

  // The completion ended the run: the next turn starts, and reads and resumes
  // the thread first with the bridge configuration.
  EXPECT_TRUE(
      codex.call("codex_turn_start", turn_args(codex.project, "th-neu", "Weiter")).find("ok"));
  // The list covers the whole connection, so its first two entries belong to the first turn and
  // the last three to the second.
  EXPECT_EQ(methods(codex.fake),
            (std::vector<std::string>{"thread/start", "turn/start", "thread/read", "thread/resume",
                                      "turn/start"}));
  // The bridge's environment carries the thread's own id as VELKA_SOURCE_CHAT, so the
  // configuration differs from chat to chat and must be sent with the resume of the right thread.
  auto resume = codex.fake.requests("thread/resume").at(0);
  EXPECT_EQ(*codex::value_at(resume, "/params/cwd"), json::Value(codex.project));
  EXPECT_EQ(*codex::value_at(resume, "/params/config/mcp_servers/velka/env/VELKA_SOURCE_CHAT"),
            json::Value("th-neu"));
  EXPECT_EQ(json::to_text(*codex.fake.requests("thread/read").at(0).find("params")),
            R"({"includeTurns":false,"threadId":"th-neu"})");
}

// The turn/start rule sends no completion, so the turn of th-alt stays open through the second
// start and the hints. It ends when the interrupt rule sends turn/completed for the turn id it was
// given.
TEST(CodexTurnStart, OneTurnPerChatSteeredAndInterrupted) {
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"turn-7"}}}]},
    {"method":"turn/steer","actions":[{"reply":{"turnId":"turn-7"}}]},
    {"method":"turn/interrupt","actions":[{"reply":{}},
      {"send":{"method":"turn/completed","params":{"threadId":"$params.threadId","turn":{"id":"$params.turnId","status":"interrupted"}}}}]}
  ]})"));
  const std::string p = codex.project;
  EXPECT_TRUE(codex.call("codex_turn_start", turn_args(p, "th-alt", "Los")).find("ok"));
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-alt", "Nochmal")),
            "In diesem Chat läuft bereits ein Auftrag.");
  // The count is still one, so the second start was refused by the program itself and did not
  // reach the app server.
  EXPECT_EQ(codex.fake.requests("turn/start").size(), 1u);

  // A hint goes as written, untrimmed and without memory or knowledge.
  EXPECT_EQ(codex.call("codex_turn_steer", turn_args(p, "th-alt", "  auch die Tests \n")).ok_text(),
            R"({"turnId":"turn-7"})");
  // The caller names just the thread. The program fills in expectedTurnId from the reply to
  // turn/start, here turn-7.
  EXPECT_EQ(
      json::to_text(*codex.fake.requests("turn/steer").at(0).find("params")),
      R"({"expectedTurnId":"turn-7","input":[{"text":"  auch die Tests \n","type":"text"}],"threadId":"th-alt"})");
  // A hint is measured untrimmed, unlike the text of a start: 99,999 letters and two blanks make
  // 100,001 characters and are refused, although the trimmed text would fit. The other hint is
  // blank throughout and gets the same message.
  for (const std::string& hint : {std::string(" \n "), std::string(99999, 'x') + "  "}) {
    EXPECT_EQ(codex.error("codex_turn_steer", turn_args(p, "th-alt", hint)),
              "Bitte einen gültigen Hinweis eingeben.");
  }
  EXPECT_EQ(codex.fake.requests("turn/steer").size(), 1u);

  // As with a hint, the turn id comes from the program's own record. The empty object is the app
  // server's reply passed on.
  EXPECT_EQ(codex.call("codex_turn_interrupt", args({{"threadId", "th-alt"}})).ok_text(), "{}");
  EXPECT_EQ(json::to_text(*codex.fake.requests("turn/interrupt").at(0).find("params")),
            R"({"threadId":"th-alt","turnId":"turn-7"})");
  // The interrupt's reply comes before the completion, so without this wait the chat could still
  // count as running and the next hint would go out.
  ASSERT_TRUE(codex.event("velka://codex", notification_of("th-alt", "turn/completed")));
  EXPECT_EQ(codex.error("codex_turn_steer", turn_args(p, "th-alt", "zu spät")),
            "Der Auftrag läuft nicht mehr. Bitte den Hinweis erneut senden.");
  EXPECT_EQ(codex.error("codex_turn_interrupt", args({{"threadId", "th-alt"}})),
            "Kein laufender Codex-Auftrag mit bekannter ID.");
  // Both counts are unchanged, which shows that the last hint and the last interrupt were stopped
  // before anything was sent.
  EXPECT_EQ(codex.fake.requests("turn/steer").size(), 1u);
  EXPECT_EQ(codex.fake.requests("turn/interrupt").size(), 1u);

  // Limits: the trimmed text counts for a start, at most four images.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-x", " \n\t ")),
            "Bitte zuerst einen Auftrag eingeben.");
  // One character above the limit. The accepted text below holds 100,000 letters plus two blanks
  // and a line break: 100,003 characters as written, exactly 100,000 after trimming.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-x", std::string(100001, 'a'))),
            "Der Auftrag ist zu lang.");
  // None of the five files was created and no turn runs in th-x, yet both commands answer with the
  // image limit. The number of images is therefore checked before the files and before the running
  // turn.
  json::Value five = turn_args(p, "th-x", "Bilder");
  five.as_object()["images"] = json::Value::array({"1.png", "2.png", "3.png", "4.png", "5.png"});
  EXPECT_EQ(codex.error("codex_turn_start", five), "Höchstens 4 Bilder pro Nachricht.");
  EXPECT_EQ(codex.error("codex_turn_steer", five), "Höchstens 4 Bilder pro Nachricht.");
  // Still the one turn of th-alt: the four refused starts and the refused hint sent no turn/start.
  EXPECT_EQ(codex.fake.requests("turn/start").size(), 1u);
  EXPECT_TRUE(
      codex.call("codex_turn_start", turn_args(p, "th-x", "  " + std::string(100000, 'a') + "\n"))
          .find("ok"));
  auto last = codex.fake.requests("turn/start").back();
  // The size as received shows that the text was trimmed before sending and was not cut.
  EXPECT_EQ(codex::value_at(last, "/params/input/0/text")->as_string().size(), 100000u);
}

// Covers the gap between sending turn/start and learning the turn's id. The chat is already taken
// in that gap, so a second start is refused, but steering and interrupting need an id and have
// none yet.
TEST(CodexTurnStart, SteerAndInterruptBeforeTheTurnIsNamedSendNothing) {
  // turn/start is answered only when the test lists threads.
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[{"hold":"start"}]},
    {"method":"thread/list","actions":[{"replyHeld":"start","result":{"turn":{"id":"turn-spaet"}}},
      {"reply":{"data":[],"nextCursor":null}}]},
    {"method":"turn/steer","actions":[{"reply":{}}]}
  ]})"));
  const std::string p = codex.project;
  // Sent as a raw line because codex.call would wait for a reply that is being held back. The id
  // 900 is how the reply is picked out further down.
  codex.velka.send_line(json::to_text(args({{"id", 900},
                                            {"label", "main"},
                                            {"cmd", "codex_turn_start"},
                                            {"args", turn_args(p, "th-1", "Los")}})));
  // Without this wait the calls below could overtake the start: the hint would be refused because
  // no turn was begun at all, and the second start might be the one that takes the chat.
  ASSERT_TRUE(codex.fake.wait_received(
      [](const std::string& line) { return line.find("\"turn/start\"") != std::string::npos; }));
  EXPECT_EQ(codex.error("codex_turn_steer", turn_args(p, "th-1", "Hinweis")),
            "Der Auftrag läuft nicht mehr. Bitte den Hinweis erneut senden.");
  EXPECT_EQ(codex.error("codex_turn_interrupt", args({{"threadId", "th-1"}})),
            "Kein laufender Codex-Auftrag mit bekannter ID.");
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-1", "Nochmal")),
            "In diesem Chat läuft bereits ein Auftrag.");
  // An interrupt or hint without a turn id must not go out, so both lists stay empty.
  EXPECT_TRUE(codex.fake.requests("turn/steer").empty());
  EXPECT_TRUE(codex.fake.requests("turn/interrupt").empty());

  // Listing threads makes the app server release the held reply, which gives the waiting start its
  // turn id, turn-spaet.
  codex.ok("codex_thread_list", args({{"cwd", p}}));
  auto reply = codex.velka.wait_for([](const json::Value& v) {
    return v.find("id") != nullptr && *v.find("id") == json::Value(900);
  });
  // The assertion stands before the reply is used, as the wait may end without a match.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ok_text(), R"({"autoRun":false,"turn":{"id":"turn-spaet"}})");
  EXPECT_EQ(codex.call("codex_turn_steer", turn_args(p, "th-1", "Jetzt")).ok_text(), "{}")
      << "once the turn is named the hint goes out";
  // The hint carries the id from the late reply, so the program stored it once it came in.
  EXPECT_EQ(*codex::value_at(codex.fake.requests("turn/steer").at(0), "/params/expectedTurnId"),
            json::Value("turn-spaet"));
}

// Checks how the input list is put together: one text item with the project's memory in front, or
// image items alone when the text is blank. The accepted turns and the refused ones use different
// threads, so no start has to wait for an earlier completion.
TEST(CodexTurnStart, TextBehindTheMemoryBlockAndImagesAsCanonicalPaths) {
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"$idText"}}},
      {"send":{"method":"turn/completed","params":{"threadId":"$params.threadId","turn":{"id":"x","status":"completed"}}}}]}
  ]})"));
  const std::string p = codex.project;
  EXPECT_TRUE(codex
                  .call("memory_add",
                        args({{"cwd", p}, {"scope", "project"}, {"text", "Der Shop nutzt Rust."}}))
                  .find("ok"));
  // The expected block comes from the program's own preview, so the test does not depend on its
  // wording. The query is the trimmed text, which is what the turn must use as well for the two
  // blocks to be equal.
  json::Value block =
      codex.ok("memory_context_preview", args({{"cwd", p}, {"text", "Shop bauen"}}));
  ASSERT_TRUE(block.is_string());
  // Makes sure that the saved sentence is in the block; otherwise the comparison below could pass
  // with a block that leaves it out.
  EXPECT_NE(block.as_string().find("Der Shop nutzt Rust."), std::string::npos);
  codex.ok("codex_turn_start", turn_args(p, "th-a", "  Shop bauen "));
  // The parts are the block, an empty line, the heading [Nutzerauftrag] and the trimmed text, all
  // in a single text item.
  EXPECT_EQ(
      *codex::value_at(codex.fake.requests("turn/start").at(0), "/params/input"),
      json::Value::array({args(
          {{"text", block.as_string() + "\n\n[Nutzerauftrag]\nShop bauen"}, {"type", "text"}})}));

  // Images only: no text item, but the thread is still resumed with the
  // configuration.
  const fs::path folder = fs::path(p) / ".velka" / "anhaenge";
  fs::create_directories(folder);
  // The files hold plain words instead of image data and two of them are accepted below, so the
  // contents do not decide. The ending does, and its case does not matter, as foto.JPG shows.
  std::ofstream(folder / "bild.png") << "png";
  std::ofstream(folder / "foto.JPG") << "jpg";
  std::ofstream(folder / "skizze.bmp") << "bmp";
  std::ofstream(fs::path(p) / "lose.png") << "png";
  // The text is blank, which is refused when there are no images but allowed with them. The
  // trailing slash on the folder and the detour through ".." must both be resolved, since the
  // paths expected below are the plain ones.
  json::Value images = turn_args(p + "/", "th-b", " \n ");
  images.as_object()["images"] = json::Value::array(
      {(folder / ".." / "anhaenge" / "bild.png").string(), (folder / "foto.JPG").string()});
  codex.ok("codex_turn_start", images);
  EXPECT_EQ(
      json::to_text(*codex::value_at(codex.fake.requests("turn/start").at(1), "/params/input")),
      json::to_text(json::Value::array(
          {args({{"path", (folder / "bild.png").string()}, {"type", "localImage"}}),
           args({{"path", (folder / "foto.JPG").string()}, {"type", "localImage"}})})));
  // Index 1 is the resume for th-b; the one for th-a came before it.
  EXPECT_TRUE(codex::value_at(codex.fake.requests("thread/resume").at(1),
                              "/params/config/mcp_servers/velka"));

  struct Refusal {
    fs::path image;
    const char* text;
  };
  // Each row breaks one rule and keeps the others: skizze.bmp lies in the right folder with a
  // wrong ending, lose.png is a PNG outside .velka/anhaenge, and weg.png has a good place and name
  // but was not created.
  const Refusal refusals[] = {
      {folder / "skizze.bmp", "Nur PNG, JPG, GIF und WebP lassen sich anhängen."},
      {fs::path(p) / "lose.png", "Der Anhang liegt nicht im Projekt."},
      {folder / "weg.png", "Datei nicht gefunden."},
  };
  for (const Refusal& r : refusals) {
    json::Value one = turn_args(p, "th-c", "Bild");
    one.as_object()["images"] = json::Value::array({r.image.string()});
    EXPECT_EQ(codex.error("codex_turn_start", one), r.text) << r.image;
  }
  // The two turns are those of th-a and th-b; a refused image stops the start before turn/start is
  // sent.
  EXPECT_EQ(codex.fake.requests("turn/start").size(), 2u);
}

// Runs a copy of the program whose learning-cli.mjs is the short script below, so the knowledge
// text is known exactly and the request for it can be read back from a log file.
TEST(CodexTurnStart, KnowledgeFromTheBridgeFolderGoesFirst) {
  std::string mcp_bridge =
      platform::read_file(CodexProgram::source_bridge("velka-mcp.mjs")).value_or("");
  // The script reads its whole input before it answers. Requests other than "context" get a null
  // value and are not logged, so the log holds the request made for the turn.
  testing::ProgramCopy copy({{"velka-mcp.mjs", mcp_bridge}, {"learning-cli.mjs", R"JS(
import fs from 'node:fs';
let text = '';
process.stdin.on('data', (c) => { text += c; });
process.stdin.on('end', () => {
  const request = JSON.parse(text);
  // The start's rewrite of the skill files runs at its own time.
  if (request.op !== 'context') return process.stdout.write('{"ok":true,"value":null}');
  fs.writeFileSync(process.env.FAKE_LEARNING_LOG, text);
  process.stdout.write(JSON.stringify({ ok: true, value: 'Wissen zu ' + request.input.query }) + '\n');
});
)JS"}});
  // Locals are destroyed in reverse order, so the program copy and this folder, both declared
  // before codex, outlive the program that uses them.
  testing::TempHome logs;
  const fs::path log = logs.root() / "learning.json";
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"t"}}}]}]})"),
                     {}, {{"FAKE_LEARNING_LOG", log.string()}}, copy.program());
  codex.ok("codex_turn_start", turn_args(codex.project, "th-w", "Hallo"));
  // Knowledge comes first, then the learning rule, then the text, with empty lines between them.
  // The project has no memory here, so the heading [Nutzerauftrag] is absent.
  EXPECT_EQ(
      codex::value_at(codex.fake.requests("turn/start").at(0), "/params/input/0/text")->as_string(),
      "[Velka-Wissen]\nWissen zu Hallo\n\n[Lernregel]\n" + std::string(codex::kLearningRule) +
          "\n\nHallo");
  json::Value request = parse_or_null(platform::read_file(log).value_or(""));
  // The test cannot know the project's id beforehand, so it takes the id from the logged request,
  // puts it into the expected request and then compares it with the one given to the bridge.
  const json::Value* project_id = request.find("projectId");
  ASSERT_TRUE(project_id && project_id->is_string());
  EXPECT_EQ(json::to_text(request),
            json::to_text(args({{"dbPath", (codex.home.app_dir() / "harness.sqlite").string()},
                                {"input", args({{"maxChars", 3000}, {"query", "Hallo"}})},
                                {"op", "context"},
                                {"projectId", *project_id}})));
  // The knowledge request and the bridge must name the same project, or a chat would be given
  // knowledge from one project and work on another.
  EXPECT_EQ(*codex::value_at(codex.fake.requests("thread/resume").at(0),
                             "/params/config/mcp_servers/velka/env/VELKA_PROJECT_ID"),
            *project_id);
  // The bridge script is the one beside the copied program, so its path follows the running
  // program and is not fixed.
  EXPECT_EQ(*codex::value_at(codex.fake.requests("thread/resume").at(0),
                             "/params/config/mcp_servers/velka/args/0"),
            json::Value((copy.bridge_dir() / "velka-mcp.mjs").string()));
}

// The order matters: an entry written after sending would be lost if the program stopped in
// between, and nothing would then recall that the thread holds full rights.
TEST(CodexTurnStart, AutoRunTurnIsJournaledBeforeItIsSent) {
  // The script is built by hand here because the journal's path depends on the project folder,
  // which is known only when the rig calls this function.
  CodexProgram codex([](const std::string& project) {
    // The home holds the project; the journal lies in its data folder.
    const fs::path journal = fs::path(project).parent_path() / ".local" / "share" /
                             "de.orx-systems.velka" / "codex-auto-run-pending.json";
    // The logFile action stands before the reply, so the fake records the journal while the
    // program is still waiting for its answer.
    std::string text = std::string(R"({"rules":[)") + kThreadRules + R"(,
      {"method":"configRequirements/read","actions":[{"reply":{"requirements":null}}]},
      {"method":"turn/start","actions":[{"logFile":@JOURNAL@},{"reply":{"turn":{"id":"turn-a"}}}]}
    ]})";
    // There is one @JOURNAL@ mark, also nine characters long. The @PROJECT@ mark from the thread
    // rules is left for script() to fill.
    text.replace(text.find("@JOURNAL@"), 9, json::to_text(json::Value(journal.string())));
    return script(text)(project);
  });
  const std::string p = codex.project;
  // The answer lists the switches of all three providers, and just the one for codex has changed.
  EXPECT_EQ(codex.call("auto_run_set", args({{"cwd", p}, {"provider", "codex"}, {"enabled", true}}))
                .ok_text(),
            R"({"harness":false,"claude":false,"codex":true})");
  EXPECT_EQ(codex.call("codex_turn_start", turn_args(p, "th-auto", "Los")).ok_text(),
            R"({"autoRun":true,"turn":{"id":"turn-a"}})");
  auto started = codex.fake.requests("turn/start");
  ASSERT_EQ(started.size(), 1u);
  // With auto-run the turn is sent without approval and with full access, where a normal turn has
  // on-request and workspaceWrite.
  EXPECT_EQ(json::to_text(*started[0].find("params")),
            R"({"approvalPolicy":"never","input":[{"text":"Los","type":"text"}],)"
            R"("sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"th-auto"})");
  EXPECT_EQ(codex.fake.requests("configRequirements/read").size(), 2u)
      << "switching on and the turn each ask the requirements";
  // What the journal held when turn/start arrived.
  std::optional<json::Value> seen;
  // A record of a logged file has the keys "file" and "text", which tells it apart from the
  // requests in the same list.
  for (const auto& v : codex.fake.received_values()) {
    if (v.find("file") != nullptr) seen = *v.find("text");
  }
  ASSERT_TRUE(seen && seen->is_string());
  // The journal maps a thread id to the folder it ran in, which a later reset needs for its own
  // requests.
  EXPECT_EQ(parse_or_null(seen->as_string()), args({{"th-auto", args({{"cwd", p}})}}));
  // The chat is refused until its permissions are reset.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-auto", "Weiter")),
            "Codex-Rechte müssen vor dem nächsten Auftrag zurückgesetzt werden.");
}

// A start can fail in two ways. A refusal means that no turn runs, so an auto-run thread can be
// reset at once; a reply without a turn id leaves that open, so the reset has to wait.
TEST(CodexTurnStart, FailedStartFreesTheChatAndAnAutoRunThreadIsResetAtOnce) {
  // Rules with "times" are used up in order. Resumes one to three serve the turns Eins, Zwei and
  // Drei, the fourth is the reset's and is refused, and the fifth serves Fünf. The starts are
  // refused for Eins and Drei and lack an id for Zwei and Fünf; Vier is not sent at all.
  CodexProgram codex(script(R"({"rules":[
    {"method":"thread/read","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":@PROJECT@}}}]},
    {"method":"thread/resume","times":3,"actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":"$params.cwd"}}}]},
    {"method":"thread/resume","times":1,"actions":[{"replyError":{"message":"Rücksetzen geht nicht"}}]},
    {"method":"thread/resume","actions":[{"reply":{"thread":{"id":"$params.threadId","cwd":"$params.cwd"}}}]},
    {"method":"configRequirements/read","actions":[{"reply":{"requirements":null}}]},
    {"method":"turn/start","times":1,"actions":[{"replyError":{"code":-32600,"message":"Turn abgelehnt"}}]},
    {"method":"turn/start","times":1,"actions":[{"reply":{"turn":{}}}]},
    {"method":"turn/start","times":1,"actions":[{"replyError":{"code":-32600,"message":"Turn abgelehnt"}}]},
    {"method":"turn/start","actions":[{"reply":{}}]}
  ]})"));
  const std::string p = codex.project;
  // Normal turns: either failure frees the chat at once.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-n", "Eins")), "Turn abgelehnt");
  // Zwei gets an answer of its own instead of the message about a running turn, so the refusal of
  // Eins did free the chat.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-n", "Zwei")),
            "Codex hat keine Turn-ID zurückgegeben.");
  EXPECT_EQ(codex.fake.requests("turn/start").size(), 2u);

  // An auto-run turn that the app server refused has its rights reset at once.
  codex.ok("auto_run_set", args({{"cwd", p}, {"provider", "codex"}, {"enabled", true}}));
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-a", "Drei")), "Turn abgelehnt");
  auto reset = codex.event("velka://auto-run-reset", [](const json::Value&) { return true; });
  ASSERT_TRUE(reset) << codex.velka.stderr_text();
  // Success is false because the reset's first resume, the fourth on this connection, is the one
  // the app server refuses.
  EXPECT_EQ(json::to_text(*reset), json::to_text(args({{"cwd", p}, {"success", false}})));
  auto resumes = codex.fake.requests("thread/resume");
  ASSERT_EQ(resumes.size(), 4u);
  // A resume with an approvalPolicy belongs to a reset, since the resume before a turn carries
  // none. Index 3 is therefore the reset of th-a.
  EXPECT_EQ(*codex::value_at(resumes[3], "/params/approvalPolicy"), json::Value("on-request"));
  EXPECT_EQ(*codex::value_at(resumes[3], "/params/threadId"), json::Value("th-a"));
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-a", "Vier")),
            "Codex-Rechte müssen vor dem nächsten Auftrag zurückgesetzt werden.")
      << "the failed reset leaves the thread in the journal";

  // A reply without a turn id may have started a turn: no reset then.
  EXPECT_EQ(codex.error("codex_turn_start", turn_args(p, "th-b", "Fünf")),
            "Codex hat keine Turn-ID zurückgegeben.");
  // Here the wait is meant to run out: for 400 milliseconds no reset report may appear.
  EXPECT_FALSE(codex.event(
      "velka://auto-run-reset", [](const json::Value&) { return true; },
      std::chrono::milliseconds(400)));
  resumes = codex.fake.requests("thread/resume");
  // The one new resume is the one made before the turn Fünf. It has no approvalPolicy, so it did
  // not come from a reset.
  ASSERT_EQ(resumes.size(), 5u);
  EXPECT_EQ(codex::value_at(resumes[4], "/params/approvalPolicy"), nullptr);
}

// After a timeout the turn may still be running on the app server, so the chat stays taken until a
// completion arrives; freeing it earlier could let the same work run twice.
TEST(CodexTurnStart, TimedOutStartKeepsTheChatUntilItsCompletion) {
  codex::CodexTimings timings = testing::quick_timings();
  timings.reply_wait = std::chrono::milliseconds(2500);
  // The first two turn/starts get no answer; listing threads makes the app
  // server report the first chat's turn as completed.
  testing::CodexCommandRig rig(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"configRequirements/read","actions":[{"reply":{"requirements":null}}]},
    {"method":"turn/start","times":2,"actions":[]},
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"turn-2"}}}]},
    {"method":"thread/list","actions":[
      {"send":{"method":"turn/completed","params":{"threadId":"th-t","turn":{"id":"spaet","status":"completed"}}}},
      {"reply":{"data":[],"nextCursor":null}}]}
  ]})"),
                               timings);
  const std::string p = rig.project;
  // The received line is ignored and the number of turn/start requests decides, so the helper can
  // wait for the first as well as the second.
  auto turn_starts_received = [&](std::size_t n) {
    return rig.fake.wait_received(
        [&](const std::string&) { return rig.fake.requests("turn/start").size() >= n; });
  };
  // A normal turn, then (the switch turned on meanwhile) an auto-run turn;
  // both wait for answers that do not come.
  auto normal = std::async(std::launch::async, [&] {
    return rig.call("codex_turn_start", turn_args(p, "th-t", "Los"));
  });
  // The first start must have been sent before the switch is set, or it could already run as an
  // auto-run turn.
  ASSERT_TRUE(turn_starts_received(1));
  // The switch belongs to the project folder, and operator[] creates the entry if there is none.
  // It is set directly, without the auto_run_set command.
  rig.auto_run->switches.lock_ignoring_poison()->operator[](p).codex = true;
  auto automatic = std::async(std::launch::async, [&] {
    return rig.call("codex_turn_start", turn_args(p, "th-u", "Auto"));
  });
  ASSERT_TRUE(turn_starts_received(2));

  // Blocks until the 2.5 seconds of reply_wait have passed. The second start was sent during that
  // wait, so the two waits overlap.
  auto timed_out = normal.get();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.text,
            "Codex antwortet nicht auf turn/start. Der Versandstatus ist unklar. Bitte den Chat "
            "prüfen und den Auftrag nicht erneut senden.");
  auto unclear = automatic.get();
  EXPECT_NE(unclear.text.find("Versandstatus ist unklar"), std::string::npos) << unclear.text;
  // Both chats count as running although both commands have already returned an error.
  EXPECT_TRUE(rig.running("th-t"));
  EXPECT_TRUE(rig.running("th-u"));
  EXPECT_EQ(rig.call("codex_turn_start", turn_args(p, "th-t", "Nochmal")).text,
            "In diesem Chat läuft bereits ein Auftrag.");
  // The auto-run turn may be running: its reset waits for its completion.
  // (Checked at the end, once no thread of the connection is left to start
  // one.)
  ASSERT_TRUE(rig.call("codex_thread_list", args({{"cwd", p}})).ok);
  // The completion names the turn "spaet", an id the program was not told before, and still frees
  // the chat.
  ASSERT_TRUE(rig.events->wait_for("velka://codex", notification_of("th-t", "turn/completed")));
  EXPECT_FALSE(rig.running("th-t"));
  auto later = rig.call("codex_turn_start", turn_args(p, "th-t", "Jetzt"));
  // The switch is still on for the project, so this turn of the formerly normal chat runs with
  // autoRun true. It uses the third turn/start, the first one that gets an answer.
  EXPECT_EQ(later.text, R"({"autoRun":true,"turn":{"id":"turn-2"}})");

  // The handle is taken before the shutdown so that the connection's workers can still be waited
  // for afterwards.
  auto connection = *rig.service->connection.lock_ignoring_poison();
  ASSERT_TRUE(connection);
  codex::shutdown_codex_service(*rig.service);
  ASSERT_TRUE(connection->wait_for_workers(std::chrono::seconds(10)));
  // No resume may carry an approvalPolicy, as that would be the mark of a reset.
  for (const auto& resume : rig.fake.requests("thread/resume")) {
    EXPECT_EQ(codex::value_at(resume, "/params/approvalPolicy"), nullptr);
  }
  EXPECT_EQ(rig.events->count("velka://auto-run-reset", [](const json::Value&) { return true; }),
            0u);
}

// Uses the bridge scripts that belong to the program, without a replaced one, so saving an entry
// and reading it back go through the real learning script.
TEST(CodexTurnStart, AnEnabledKnowledgeEntryOfTheRealBridgeGoesFirst) {
  CodexProgram codex(script(std::string(R"({"rules":[)") + kThreadRules + R"(,
    {"method":"turn/start","actions":[{"reply":{"turn":{"id":"t"}}}]}]})"));
  // Saving is enough for the entry to be used by the next turn; no further step comes in between.
  codex.ok("learning_save",
           args({{"cwd", codex.project},
                 {"kind", "memory"},
                 {"input", args({{"scope", "project"}, {"body", "Vor dem Commit cargo fmt."}})}}));
  codex.ok("codex_turn_start", turn_args(codex.project, "th-k", "Hallo"));
  // The frame is the same as with the replaced script. The real one puts the entry in as a list
  // line with "- " in front.
  EXPECT_EQ(
      codex::value_at(codex.fake.requests("turn/start").at(0), "/params/input/0/text")->as_string(),
      "[Velka-Wissen]\n- Vor dem Commit cargo fmt.\n\n[Lernregel]\n" +
          std::string(codex::kLearningRule) + "\n\nHallo");
}

}  // namespace
}  // namespace velka
