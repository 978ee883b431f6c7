#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"
#include "platform/unicode_tables.hpp"

namespace velka::platform {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// --- decoding -------------------------------------------------------------

TEST(DecodeUtf8, WellFormedSequences) {
  struct Row {
    std::string_view bytes;
    char32_t scalar;
    std::size_t length;
  } rows[] = {
      {"A", U'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA4", 0xE4, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBB\xBF", 0xFEFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA4rest", 0xE4, 2},
  };
  for (const auto& row : rows) {
    const Utf8Step step = decode_utf8(row.bytes);
    EXPECT_TRUE(step.valid) << hex(row.scalar);
    EXPECT_EQ(step.scalar, row.scalar) << hex(row.scalar);
    EXPECT_EQ(step.length, row.length) << hex(row.scalar);
  }
}

// Each ill-formed subpart is taken whole, and only as far as it could still
// have become a valid sequence.
TEST(DecodeUtf8, IllFormedSubparts) {
  struct Row {
    std::string_view bytes;
    std::size_t length;
  } rows[] = {
      {"\x80", 1},      // lone continuation byte
      {"\xBF\x80", 1},  //
      {"\xC0\x80", 1},  // overlong NUL
      {"\xC1\xBF", 1},  // overlong
      {"\xC3", 1},      // truncated at the end
      {"\xC3"
       "A",
       1},                  // broken by ASCII
      {"\xE0\x80\x80", 1},  // overlong three-byte form
      {"\xE0\x9F\xBF", 1},  //
      {"\xED\xA0\x80", 1},  // surrogate U+D800
      {"\xED\xBF\xBF", 1},  // surrogate U+DFFF
      {"\xE2\x82", 2},      // truncated euro sign
      {"\xE2\x82"
       "A",
       2},                      //
      {"\xE2\x28\xA1", 1},      //
      {"\xF0\x8F\xBF\xBF", 1},  // overlong four-byte form
      {"\xF0\x9F\x98", 3},      // truncated emoji
      {"\xF0\x9F\x98"
       "A",
       3},                      //
      {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 1},  //
      {"\xF8\x88\x80\x80\x80", 1},
      {"\xFE", 1},
      {"\xFF", 1},
  };
  for (const auto& row : rows) {
    const Utf8Step step = decode_utf8(row.bytes);
    EXPECT_FALSE(step.valid) << ::testing::PrintToString(row.bytes);
    EXPECT_EQ(step.scalar, kReplacementCharacter) << ::testing::PrintToString(row.bytes);
    EXPECT_EQ(step.length, row.length) << ::testing::PrintToString(row.bytes);
    // The per-byte policy replaces only the first byte and goes on after it.
    const Utf8Step byte = decode_utf8(row.bytes, 0, Utf8Replacement::kPerByte);
    EXPECT_FALSE(byte.valid);
    EXPECT_EQ(byte.scalar, kReplacementCharacter);
    EXPECT_EQ(byte.length, 1u) << ::testing::PrintToString(row.bytes);
  }
  // Well-formed text decodes alike under both policies.
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", 0, Utf8Replacement::kPerByte).length, 4u);
}

// The validity test skips plain ASCII eight bytes at a time: a bad byte or a
// split sequence is found at every offset and near either end.
TEST(IsValidUtf8, FindsIllFormedBytesAtEveryOffset) {
  for (std::size_t at = 0; at <= 20; ++at) {
    for (std::string_view bad : {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80"}) {
      std::string text(20, 'a');
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text)) << at << " " << ::testing::PrintToString(bad);
    }
    std::string good(20, 'a');
    good.insert(at, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
  }
}

TEST(DecodeUtf8, DecodesAtPositionAndStopsAtEnd) {
  const std::string_view text = "a\xC3\xA4z";
  EXPECT_EQ(decode_utf8(text, 1).scalar, 0xE4u);
  EXPECT_EQ(decode_utf8(text, 2).length, 1u);  // inside the sequence: a stray byte
  EXPECT_FALSE(decode_utf8(text, 2).valid);
  EXPECT_EQ(decode_utf8(text, 4).length, 0u);
  EXPECT_EQ(decode_utf8("", 0).length, 0u);
}

// Every scalar value survives encoding and decoding; no other value is encoded.
TEST(AppendUtf8, RoundTripsEveryScalar) {
  std::string s;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    s.clear();
    append_utf8(s, c);
    const Utf8Step step = decode_utf8(s);
    ASSERT_TRUE(step.valid) << hex(c);
    ASSERT_EQ(step.scalar, c) << hex(c);
    ASSERT_EQ(step.length, s.size()) << hex(c);
  }
  EXPECT_EQ(utf8(0xD800), "\uFFFD");
  EXPECT_EQ(utf8(0xDFFF), "\uFFFD");
  EXPECT_EQ(utf8(0x110000), "\uFFFD");
}

TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  struct Row {
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"", ""},
      {"Grüße 👍", "Grüße 👍"},
      // The example of the Unicode Standard's chapter on conformance.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"ok\xF0\x9F\x98", "ok\uFFFD"},
      {"\xC0\xAF/", "\uFFFD\uFFFD/"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8_lossy(row.in), row.out) << ::testing::PrintToString(row.in);
    EXPECT_EQ(is_valid_utf8(row.in), row.in == row.out) << ::testing::PrintToString(row.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(row.in)));
  }
}

TEST(CountScalars, CountsScalarsNotBytes) {
  // `units` is the UTF-16 length.
  struct Row {
    std::string_view text;
    std::size_t count, units;
  } rows[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"Grüße", 5, 5},
      {"日本語", 3, 3},
      {"नमस्ते", 6, 6},
      {"👍🏽", 2, 4},  // an emoji and its skin-tone modifier
      {"\xF4\x8F\xBF\xBF", 1, 2},
      {"a\xF0\x9F\x98", 2, 2},
      {"\xED\xA0\x80", 3, 3},
      {"\x80\x80", 2, 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(count_scalars(row.text), row.count) << ::testing::PrintToString(row.text);
    EXPECT_EQ(count_utf16_units(row.text), row.units) << ::testing::PrintToString(row.text);
  }
}

// --- properties -----------------------------------------------------------

TEST(UnicodeProperties, ClassifiesCharacters) {
  struct Row {
    char32_t c;
    bool alphabetic;
    bool numeric;
    bool white_space;
  } rows[] = {
      // ASCII, with the neighbours of every range
      {U'A', true, false, false},
      {U'Z', true, false, false},
      {U'a', true, false, false},
      {U'z', true, false, false},
      {U'@', false, false, false},
      {U'[', false, false, false},
      {U'`', false, false, false},
      {U'{', false, false, false},
      {U'0', false, true, false},
      {U'9', false, true, false},
      {U'/', false, false, false},
      {U':', false, false, false},
      {U'\t', false, false, true},
      {U'\r', false, false, true},
      {U' ', false, false, true},
      {0x08, false, false, false},
      {0x0E, false, false, false},
      {0x00, false, false, false},
      {0x7F, false, false, false},
      // Latin-1
      {0x80, false, false, false},
      {0x85, false, false, true},
      {0xA0, false, false, true},
      {0xAA, true, false, false},
      {0xB2, false, true, false},
      {0xB9, false, true, false},
      {0xBC, false, true, false},
      {0xBE, false, true, false},
      {0xBF, false, false, false},
      {0xD7, false, false, false},
      {0xDF, true, false, false},
      {0xE4, true, false, false},
      // marks: Other_Alphabetic or not
      {0x0308, false, false, false},
      {0x0345, true, false, false},
      {0x093E, true, false, false},
      {0x0941, true, false, false},
      {0x094D, false, false, false},
      // digits and numbers of other scripts
      {0x0663, false, true, false},
      {0x0968, false, true, false},
      {0x216B, true, true, false},
      {0x3007, true, true, false},
      {0x24EA, false, true, false},
      // circled and squared Latin letters and their neighbours
      {0x24B6, true, false, false},
      {0x24E9, true, false, false},
      {0x1F12F, false, false, false},
      {0x1F130, true, false, false},
      {0x1F149, true, false, false},
      {0x1F14A, false, false, false},
      {0x1F150, true, false, false},
      {0x1F169, true, false, false},
      {0x1F170, true, false, false},
      {0x1F189, true, false, false},
      {0x1F18A, false, false, false},
      // spaces that are not White_Space
      {0x180E, false, false, false},
      {0x200B, false, false, false},
      {0xFEFF, false, false, false},
      // White_Space above ASCII
      {0x1680, false, false, true},
      {0x2000, false, false, true},
      {0x200A, false, false, true},
      {0x3000, false, false, true},
      // symbols and others
      {0x20AC, false, false, false},
      {0x2713, false, false, false},
      {0x1F600, false, false, false},
      {0xFFFD, false, false, false},
      {0xE000, false, false, false},
      {0x10FFFF, false, false, false},
      {0x4E2D, true, false, false},
      // new in Unicode 16: a Todhri letter and a Garay digit
      {0x105C0, true, false, false},
      {0x10D40, false, true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_alphabetic(row.c), row.alphabetic) << hex(row.c);
    EXPECT_EQ(is_numeric(row.c), row.numeric) << hex(row.c);
    EXPECT_EQ(is_white_space(row.c), row.white_space) << hex(row.c);
  }
}

TEST(UnicodeProperties, WhiteSpaceIsExactlyTheTwentyFiveCharacters) {
  std::set<char32_t> want = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x09; c <= 0x0D; ++c) want.insert(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) want.insert(c);
  ASSERT_EQ(want.size(), 25u);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), want.contains(c)) << hex(c);
  }
}

// The tables are sorted, disjoint and merged, and the lookups (the ASCII range
// tests included) agree with them at every range's edges.
TEST(UnicodeProperties, LookupsAgreeWithTableEdges) {
  struct Table {
    const char* name;
    std::span<const unicode_tables::Range> ranges;
    bool (*lookup)(char32_t) noexcept;
  } tables[] = {
      {"alphabetic", unicode_tables::alphabetic, is_alphabetic},
      {"number", unicode_tables::number, is_numeric},
      {"white_space", unicode_tables::white_space, is_white_space},
  };
  for (const auto& t : tables) {
    ASSERT_FALSE(t.ranges.empty()) << t.name;
    for (std::size_t i = 0; i < t.ranges.size(); ++i) {
      const auto& r = t.ranges[i];
      ASSERT_LE(r.first, r.last) << t.name << " " << hex(r.first);
      ASSERT_LE(r.last, 0x10FFFFu) << t.name;
      if (i > 0) {
        ASSERT_GT(r.first, t.ranges[i - 1].last + 1) << t.name << " " << hex(r.first);
      }
      EXPECT_TRUE(t.lookup(r.first)) << t.name << " " << hex(r.first);
      EXPECT_TRUE(t.lookup(r.last)) << t.name << " " << hex(r.last);
      if (r.first > 0) {
        EXPECT_FALSE(t.lookup(r.first - 1)) << t.name << " " << hex(r.first - 1);
      }
      EXPECT_FALSE(t.lookup(r.last + 1)) << t.name << " " << hex(r.last + 1);
    }
  }
}

// --- trimming -------------------------------------------------------------

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc\r\n ", "abc"},
      {"\u00A0abc\u00A0", "abc"},
      {"\u3000a b\u3000", "a b"},
      {"\u0085x\u0085", "x"},
      {"\u1680\u2000\u200A\u2028\u2029x\u202F\u205F\u2009", "x"},
      {" \u00A0 \u3000 ", ""},
      {"a \u00A0\u3000 b", "a \u00A0\u3000 b"},  // inside stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},        // not White_Space
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"\u180Ex", "\u180Ex"},
      {" Grüße \u00A0", "Grüße"},
      {"\u3000日本\u3000", "日本"},
      // Ill-formed bytes are not white space and stop the trimming.
      {" \x80x \xC2", "\x80x \xC2"},  // a U+00A0 cut short
      {"\xC2 x", "\xC2 x"},
      {" x\xA0", "x\xA0"},           // U+00A0 without its lead byte
      {" \xE3\x80", "\xE3\x80"},     // a U+3000 cut short
      {"x\xE3\x80\x80", "x"},        // a whole U+3000
      {"\xE3\x80\x80\x80", "\x80"},  // U+3000 and a stray byte
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"x \x80", "x \x80"},  // a blank and a stray byte
      {"x\u3000\x80", "x\u3000\x80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_white_space(row.in), row.out) << ::testing::PrintToString(row.in);
  }
}

}  // namespace
}  // namespace velka::platform

namespace velka::platform {
namespace {

TEST(CaseConversion, FullMappingsAndTheFinalSigma) {
  struct Row {
    const char* text;
    const char* upper;
    const char* lower;
  } rows[] = {
      {"ärger Straße", "ÄRGER STRASSE", "ärger straße"},
      {"ﬁx ŉ", "FIX ʼN", "ﬁx ŉ"},               // ligature and n preceded by apostrophe
      {"İstanbul", "İSTANBUL", "i̇stanbul"},     // dotted capital I lowers to i and a dot
      {"ǅ", "Ǆ", "ǆ"},                          // title case letter
      {"ΟΔΟΣ ΣΑ Σ", "ΟΔΟΣ ΣΑ Σ", "οδος σα σ"},  // final sigma only at a word's end
      {"ΑΣ'", "ΑΣ'", "ας'"},                    // case-ignorable after the sigma
      {"7-a\xff", "7-A\xEF\xBF\xBD", "7-a\xEF\xBF\xBD"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_uppercase(row.text), row.upper) << row.text;
    EXPECT_EQ(to_lowercase(row.text), row.lower) << row.text;
  }
}

}  // namespace
}  // namespace velka::platform
