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
// The derived properties Cased and Case_Ignorable (for the final-sigma rule).
extern const std::span<const Range> cased;
extern const std::span<const Range> case_ignorable;

// A code point and its full case mapping: one to three code points, unused
// places 0. Sorted by `from`; code points that map to themselves are absent.
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

// Full upper- and lower-case mappings: the simple mapping of UnicodeData,
// replaced by the unconditional one of SpecialCasing where there is one.
extern const std::span<const CaseMapping> upper;
extern const std::span<const CaseMapping> lower;

}  // namespace velka::platform::unicode_tables
