/*
 * Tests how a problem reported by a page becomes lines for the log. The text comes from the page,
 * so the tests feed it line breaks, control characters, broken UTF-8 and too much length, and
 * compare the finished lines. The last argument of page_problem_lines turns on the details, which
 * add the stack below the message line.
 */
#include "shell/page_problems.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velka::shell {
namespace {

TEST(PageProblems, EachKindIsOneGermanLineWithTheModuleAndTheWebView) {
  struct Row {
    PageProblem problem;
    const char* line;
  } rows[] = {
      {{"error", "chat.js", "TypeError: x is undefined (chat.js:51)", ""},
       "Velka: Seitenfehler in chat.js (main): TypeError: x is undefined (chat.js:51)"},
      {{"rejection", "sidebar.mjs", "Kein Befehlskanal.", ""},
       "Velka: Unbehandelter Fehler in sidebar.mjs (main): Kein Befehlskanal."},
      {{"start-failed", "notify.mjs", "SyntaxError: Unexpected token", ""},
       "Velka: Modul notify.mjs (main) konnte nicht starten: SyntaxError: Unexpected token"},
      {{"start-stalled", "chat.js", "", ""},
       "Velka: Modul chat.js (main) hat seinen Start 10 s nach dem Laden nicht beendet."},
      // A kind the program does not know is reported as an error of the page.
      {{"other", "x.mjs", "m", ""}, "Velka: Seitenfehler in x.mjs (main): m"},
      {{"error", "", "m", ""}, "Velka: Seitenfehler in unbekannt (main): m"},
      {{"error", "  ", "  m  ", ""}, "Velka: Seitenfehler in unbekannt (main): m"},
  };
  // The stalled row has no message and its line ends without one. A module name that is empty or
  // only blanks becomes "unbekannt", and blanks around a message are removed.
  for (const Row& row : rows) {
    std::vector<std::string> lines = page_problem_lines(row.problem, "main", false);
    ASSERT_EQ(lines.size(), 1u) << row.line;
    EXPECT_EQ(lines[0], row.line);
  }
}

TEST(PageProblems, PageTextCannotStartALineOfItsOwn) {
  // Module name and message are both flattened. Each control character becomes one space, which is
  // why "\r" and the escape character leave two in a row. U+2028 counts as a line break too,
  // though it is not an ASCII control character.
  PageProblem problem{"error", "a\nb.mjs", "eins\nVelka: gefälscht\r\x1b[2Jzwei\u2028drei", ""};
  std::vector<std::string> lines = page_problem_lines(problem, "artifact-bar-1", false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Velka: Seitenfehler in a b.mjs (artifact-bar-1): eins Velka: gefälscht  [2Jzwei drei");
}

TEST(PageProblems, LongTextsEndAtACharacterWithAnEllipsis) {
  // The replacement swaps two bytes for two, so the message stays 700 bytes long.
  std::string message(700, 'a');
  message.replace(599, 2, "ä");  // a two-byte character across the limit
  std::vector<std::string> lines =
      page_problem_lines({"error", "m.mjs", message, ""}, "main", false);
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = "Velka: Seitenfehler in m.mjs (main): ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u);
  // The ä takes the bytes at 599 and 600, so a cut after 600 bytes would split it. The text stops
  // before it, at 599, and the ellipsis comes on top. The prefix does not count towards the limit.
  std::string cut(599, 'a');
  cut += "…";
  EXPECT_EQ(lines[0].substr(prefix.size()), cut);
  // Bytes that are no UTF-8 are shown as U+FFFD.
  lines = page_problem_lines({"error", "m.mjs",
                              "a\xff"
                              "b",
                              ""},
                             "main", false);
  // Only the bad byte is replaced; the letters on both sides stay.
  EXPECT_EQ(lines[0], prefix + "a\uFFFDb");
}

TEST(PageProblems, TheStackFollowsOnlyWithDetails) {
  PageProblem problem{"error", "chat.js", "TypeError: boom",
                      "start@velka://localhost/chat.js:51:3\n\n"
                      "  module code@velka://localhost/chat.js:1142:1\n"};
  EXPECT_EQ(page_problem_lines(problem, "main", false).size(), 1u);
  std::vector<std::string> lines = page_problem_lines(problem, "main", true);
  // The empty line of the stack is dropped and the two blanks before "module code" are removed, so
  // each frame gets the same indent after "Velka:".
  std::vector<std::string> expected{"Velka: Seitenfehler in chat.js (main): TypeError: boom",
                                    "Velka:     start@velka://localhost/chat.js:51:3",
                                    "Velka:     module code@velka://localhost/chat.js:1142:1"};
  EXPECT_EQ(lines, expected);
  // A deep stack is cut after its first twelve frames.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "f" + std::to_string(i) + "@x.mjs:1:1\n";
  lines = page_problem_lines({"rejection", "x.mjs", "m", deep}, "main", true);
  // One line for the message and twelve for the frames f0 to f11 make 13, although the stack has
  // 40.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines.back(), "Velka:     f11@x.mjs:1:1");
}

}  // namespace
}  // namespace velka::shell
