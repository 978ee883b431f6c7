#pragma once
// Two pure character checks that other subsystems' validations share: cleaning
// a recognised wake phrase before it is compared, and telling whether a name
// holds anything beyond ASCII letters, digits, "-" and "_".

#include <string>
#include <string_view>

namespace velka::records {

// A copy of the text with only its letters (Alphabetic), numeric characters
// (general category Number) and white space (White_Space), each kept byte for
// byte and in order. Nothing else changes: no case change, no normalisation (a
// combining mark is judged on its own), no trimming or collapsing of white
// space. Ill-formed UTF-8 is neither and is dropped, so the result is always
// valid UTF-8.
std::string keep_letters_digits_spaces(std::string_view text);

// True when the text holds a character other than A-Z, a-z, 0-9, "-" and "_";
// false for the empty text.
bool has_non_slug_char(std::string_view text) noexcept;

}  // namespace velka::records
