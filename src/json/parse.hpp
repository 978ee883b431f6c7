#pragma once
// Reads JSON text into a value: strict RFC 8259 syntax, at most 127 nested
// arrays and objects, only whitespace around the one value. Failures carry
// " at line L column C".

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::json {

Result<Value> parse(std::string_view text);

// The text of the top-level member `key` of a JSON object exactly as the text
// carries it (the last one when the key repeats, as the parsed value keeps
// it); none when the text is no object or the key is missing.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key);

// Byte arrays taken out of a text by parse_taking_bytes, by member name.
using TakenBytes = std::map<std::string, std::string, std::less<>>;

// parse, for a call whose arguments may carry large byte arrays (a recording
// of 16 MiB is an array of 16 million numbers, which as values would take
// about a gigabyte and most of a minute). In the object at `within` (a member
// of the top-level object; the top-level object itself when empty), a member
// that `wanted` names and whose value is an array of byte values written as
// plain decimal integers (0 to 255, without sign, fraction, exponent or
// leading zero) is read straight into `taken` and stands in the value as an
// empty array. Every other value, and every text that parse refuses, comes
// out exactly as parse gives it.
Result<Value> parse_taking_bytes(std::string_view text, std::string_view within,
                                 const std::function<bool(std::string_view)>& wanted,
                                 TakenBytes& taken);

}  // namespace velka::json
