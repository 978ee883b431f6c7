// The memory block of agent prompts: the words a prompt is searched for, the
// choice of entries, the layout within the budget, and the preview command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/memory_block.hpp"
#include "memory_fixture.hpp"
#include "platform/unicode.hpp"

namespace velka::memory {
namespace {

using Terms = std::vector<std::string>;

// A word is a run of letters and digits, so the underscore, the apostrophe and the wide spaces
// split. Words keep their case and their repeats, and the list ends after eight: of the ten
// counting words, "neun" and "zehn" are dropped.
TEST(MemorySearchTerms, WordsOfThreeOrMoreLettersOrDigitsInPromptOrder) {
  struct Row {
    const char* prompt;
    Terms terms;
  } rows[] = {
      {"Baue die Web-App neu, ok?", {"Baue", "die", "Web", "App", "neu"}},
      {"AND NOT Baue", {"AND", "NOT", "Baue"}},
      {"Größe der straße_über", {"Größe", "der", "straße", "über"}},
      {"l'été d'un", {"été"}},
      {"v12 2024 ٣٤٥ Ⅻab", {"v12", "2024", "٣٤٥", "Ⅻab"}},
      {"Haus haus Haus", {"Haus", "haus", "Haus"}},
      {"abc\u00a0def\u3000ghi", {"abc", "def", "ghi"}},
      {"ab cd e", {}},
      {"", {}},
      {"\"x*\" NEAR(a b) col:wert -- ^^", {"NEAR", "col", "wert"}},
      {"eins zwei drei vier fünf sechs sieben acht neun zehn",
       {"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht"}},
  };
  for (const Row& row : rows) EXPECT_EQ(memory_search_terms(row.prompt), row.terms) << row.prompt;
}

TEST(MemorySearchTerms, IllFormedBytesSplitWords) {
  // The literal is cut in two because d, e and f are hex digits and would otherwise be read as
  // part of the escape. The text ends in a lead byte without its continuation.
  EXPECT_EQ(memory_search_terms("abc\xff"
                                "def\xc3"),
            (Terms{"abc", "def"}));
}

TEST(MemoryMatchExpression, EveryTermIsAQuotedPhrase) {
  // Quoted, AND and NOT are words to the full-text search and not operators. The joining OR means
  // one matching word is enough.
  EXPECT_EQ(memory_match_expression({"AND", "NOT", "Baue"}), R"("AND" OR "NOT" OR "Baue")");
  EXPECT_EQ(memory_match_expression({"Web"}), R"("Web")");
  // A quote inside a term is doubled; a single one would end the phrase early.
  EXPECT_EQ(memory_match_expression({R"(a"b)"}), R"("a""b")");
}

class MemoryBlock : public MemoryFixture {
 protected:
  // Returns the chosen texts in the order of the search. A failed search is recorded as a test
  // failure and gives an empty list.
  std::vector<std::string> texts(const std::string& prompt, size_t budget = kMemoryBlockBudget) {
    auto found = memory_search(*store_, alpha_, prompt, budget);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    if (found) {
      for (const auto& e : *found) out.push_back(e.text);
    }
    return out;
  }
  // Sets the change time, so that "newest" does not hang on the clock.
  void at(int64_t id, int64_t time) {
    sql("UPDATE memory_entries SET updated_at=" + std::to_string(time) +
        " WHERE id=" + std::to_string(id));
  }
  // The result has two layers: an error of the search, which fails the test, and nullopt, the
  // regular answer when there is nothing to show.
  std::optional<std::string> block(const std::string& prompt) {
    auto b = memory_context_block(*store_, alpha_, prompt, kMemoryBlockBudget);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : std::nullopt;
  }
};

TEST_F(MemoryBlock, EmptyStoreGivesNoBlockAndAPreviewOfNull) {
  EXPECT_EQ(block("Baue die App"), std::nullopt);
  auto preview = call("memory_context_preview",
                      json::Value::object({{"cwd", alpha_}, {"text", "Baue die App"}}));
  // No block is a successful reply of JSON null, not an error.
  EXPECT_TRUE(preview.ok);
  EXPECT_EQ(preview.text, "null");
}

TEST_F(MemoryBlock, PersonalEntriesAlwaysComeFirstProjectEntriesOnlyWhenTheyMatch) {
  at(add_id(std::nullopt, "personal", "Ich heiße Mia"), 10);
  at(add_id(std::nullopt, "personal", "Antworte knapp"), 20);
  at(add_id(alpha_, "project", "Die App nutzt Vite"), 30);
  at(add_id(alpha_, "project", "Tests laufen mit ctest"), 40);
  // This entry and the archived one also contain "Die App". Project and status are what keep them
  // out of the results below.
  at(add_id(beta_, "project", "Die App von Beta"), 50);
  add_id(alpha_, "project", "Die App ist alt");
  sql("UPDATE memory_entries SET status='archived' WHERE text='Die App ist alt'");

  // "die" and "App" find the Vite entry, while the ctest entry shares no word with the prompt. The
  // personal ones come newest first, 20 before 10.
  EXPECT_EQ(texts("Baue die App neu"),
            (std::vector<std::string>{"Antworte knapp", "Ich heiße Mia", "Die App nutzt Vite"}));
  // Folding: the tokenizer ignores case and diacritics.
  EXPECT_EQ(texts("CTEST läuft"), (std::vector<std::string>{"Antworte knapp", "Ich heiße Mia",
                                                            "Tests laufen mit ctest"}));
  // No word of three letters: the project's newest entries.
  EXPECT_EQ(texts("ok, go"),
            (std::vector<std::string>{"Antworte knapp", "Ich heiße Mia", "Tests laufen mit ctest",
                                      "Die App nutzt Vite"}));
  // Words that match nothing leave the project out, however few match.
  EXPECT_EQ(texts("Kuchenrezept"), (std::vector<std::string>{"Antworte knapp", "Ich heiße Mia"}));
}

// Each prompt contains "not" as a word in some case, so the first entry is found. The second must
// stay out, which also shows that the prompt did not fall back to the newest entries.
TEST_F(MemoryBlock, QueryWordsAreSearchedAsWords) {
  add_id(alpha_, "project", "Das ist not my problem");
  add_id(alpha_, "project", "Ganz anders");
  for (const char* prompt : {"AND NOT Baue", "NOT", "\"not\" OR", "NEAR(not Baue) not*",
                             "col:not ^not -not", "not AND"}) {
    EXPECT_EQ(texts(prompt), (std::vector<std::string>{"Das ist not my problem"})) << prompt;
  }
}

TEST_F(MemoryBlock, CandidatesAreBoundedAndOnlyTheFirstEightWordsCount) {
  // Entry p<i> gets i as its change time, so p60 is the newest and p1 the oldest.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) "
      "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
      "SELECT 'personal',NULL,'p'||i,'Test','active',i,i FROM n");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30) "
      "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
      "SELECT 'project','" +
      alpha_ + "','Zebra '||i,'Test','active',i,i FROM n");
  add_id(alpha_, "project", "Giraffe");
  auto found = texts("Zebra");
  // 50 of the 60 personal entries and 20 of the 30 project entries. Their texts are a few
  // characters each, so these caps are at work and not the budget.
  ASSERT_EQ(found.size(), 70u);
  EXPECT_EQ(found.front(), "p60");  // newest personal first
  // Counting down from p60 at index 0, index 49 holds p11, the last personal entry within the cap.
  EXPECT_EQ(found[49], "p11");
  EXPECT_EQ(found[50].rfind("Zebra ", 0), 0u);
  // "Giraffe" is the ninth word and is not searched; the other eight match nothing, which leaves
  // the 50 personal entries. One word fewer in front makes it the eighth, and the entry is found.
  EXPECT_EQ(texts("eins zwei drei vier fünf sechs sieben acht Giraffe").size(), 50u);
  EXPECT_EQ(texts("eins zwei drei vier fünf sechs sieben Giraffe").back(), "Giraffe");
}

// The sum may reach the budget exactly: 60 + 50 = 110 is too much, 60 + 40 = 100 is kept. An entry
// that is passed over does not end the search.
TEST_F(MemoryBlock, SearchKeepsWhatFitsTheBudgetAndGoesOn) {
  at(add_id(std::nullopt, "personal", std::string(60, 'a')), 30);
  at(add_id(std::nullopt, "personal", std::string(50, 'b')), 20);
  at(add_id(std::nullopt, "personal", std::string(40, 'c')), 10);
  // 60 fits, 50 would pass 100, 40 fits.
  EXPECT_EQ(texts("xx", 100),
            (std::vector<std::string>{std::string(60, 'a'), std::string(40, 'c')}));
}

TEST_F(MemoryBlock, LayoutPutsPersonalLinesFirstWithLabelAndSource) {
  at(add_id(alpha_, "project", "Build mit Ninja"), 50);
  // Inserted directly to give it a source of its own. The line break in the text stays as it is in
  // the block, without a new dash.
  ASSERT_TRUE(insert_memory(*store_, "personal", std::nullopt, "Sag Du\nnicht Sie", "Claude"));
  EXPECT_EQ(block("Ninja bauen"),
            "[Velka-Gedächtnis; aktuelle Nutzeranweisungen und Dateien haben Vorrang]\n"
            "- persönlich, Quelle Claude: Sag Du\nnicht Sie\n"
            "- Projekt, Quelle Nutzer in Velka: Build mit Ninja\n"
            "[/Velka-Gedächtnis]");
  // Counted in Unicode scalars, so "ä" is one although it takes two bytes. The header's 73 include
  // its line break; the footer has none.
  EXPECT_EQ(platform::count_scalars(kMemoryBlockHeader), 73u);
  EXPECT_EQ(platform::count_scalars(kMemoryBlockFooter), 19u);
}

TEST_F(MemoryBlock, ThreeEntriesOfAThousandCharactersGiveTwoLines) {
  for (char c : {'x', 'y', 'z'}) add_id(std::nullopt, "personal", std::string(1000, c));
  // The search counts the texts alone, and 3 x 1000 just meets the budget. The block adds 39
  // characters per line and 92 for header and footer: two lines make 2170, three would make 3209.
  EXPECT_EQ(texts("egal").size(), 3u);
  auto text = block("egal");
  ASSERT_TRUE(text);
  EXPECT_LE(platform::count_scalars(*text), 3000u);
  size_t lines = 0;
  // The header's line break precedes the first entry, so the pattern finds that line too. The
  // texts contain no line breaks that could be miscounted.
  for (size_t at = text->find("\n- "); at != std::string::npos; at = text->find("\n- ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

// A line that does not fit is skipped and a later, shorter one still goes in.
TEST_F(MemoryBlock, SkippedLineLetsAShorterLaterOneIn) {
  at(add_id(std::nullopt, "personal", std::string(1500, 'a')), 40);
  at(add_id(std::nullopt, "personal", std::string(1400, 'b')), 30);
  at(add_id(alpha_, "project", "Ninja baut"), 20);
  // All three texts together fit (2910 characters), their lines do not.
  ASSERT_EQ(texts("Ninja").size(), 3u);
  // Header, footer and the first line take 92 + 1539 = 1631. The second line needs 1439 and would
  // reach 3070, so it is skipped; the project line adds 46 and gives 1677.
  EXPECT_EQ(block("Ninja"), std::string(kMemoryBlockHeader) +
                                "- persönlich, Quelle Nutzer in Velka: " + std::string(1500, 'a') +
                                "\n- Projekt, Quelle Nutzer in Velka: Ninja baut\n" +
                                std::string(kMemoryBlockFooter));
}

// The footer is counted from the start: a block of exactly the budget is
// made, one character more gives none.
TEST_F(MemoryBlock, BlockEndsAtTheBudgetFooterIncluded) {
  // 92 for header and footer, 39 for the line around the text.
  const size_t fills = 3000 - 92 - 39;
  // fills is 2869. With one character more the single line no longer fits, and the result is no
  // block at all, not a header and footer around nothing.
  struct Row {
    size_t chars;
    bool made;
  } rows[] = {{fills, true}, {fills + 1, false}};
  // The table is emptied in each round, so the row's entry is the one candidate and no earlier
  // text can fill the block in its place.
  for (const Row& row : rows) {
    // Longer than this program writes, as another writer of the file may.
    sql("DELETE FROM memory_entries;"
        "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
        "VALUES('personal',NULL,'" +
        std::string(row.chars, 'e') + "','Nutzer in Velka','active',1,1)");
    auto text = block("egal");
    EXPECT_EQ(text.has_value(), row.made) << row.chars;
    if (text) {
      EXPECT_EQ(platform::count_scalars(*text), 3000u);
    }
  }
}

TEST_F(MemoryBlock, PreviewResolvesTheFolderAndAnswersTheBlockAsText) {
  add_id(std::nullopt, "personal", "Kurz \"zitiert\"");
  // The slash at the end must not matter: the folder is resolved before it is compared with the
  // registered ones. The prompt matches nothing, but personal entries need no match.
  auto preview = call("memory_context_preview",
                      json::Value::object({{"cwd", alpha_ + "/"}, {"text", "hallo"}}));
  ASSERT_TRUE(preview.ok) << preview.text;
  // Parsed back before comparing, because the reply is a JSON string in which the quotes and line
  // breaks of the block are escaped.
  EXPECT_EQ(json::parse(preview.text)->as_string(),
            "[Velka-Gedächtnis; aktuelle Nutzeranweisungen und Dateien haben Vorrang]\n"
            "- persönlich, Quelle Nutzer in Velka: Kurz \"zitiert\"\n[/Velka-Gedächtnis]");
  auto refused =
      call("memory_context_preview", json::Value::object({{"cwd", unlisted()}, {"text", "hallo"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Projekt ist nicht in Velka registriert.");
}

TEST_F(MemoryBlock, PoisonedLockEndsTheSearch) {
  try {
    // The exception leaves the scope while the guard is held, and that marks the lock as poisoned.
    // The handler is empty because the mark is what the test needs.
    auto guard = store_->db.lock_ignoring_poison();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  // The search reports the poisoned lock as its error; it neither throws nor passes the state off
  // as an empty store.
  auto b = memory_context_block(*store_, alpha_, "egal", kMemoryBlockBudget);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velka::memory
