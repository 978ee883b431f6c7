// The auto-run switches: auto-run.json written through a hidden temporary file,
// Codex switched on only without a pending permission reset and with the
// administrator requirements' consent, and the availability reply.
#include <gtest/gtest.h>

#include <thread>

#include "codex/auto_run.hpp"
#include "codex/codex_auto_run.hpp"
#include "codex_command_rig.hpp"
#include "codex_program_rig.hpp"
#include "platform/files.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using testing::args;
using testing::CodexProgram;
using testing::parse_or_null;

// The names are sorted because directory iteration has no fixed order. Hidden files are listed
// too, so a temporary file left behind shows up in the comparison.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Consent needs a reply object that has a "requirements" key. Null or an empty object there means
// no restriction, while a missing key or a value of another type is refused. A list that is
// present must contain the exact string "never" or "danger-full-access". Null, an empty list, a
// bare string and "Never" therefore all refuse, and when both lists are given both must agree.
// Entries of other types and unknown keys do no harm, as the last row shows.
TEST(AutoRunAllowed, RequirementsResults) {
  struct Case {
    const char* result;
    bool allowed;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"(5)", false},
      {R"({"requirements":null})", true},
      {R"({"requirements":{}})", true},
      {R"({"requirements":5})", false},
      {R"({"requirements":[]})", false},
      {R"({"requirements":{"allowedApprovalPolicies":["on-request"]}})", false},
      {R"({"requirements":{"allowedApprovalPolicies":null}})", false},
      {R"({"requirements":{"allowedApprovalPolicies":[]}})", false},
      {R"({"requirements":{"allowedApprovalPolicies":["Never"]}})", false},
      {R"({"requirements":{"allowedSandboxModes":[]}})", false},
      {R"({"requirements":{"allowedSandboxModes":"danger-full-access"}})", false},
      {R"({"requirements":{"allowedApprovalPolicies":["never"],"allowedSandboxModes":["workspace-write"]}})",
       false},
      {R"({"requirements":{"allowedApprovalPolicies":["on-request","never"],"allowedSandboxModes":[1,"danger-full-access"],"other":false}})",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex::auto_run_allowed(parse_or_null(c.result)), c.allowed) << c.result;
  }
}

// Two threads switch different providers of one project at the same moment. Reading the flags,
// changing one and saving must be one step, or the later writer would put back the value it read
// before the other's change. The harness thread adds a trailing slash to the path, which must
// still lead to the same entry.
TEST(AutoRunSwitches, ConcurrentChangesOfOneProjectBothLand) {
  testing::CodexCommandRig rig;
  // Claude's flag alternates (true in rounds 0, 2 and 4, false in 1 and 3), so a lost change of it
  // shows in each round. The harness flag is true from round 0 on, so its loss could only show
  // there.
  for (int round = 0; round < 5; ++round) {
    std::thread claude([&] {
      EXPECT_TRUE(codex::save_auto_run_store(*rig.auto_run, *rig.workspace, rig.project,
                                             records::Provider::kClaude, round % 2 == 0));
    });
    std::thread harness([&] {
      EXPECT_TRUE(codex::save_auto_run_store(*rig.auto_run, *rig.workspace, rig.project + "/",
                                             records::Provider::kHarness, true));
    });
    claude.join();
    harness.join();
    auto flags = codex::auto_run_get(*rig.auto_run, *rig.workspace, rig.project);
    ASSERT_TRUE(flags) << flags.error();
    // The flags stand in the order harness, claude, codex, so round 1 expects true, false, false.
    EXPECT_EQ(*flags, (records::ProviderFlags{true, round % 2 == 0, false}));
    auto on_disk =
        records::auto_run_from_text(platform::read_file(rig.auto_run->path).value_or(""));
    ASSERT_TRUE(on_disk) << on_disk.error();
    // The file must hold what memory holds. If the two saves reached the disk in another order
    // than memory, an older state would remain in the file.
    EXPECT_EQ(*on_disk, *rig.auto_run->switches.lock_ignoring_poison());
  }
  EXPECT_EQ(names_in(rig.home.app_dir()),
            (std::vector<std::string>{"auto-run.json", "projects.json"}));
}

TEST(AutoRunSwitches, FailedWriteKeepsTheFormerFlagsAndNoTemporaryFile) {
  testing::CodexCommandRig rig;
  // A first successful save gives the store a state that the failed one must leave alone.
  ASSERT_TRUE(codex::save_auto_run_store(*rig.auto_run, *rig.workspace, rig.project,
                                         records::Provider::kClaude, true));
  // A folder where the file belongs makes the rename fail.
  fs::remove(rig.auto_run->path);
  // The inner folder keeps auto-run.json from being an empty folder, which a plain remove could
  // clear out of the way.
  fs::create_directories(rig.auto_run->path / "belegt");
  auto changed = rig.call("auto_run_set",
                          args({{"cwd", rig.project}, {"provider", "harness"}, {"enabled", true}}));
  EXPECT_FALSE(changed.ok);
  EXPECT_FALSE(changed.text.empty());
  // The refused harness change must not show up in memory either, otherwise the page would see a
  // switch that is gone after a restart.
  EXPECT_EQ(rig.call("auto_run_get", args({{"cwd", rig.project}})).text,
            R"({"harness":false,"claude":true,"codex":false})");
  // The auto-run.json listed here is the folder made above. A temporary file not cleaned up after
  // the failed rename would be a third name.
  EXPECT_EQ(names_in(rig.home.app_dir()),
            (std::vector<std::string>{"auto-run.json", "projects.json"}));

  // A store whose file could not be read answers its load error and never
  // writes.
  rig.auto_run->load_error = "Auto-Run-Einstellungen sind beschädigt: kaputt";
  // One set of arguments serves all three commands, so the load error is the only thing that can
  // decide the answer.
  for (const char* cmd : {"auto_run_get", "auto_run_set", "codex_auto_run_availability"}) {
    auto refused =
        rig.call(cmd, args({{"cwd", rig.project}, {"provider", "claude"}, {"enabled", false}}));
    EXPECT_EQ(refused.text, "Auto-Run-Einstellungen sind beschädigt: kaputt") << cmd;
  }
  EXPECT_EQ(rig.call("auto_run_get", args({{"cwd", "/nirgends"}})).text,
            "Auto-Run-Einstellungen sind beschädigt: kaputt")
      << "the load error comes before the project";
}

// The first project has a pending permission reset and the second has none, so the two halves show
// the two conditions for Codex separately. The order of the calls matters, because the scripted
// requirements change after their first read.
TEST(AutoRunSwitches, ThroughTheProgram) {
  // The journal names the project with backslashes, other letter case and a
  // trailing separator; its replay at start fails, so the entry stays.
  CodexProgram codex(
      [](const std::string&) {
        // The rule with "times":1 answers the first configRequirements/read with a policy list
        // that lacks "never". Later reads fall through to the next rule, whose null requirements
        // allow auto-run.
        return parse_or_null(R"({"rules":[
          {"method":"thread/resume","actions":[{"replyError":{"message":"nicht jetzt"}}]},
          {"method":"configRequirements/read","times":1,"actions":[{"reply":{"requirements":{"allowedApprovalPolicies":["on-request"]}}}]},
          {"method":"configRequirements/read","actions":[{"reply":{"requirements":null}}]}
        ]})");
      },
      [](const testing::TempHome& home, const std::string& project) {
        std::string shouting = project;
        for (char& c : shouting) {
          // The cast to unsigned char is needed because std::toupper is undefined for negative
          // values, which bytes of non-ASCII letters can have. A path such as /tmp/Projekt becomes
          // \TMP\PROJEKT here.
          c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The folder has to exist first, since an ofstream does not create it and would fail
        // silently.
        fs::create_directories(home.app_dir());
        std::ofstream(home.app_dir() / "codex-auto-run-pending.json")
            << json::to_text(args({{"t-alt", args({{"cwd", shouting + "\\"}})}}));
      });
  const std::string flags_claude = R"({"harness":false,"claude":true,"codex":false})";
  const fs::path file = codex.home.app_dir() / "auto-run.json";

  // Only Codex is held back by the pending reset, so Claude can be switched on for the same
  // project.
  testing::Line set = codex.call(
      "auto_run_set", args({{"cwd", codex.project}, {"provider", "claude"}, {"enabled", true}}));
  EXPECT_EQ(set.ok_text(), flags_claude);
  EXPECT_EQ(codex.call("auto_run_get", args({{"cwd", codex.project + "/"}})).ok_text(),
            flags_claude);
  // The file is compared byte for byte: two spaces of indent, the project path as a JSON string
  // for the key, and a newline at the end.
  EXPECT_EQ(
      platform::read_file(file).value_or(""),
      "{\n  " + json::to_text(json::Value(codex.project)) +
          ": {\n    \"harness\": false,\n    \"claude\": true,\n    \"codex\": false\n  }\n}\n");
  // Only the ending is checked, because the folder also holds other files, such as the journal
  // written above.
  for (const auto& name : names_in(codex.home.app_dir())) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }

  EXPECT_EQ(codex.error("auto_run_set",
                        args({{"cwd", codex.project}, {"provider", "codex"}, {"enabled", true}})),
            "Codex-Rechte müssen erst zurückgesetzt werden.");
  // Switching Codex off is accepted during a pending reset, since only switching it on would grant
  // rights.
  EXPECT_EQ(codex
                .call("auto_run_set",
                      args({{"cwd", codex.project}, {"provider", "codex"}, {"enabled", false}}))
                .ok_text(),
            flags_claude);
  // Here the refusal is a normal reply with a reason, whereas auto_run_set answers the same text
  // as an error.
  EXPECT_EQ(codex.call("codex_auto_run_availability", args({{"cwd", codex.project}})).ok_text(),
            R"({"available":false,"reason":"Codex-Rechte müssen erst zurückgesetzt werden."})");
  // The pending reset is checked before the app server is asked. The single restrictive answer is
  // therefore still unused when the second project's turn comes.
  EXPECT_TRUE(codex.fake.requests("configRequirements/read").empty());

  // Another project: the requirements decide.
  std::string other = CodexProgram::folder(codex.home, "Zweites");
  codex.register_folder(other);
  // This is the first read of the requirements and uses up the restrictive answer.
  EXPECT_EQ(
      codex.error("auto_run_set", args({{"cwd", other}, {"provider", "codex"}, {"enabled", true}})),
      "Codex-Verwaltungsvorgaben erlauben Auto-Run nicht.");
  EXPECT_EQ(codex.call("codex_auto_run_availability", args({{"cwd", other}})).ok_text(),
            R"({"available":true,"reason":null})");
  EXPECT_EQ(
      codex.call("auto_run_set", args({{"cwd", other}, {"provider", "codex"}, {"enabled", true}}))
          .ok_text(),
      R"({"harness":false,"claude":false,"codex":true})");
  auto asked = codex.fake.requests("configRequirements/read");
  // The refused switch, the availability query and the accepted switch each asked once. The
  // requirements are thus read afresh and not remembered, so a change by the administrator takes
  // effect at the next call.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(json::to_text(*asked[0].find("params")), "{}");
  EXPECT_EQ(codex.error("auto_run_get", args({{"cwd", "/nirgends"}})),
            "Projekt ist nicht in Velka registriert.");
}

}  // namespace
}  // namespace velka
