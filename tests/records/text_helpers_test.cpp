// Quoting a text as JSON, and cutting a text after a number of characters.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "records/text_helpers.hpp"

namespace velka::records {
namespace {

using namespace std::string_view_literals;

TEST(JsonQuote, EscapesAsJsonRequires) {
  struct Row {
    std::string_view text;
    std::string_view quoted;
  } rows[] = {
      {"", R"("")"},
      {"Guten Tag.", R"("Guten Tag.")"},
      {"Er sagt \"ja\"\\nein\n", R"("Er sagt \"ja\"\\nein\n")"},
      {"\b\t\f\r\x01\x1f\x7f"sv, "\"\\b\\t\\f\\r\\u0001\\u001f\x7f\""sv},
      {"\0"sv, R"("\u0000")"},
      {"a/b é 東京 😀", R"("a/b é 東京 😀")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json_quote(row.text), row.quoted);
    auto back = json::parse(json_quote(row.text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->as_string(), row.text);
  }
}

TEST(TakeChars, CountsScalarsNotBytes) {
  struct Row {
    std::string_view text;
    size_t n;
    std::string_view taken;
  } rows[] = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 200, "abc"},
      {"Grüße", 3, "Grü"},
      {"Grüße", 4, "Grüß"},
      {"東京都", 2, "東京"},
      {"😀😁😂", 2, "😀😁"},
      // a combining mark is a scalar of its own
      {"a\u0308b", 2, "a\u0308"},
      // ill-formed bytes count as the one U+FFFD they are shown as
      {"a\xFF\xFE"
       "b",
       3, "a\uFFFD\uFFFD"},
      {"ab\xE6\x9D", 3, "ab\uFFFD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(take_chars(row.text, row.n), row.taken)
        << ::testing::PrintToString(row.text) << " " << row.n;
  }
}

TEST(TakeChars, ServerErrorBodyIsCutAtTwoHundredCharacters) {
  std::string body;
  for (int i = 0; i < 150; ++i) body += "äb";  // 300 characters, 450 bytes
  const std::string cut = take_chars(body, 200);
  EXPECT_EQ(cut.size(), 300u);
  EXPECT_EQ(cut, body.substr(0, 300));
}

}  // namespace
}  // namespace velka::records
