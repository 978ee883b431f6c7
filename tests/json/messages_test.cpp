// Text quoted inside the reader's messages: escapes as a debug print writes
// them, and one U+FFFD for every byte that starts no well-formed sequence.
#include <gtest/gtest.h>

#include "json/messages.hpp"

namespace velka::json {
namespace {

TEST(DebugQuote, EscapesAndReplacesEachMalformedByte) {
  struct Row {
    std::string_view text;
    std::string_view quoted;
  } rows[] = {
      {"plain", "\"plain\""},
      {"t\"ab\\\n", "\"t\\\"ab\\\\\\n\""},
      {"gr\xC3\xB6\xC3\x9F"
       "e",
       "\"gr\xC3\xB6\xC3\x9F"
       "e\""},
      // A truncated euro sign is two bytes, so two replacements.
      {"\xE2\x82"
       "A",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(debug_quote(row.text), row.quoted) << ::testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace velka::json
