#pragma once
// UTF-8 text and the Unicode character properties the program needs: Alphabetic,
// the general category Number and White_Space, and full case conversion, from
// Unicode 16 tables generated at build time. ASCII is classified by range tests; the tables are
// searched only above U+007F.
//
// Invalid UTF-8 is decoded by the codec in common/utf8.hpp: each maximal
// ill-formed subpart becomes one U+FFFD, so text that is shown becomes valid
// UTF-8 (`utf8_lossy`); the property tests never count U+FFFD as a letter,
// number or white space.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace velka::platform {

// The codec's names as the platform callers know them.
using velka::append_utf8;
using velka::count_scalars;
using velka::count_utf16_units;
using velka::decode_utf8;
using velka::is_valid_utf8;
using velka::kReplacementCharacter;
using velka::utf8_lossy;
using velka::Utf8Replacement;
using velka::Utf8Step;

namespace detail {
bool is_alphabetic_table(char32_t c) noexcept;
bool is_numeric_table(char32_t c) noexcept;
bool is_white_space_table(char32_t c) noexcept;
}  // namespace detail

// The derived property Alphabetic (letters of every script, letter numbers and
// Other_Alphabetic marks such as Indic vowel signs and circled Latin letters).
inline bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return static_cast<char32_t>((c | 0x20) - U'a') < 26;
  return detail::is_alphabetic_table(c);
}

// The general category Number: Nd, Nl and No.
inline bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return static_cast<char32_t>(c - U'0') < 10;
  return detail::is_numeric_table(c);
}

// The property White_Space (25 characters, among them U+0085, U+00A0 and
// U+3000; not U+200B or U+FEFF).
inline bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == U' ' || static_cast<char32_t>(c - U'\t') < 5;
  return detail::is_white_space_table(c);
}

// Full Unicode case conversion of UTF-8 text: each character by its full
// mapping (one character may become up to three, "ß" becomes "SS"), and, when
// lower-casing, a capital sigma at the end of a word becomes "ς". Ill-formed
// bytes become U+FFFD.
std::string to_uppercase(std::string_view text);
std::string to_lowercase(std::string_view text);

// The text without the White_Space characters at its start and end; this is
// how the program trims any text. Ill-formed bytes are not white space and stop
// the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace velka::platform
