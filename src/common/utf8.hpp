#pragma once
// The program's one UTF-8 codec. Text from outside may hold bytes that are not
// UTF-8; decoding replaces them by U+FFFD in one of two ways, chosen by name:
// - Utf8Replacement::kPerSubpart: each maximal ill-formed subpart (the longest
//   prefix of a sequence that could still have become valid, at least one
//   byte) becomes one U+FFFD. This is the practice the Unicode Standard
//   recommends and web browsers follow; text that is shown goes this way.
// - Utf8Replacement::kPerByte: each byte that starts no well-formed sequence
//   becomes one U+FFFD, as the JSON messages quote text.

#include <cstddef>
#include <string>
#include <string_view>

namespace velka {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

enum class Utf8Replacement { kPerSubpart, kPerByte };

// One step through UTF-8 text.
struct Utf8Step {
  // The decoded scalar, or U+FFFD when the bytes are ill-formed.
  char32_t scalar = kReplacementCharacter;
  // Bytes taken: 1 to 4; 0 only when there was nothing left to decode.
  std::size_t length = 0;
  // False for ill-formed bytes (and at the end of the text).
  bool valid = false;
};

// Decodes the character that starts at byte `pos` of `text`. An ill-formed
// step takes the bytes its policy replaces by one U+FFFD.
Utf8Step decode_utf8(std::string_view text, std::size_t pos = 0,
                     Utf8Replacement policy = Utf8Replacement::kPerSubpart) noexcept;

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
// The text's first `count` scalars (all of it when it has fewer), counted as
// count_scalars counts them.
std::string_view first_scalars(std::string_view text, std::size_t count) noexcept;
// The number of UTF-16 code units the text takes: two for a scalar beyond
// U+FFFF, one for any other (an ill-formed subpart counts as U+FFFD).
std::size_t count_utf16_units(std::string_view text) noexcept;

}  // namespace velka
