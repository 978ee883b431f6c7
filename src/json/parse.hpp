#pragma once
// Reads JSON text into a value: strict RFC 8259 syntax, at most 127 nested
// arrays and objects, only whitespace around the one value. Failures carry
// " at line L column C".

#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::json {

Result<Value> parse(std::string_view text);

}  // namespace velka::json
