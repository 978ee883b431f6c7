#pragma once
// Tables for turning a domain into its ASCII form, generated at build time
// (tools/gen_idna_tables.mjs) from Unicode 16 data. Ranges are sorted, disjoint
// and inclusive. Only src/platform/idna.cpp and its tests look at them.

#include <cstdint>
#include <span>

#include "platform/unicode_tables.hpp"

namespace velka::platform::idna_tables {

using unicode_tables::Range;

enum class IdnaStatus : uint8_t { kValid, kMapped, kDisallowed, kDeviation, kIgnored };

// A range of code points with one status; a mapped range maps each of its
// code points to `length` code points of `idna_mapping` from `offset`.
struct IdnaRange {
  char32_t first;
  char32_t last;
  IdnaStatus status;
  uint8_t length;
  uint32_t offset;
};

// The whole code space, U+0000 to U+10FFFF, without gaps.
extern const std::span<const IdnaRange> idna;
extern const std::span<const char32_t> idna_mapping;

// A range of code points sharing one small value.
struct ClassRange {
  char32_t first;
  char32_t last;
  uint8_t value;
};

// The canonical combining classes other than 0.
extern const std::span<const ClassRange> combining_class;

// A code point's full canonical decomposition: `length` code points of
// `decomposition_pool` from `offset`. Hangul syllables are not listed; they
// decompose by arithmetic.
struct Decomposition {
  char32_t from;
  uint32_t offset;
  uint8_t length;
};
extern const std::span<const Decomposition> decomposition;
extern const std::span<const char32_t> decomposition_pool;

// The primary composites: pairs sorted by first, then second code point.
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};
extern const std::span<const Composition> composition;

// The Bidi_Class values the bidi rule tells apart; code points of other
// classes are not listed.
struct Bidi {
  enum : uint8_t { kL, kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM, kOther };
};
extern const std::span<const ClassRange> bidi_class;

// The Joining_Type values of the joiner rule; others (U, C) are not listed.
struct Joining {
  enum : uint8_t { kL, kD, kR, kT, kU };
};
extern const std::span<const ClassRange> joining_type;

// The general category Mark (Mn, Mc, Me).
extern const std::span<const Range> mark;

}  // namespace velka::platform::idna_tables
