#pragma once
// UTF-8 text and the Unicode character properties the program needs: Alphabetic,
// the general category Number and White_Space, and full case conversion, from
// Unicode 16 tables generated at build time. ASCII is classified by range tests; the tables are searched
// only above U+007F.
//
// Invalid UTF-8: text from outside may hold bytes that are not UTF-8. Decoding
// turns each maximal ill-formed subpart (the longest prefix of a sequence that
// could still have become valid, at least one byte) into one U+FFFD and goes on
// after it; this is the replacement practice the Unicode Standard recommends and
// the one web browsers use. Text that is shown becomes valid UTF-8 this way
// (`utf8_lossy`); the property tests never count U+FFFD as a letter, number or
// white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace velka::platform {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step through UTF-8 text.
struct Utf8Step {
  // The decoded scalar, or U+FFFD when the bytes are ill-formed.
  char32_t scalar = kReplacementCharacter;
  // Bytes taken: 1 to 4; 0 only when there was nothing left to decode.
  std::size_t length = 0;
  // False for an ill-formed subpart (and at the end of the text).
  bool valid = false;
};

// Decodes the character that starts at byte `pos` of `text`.
Utf8Step decode_utf8(std::string_view text, std::size_t pos = 0) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar; surrogates and values above U+10FFFF are
// appended as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// The text with every ill-formed subpart replaced by U+FFFD; valid text comes
// back unchanged.
std::string utf8_lossy(std::string_view text);

// The number of Unicode scalars in the text; an ill-formed subpart counts as the
// one U+FFFD it is shown as.
std::size_t count_scalars(std::string_view text) noexcept;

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
