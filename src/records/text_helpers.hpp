#pragma once
// Small text functions the voice service uses when it hands texts on.

#include <cstddef>
#include <string>
#include <string_view>

namespace velka::records {

// The text as a JSON string (quoted, with the JSON escapes), ready to be sent
// as a reply or channel message.
std::string json_quote(std::string_view text);

// The first `n` characters (Unicode scalars, not bytes) of the text; the whole
// text when it is shorter. Ill-formed UTF-8 counts and comes out as U+FFFD, as
// it would be shown.
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace velka::records
