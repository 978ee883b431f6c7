#include "common/html.hpp"

#include <gtest/gtest.h>

namespace velka {
namespace {

// Notification servers read a body as markup: it must show as sent.
TEST(MarkupText, AmpersandAndAngleBracketsBecomeEntities) {
  struct Row {
    const char* text;
    const char* markup;
  } rows[] = {
      {"a <b>", "a &lt;b&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"Tom & Jerry &amp;", "Tom &amp; Jerry &amp;amp;"},
      {R"(<a href="https://example.org">hier</a>)",
       R"(&lt;a href="https://example.org"&gt;hier&lt;/a&gt;)"},
      {"Grüße 😀 'x'", "Grüße 😀 'x'"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(escape_markup_text(row.text), row.markup) << row.text;
}

}  // namespace
}  // namespace velka
