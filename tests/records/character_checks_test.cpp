#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/unicode.hpp"
#include "records/character_checks.hpp"

namespace velka::records {
namespace {

using namespace std::string_view_literals;

TEST(KeepLettersDigitsSpaces, KeepsLettersNumbersAndWhiteSpaceUnchanged) {
  struct Row {
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"", ""},
      {"Hey, Velka!", "Hey Velka"},
      {"hey-velka", "heyvelka"},
      {"hey_velka", "heyvelka"},
      {"\they  velka\n", "\they  velka\n"},
      {"Füße Straße 12½", "Füße Straße 12½"},
      // Other_Alphabetic marks stay; a virama is a mark without it.
      {"\u0915\u093E \u0915\u0941 \u0399\u0345", "\u0915\u093E \u0915\u0941 \u0399\u0345"},
      {"\u0915\u094D\u0937", "\u0915\u0937"},
      // Nl and No, digits of other scripts
      {"\u00BD \u00B2 \u00B3 \u00B9 \u00BC \u00BE \u216B",
       "\u00BD \u00B2 \u00B3 \u00B9 \u00BC \u00BE \u216B"},
      {"\u0663\u0968 २०२५ 東京", "\u0663\u0968 २०२५ 東京"},
      // circled and squared Latin letters stay, other enclosed symbols go
      {"\u24B6\u24E9\U0001F130\U0001F149\U0001F150\U0001F169\U0001F170\U0001F189",
       "\u24B6\u24E9\U0001F130\U0001F149\U0001F150\U0001F169\U0001F170\U0001F189"},
      {"x\U0001F12F\U0001F14A\U0001F18Ay", "xy"},
      // white space byte for byte, never turned into blanks
      {"a\u00A0b\u0085c\u2009d\u3000e", "a\u00A0b\u0085c\u2009d\u3000e"},
      {"a\u200Bb\uFEFFc", "abc"},
      // no normalisation: the mark after a is judged alone
      {"a\u0308", "a"},
      {"\u00E4", "\u00E4"},
      {"A\u0308\u00E4", "A\u00E4"},
      // punctuation, symbols and emoji go without a trace
      {"it's 3.5 \u20AC \u2713 \U0001F600!", "its 35   "},
      {"(x)[y]{z}<w>\"'`~@#$%^&*+=|\\/?;:", "xyzw"},
      // control characters other than the white space ones go
      {"a\0b\x01\x1F\x7F\u0080\u009F\u0085c"sv, "ab\u0085c"},
      // ill-formed UTF-8 is dropped, the result stays valid
      {"a\xFF"
       "b\xED\xA0\x80"
       "c\xC3",
       "abc"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(keep_letters_digits_spaces(row.in), row.out) << ::testing::PrintToString(row.in);
  }
}

// A character on its own is kept exactly when it is a letter, a number or
// white space, for every scalar value.
TEST(KeepLettersDigitsSpaces, AgreesWithThePropertiesForEveryCharacter) {
  std::string one;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    one.clear();
    platform::append_utf8(one, c);
    const bool kept =
        platform::is_alphabetic(c) || platform::is_numeric(c) || platform::is_white_space(c);
    ASSERT_EQ(keep_letters_digits_spaces(one), kept ? one : "") << static_cast<unsigned>(c);
  }
}

TEST(HasNonSlugChar, AnswersForSlugAndOtherCharacters) {
  struct Row {
    std::string_view text;
    bool want;
  } rows[] = {
      // only slug characters
      {"", false},
      {"-", false},
      {"_", false},
      {"my-server_2", false},
      {"AZaz09", false},
      {"0123456789-_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", false},
      // one other character, anywhere
      {"a b", true},
      {" ", true},
      {"a.b", true},
      {"\tx", true},
      {"x\n", true},
      {"x\r", true},
      {"server\u00E4", true},
      {"\u00E4", true},
      {"12\u0663", true},
      {"a\0b"sv, true},
      {"a\x7F", true},
      {"a\xFF", true},
      // the ASCII neighbours of the slug ranges
      {"/", true},
      {":", true},
      {"@", true},
      {"[", true},
      {"^", true},
      {"`", true},
      {"{", true},
      {",", true},
      {".", true},
      {"+", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_non_slug_char(row.text), row.want) << ::testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace velka::records
