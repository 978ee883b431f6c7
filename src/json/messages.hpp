#pragma once
// Failure texts of the JSON readers. They have a fixed English wording with
// inserted parts; readers of JSON text add " at line L column C".
//
// The offending input is described as: null; boolean `true`; integer `5`;
// floating point `8.0`; string "text" (quoted with backslash escapes);
// sequence; map.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace velka::json {

std::string describe(const Value& value);
std::string describe_bool(bool b);
std::string describe_u64(uint64_t v);
std::string describe_i64(int64_t v);
std::string describe_f64(double v);
std::string describe_string(std::string_view text);
std::string describe_number(const Number& n);
inline constexpr std::string_view kDescribeNull = "null";
inline constexpr std::string_view kDescribeSeq = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

// `text` in double quotes with backslash escapes (\" \\ \n \r \t \0, and
// \u{hex} for control, non-printable and combining characters).
std::string debug_quote(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// The reader's syntax and structure failures.
namespace syntax {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace velka::json
