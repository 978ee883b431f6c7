#pragma once
// Unicode property tables generated at build time (tools/gen_unicode_tables.mjs).
// Each table lists sorted, disjoint, inclusive code-point ranges; neighbouring
// ranges are merged. Only src/platform/unicode.cpp and its tests look at them.

#include <span>

namespace velka::platform::unicode_tables {

struct Range {
  char32_t first;
  char32_t last;
};

// The derived property Alphabetic.
extern const std::span<const Range> alphabetic;
// The general category Number: Nd, Nl and No.
extern const std::span<const Range> number;
// The property White_Space.
extern const std::span<const Range> white_space;

}  // namespace velka::platform::unicode_tables
