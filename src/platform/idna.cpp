/*
 * Turns a UTF-8 domain into its ASCII form and reports failure as an empty optional.
 * domain_to_ascii maps the code points by table, normalizes the whole text, and only then splits
 * it at dots, since mapping can itself produce dots. Labels in Punycode are decoded so that they
 * pass the same checks as plain ones, and labels with non-ASCII text are encoded again for the
 * output. The bidi rule waits until the labels have been seen, because one right-to-left label
 * imposes it on the whole domain. The helpers keep no state: they are arithmetic or binary
 * searches over sorted tables.
 */
#include "platform/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "platform/idna_tables.hpp"

namespace velka::platform {

namespace {

namespace t = idna_tables;

// The last entry whose range starts at or before `c`, for tables of ranges.
template <typename Entry>
const Entry* find_range(std::span<const Entry> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t v, const Entry& e) { return v < e.first; });
  if (it == table.begin()) return nullptr;
  --it;
  // The ranges are disjoint, so this is the one candidate; if `c` lies past its end, it falls in a
  // gap and has no entry.
  return c <= it->last ? &*it : nullptr;
}

// `none` is what a code point outside the listed ranges gets, so each caller picks its own
// default.
uint8_t class_of(std::span<const t::ClassRange> table, char32_t c, uint8_t none) {
  const t::ClassRange* range = find_range(table, c);
  return range != nullptr ? range->value : none;
}

uint8_t combining_class(char32_t c) {
  // Nothing below the combining diacritical marks has a class.
  return c < 0x300 ? 0 : class_of(t::combining_class, c, 0);
}

bool is_mark(char32_t c) {
  return c >= 0x300 && find_range(t::mark, c) != nullptr;
}

const t::IdnaRange& idna_entry(char32_t c) {
  // The table covers every code point, so the search always lands.
  return *find_range(t::idna, c);
}

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// kNCount is 588, the syllables sharing one leading consonant, and kSCount is 11172, all of them.
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

void decompose(char32_t c, std::u32string& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    // U+D55C gives s = 10588: 10588 / 588 = 18 is U+1112, the remainder 4 / 28 = 0 is U+1161, and
    // 10588 % 28 = 4 is U+11AB. A remainder of 0 in the last step means no trailing consonant,
    // hence two code points instead of three.
    char32_t s = c - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  auto it = std::lower_bound(t::decomposition.begin(), t::decomposition.end(), c,
                             [](const t::Decomposition& d, char32_t v) { return d.from < v; });
  if (it == t::decomposition.end() || it->from != c) {
    out.push_back(c);
    return;
  }
  // The pool holds full decompositions, so the result needs no second pass.
  out.append(t::decomposition_pool.data() + it->offset, it->length);
}

std::optional<char32_t> compose(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    // Leading consonant plus vowel: U+1112 and U+1161 give (18 * 21 + 0) * 28 = 10584, which is
    // U+D558.
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  // A trailing consonant joins only a syllable that has none yet, which the remainder test
  // ensures. The bound on `b` is strict because kTBase itself stands for "no trailing consonant".
  // U+D558 and U+11AB give U+D55C.
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  auto it = std::lower_bound(t::composition.begin(), t::composition.end(), std::pair{a, b},
                             [](const t::Composition& e, std::pair<char32_t, char32_t> v) {
                               // This must be the table's own sort order, first then second code
                               // point, or the binary search misses pairs.
                               return e.first != v.first ? e.first < v.first : e.second < v.second;
                             });
  if (it == t::composition.end() || it->first != a || it->second != b) return std::nullopt;
  return it->composite;
}

// --- Punycode (RFC 3492) ---------------------------------------------------------------

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;

// Sets the bias for the next number from the size of the last one, so that typical deltas need few
// digits. The first delta is damped by 700 instead of 2, as it is usually far larger. With delta
// 745, 6 points and first set: 745 / 700 = 1, 1 / 6 adds 0, and 36 * 1 / 39 gives bias 0. Encoder
// and decoder must call it with equal values or they drift apart.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Both letter cases count as the same digit; -1 marks a character that is no digit.
int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// This is k - bias clamped to 1..26. The comparisons come first because the unsigned subtraction
// would wrap for k below bias.
uint32_t threshold(uint32_t k, uint32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

// --- Validity of one label ---------------------------------------------------------------

bool is_valid_status(char32_t c) {
  // Deviation characters such as ß are kept as they are, which is what non-transitional processing
  // means.
  t::IdnaStatus status = idna_entry(c).status;
  return status == t::IdnaStatus::kValid || status == t::IdnaStatus::kDeviation;
}

// The joiner rules: a zero-width joiner only after a virama; a zero-width
// non-joiner after a virama or between a left- and a right-joining letter
// (transparent ones between).
bool joiners_allowed(const std::u32string& label) {
  constexpr uint8_t kVirama = 9;
  for (size_t i = 0; i < label.size(); ++i) {
    char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    // A virama directly before admits either joiner; past this point a zero-width joiner has
    // failed and a non-joiner still needs its neighbours checked.
    if (i > 0 && combining_class(label[i - 1]) == kVirama) continue;
    if (c == 0x200D) return false;
    auto joining = [](char32_t x) { return class_of(t::joining_type, x, t::Joining::kU); };
    // Both searches walk outward over transparent characters; reaching an edge of the label means
    // there is no letter to join with, so the label fails.
    size_t before = i;
    while (before > 0 && joining(label[before - 1]) == t::Joining::kT) --before;
    if (before == 0) return false;
    uint8_t left = joining(label[before - 1]);
    if (left != t::Joining::kL && left != t::Joining::kD) return false;
    size_t after = i + 1;
    while (after < label.size() && joining(label[after]) == t::Joining::kT) ++after;
    if (after == label.size()) return false;
    uint8_t right = joining(label[after]);
    if (right != t::Joining::kR && right != t::Joining::kD) return false;
  }
  return true;
}

uint8_t bidi_of(char32_t c) {
  return class_of(t::bidi_class, c, t::Bidi::kOther);
}

// The bidi rule for one label of a domain that holds right-to-left text.
bool bidi_allowed(const std::u32string& label) {
  using B = t::Bidi;
  if (label.empty()) return true;
  // The first character fixes the direction of the label, so one that starts with a digit fails
  // here even if letters follow.
  uint8_t first = bidi_of(label[0]);
  bool rtl = first == B::kR || first == B::kAL;
  if (!rtl && first != B::kL) return false;
  bool has_en = false, has_an = false;
  for (char32_t c : label) {
    uint8_t b = bidi_of(c);
    bool allowed = b == B::kEN || b == B::kES || b == B::kCS || b == B::kET || b == B::kON ||
                   b == B::kBN || b == B::kNSM ||
                   (rtl ? b == B::kR || b == B::kAL || b == B::kAN : b == B::kL);
    if (!allowed) return false;
    has_en = has_en || b == B::kEN;
    has_an = has_an || b == B::kAN;
  }
  // European and Arabic digits may not be mixed in a right-to-left label.
  if (rtl && has_en && has_an) return false;
  size_t end = label.size();
  while (end > 0 && bidi_of(label[end - 1]) == B::kNSM) --end;
  if (end == 0) return false;
  uint8_t last = bidi_of(label[end - 1]);
  return rtl ? last == B::kR || last == B::kAL || last == B::kEN || last == B::kAN
             : last == B::kL || last == B::kEN;
}

bool has_rtl(const std::u32string& label) {
  for (char32_t c : label) {
    // No right-to-left character lies below U+0590, so common scripts skip the table search.
    if (c < 0x590) continue;
    uint8_t b = bidi_of(c);
    if (b == t::Bidi::kR || b == t::Bidi::kAL || b == t::Bidi::kAN) return true;
  }
  return false;
}

bool starts_with_ace(std::u32string_view label) {
  // Lower case is enough here because mapping has already turned "XN--" into "xn--".
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Every criterion but the bidi rule, which looks at the whole domain.
bool label_valid(const std::u32string& label) {
  if (label.empty()) return true;
  // Plain labels with this prefix were decoded before, so this catches a decoded label that again
  // starts with it.
  if (starts_with_ace(label)) return false;
  if (is_mark(label[0])) return false;
  for (char32_t c : label) {
    // Decoded Punycode did not pass through the mapping, so a code point that mapping would have
    // changed or dropped, such as Ü, is rejected here.
    if (c == '.' || !is_valid_status(c)) return false;
  }
  return joiners_allowed(label);
}

}  // namespace

std::u32string to_nfc(std::u32string_view text) {
  // Text wholly below U+0300 is already in Form C, which spares plain domains the work below.
  if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x300; })) {
    return std::u32string(text);
  }
  std::u32string d;
  d.reserve(text.size());
  for (char32_t c : text) decompose(c, d);
  // Canonical order: each run of non-starters sorted by class, stably (a
  // sort, not insertion, so that a long run of marks costs n log n).
  for (size_t i = 0; i < d.size();) {
    // Starters stay where they are and bound the runs to be sorted. In a run with classes 230 and
    // 220, the mark of class 220 moves to the front.
    if (combining_class(d[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < d.size() && combining_class(d[end]) != 0) ++end;
    if (end - i > 1) {
      std::stable_sort(
          d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(end),
          [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    }
    i = end;
  }
  std::u32string out;
  out.reserve(d.size());
  // Index in `out` of the latest starter, or -1 before the first; marks that come before it have
  // nothing to combine with.
  long starter = -1;
  uint8_t last_class = 0;
  for (char32_t c : d) {
    uint8_t cc = combining_class(c);
    if (starter >= 0) {
      bool adjacent = static_cast<size_t>(starter) + 1 == out.size();
      // A character reaches the starter if nothing was kept between them, or if the last mark kept
      // has a lower class. An equal or higher class blocks it.
      if (adjacent || (last_class != 0 && last_class < cc)) {
        if (auto composite = compose(out[starter], c)) {
          out[starter] = *composite;
          // The absorbed character is not appended and last_class stays as it was, so further
          // marks can still combine with the new composite.
          continue;
        }
      }
    }
    if (cc == 0) {
      starter = static_cast<long>(out.size());
      last_class = 0;
    } else {
      last_class = cc;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  size_t basic = out.size();
  // Counts the code points already written; the ASCII ones are done.
  size_t handled = basic;
  // A label without ASCII characters gets no delimiter, and the decoder then reads it as digits
  // from the start.
  if (basic > 0) out.push_back('-');
  uint64_t n = kInitialN, delta = 0;
  uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    uint64_t m = UINT64_MAX;
    for (char32_t c : label) {
      // Finds the smallest code point not yet encoded, since they are written in ascending order.
      if (c >= n && c < m) m = c;
    }
    // Skips every insertion position for the values between n and m. The sum is kept in 64 bits so
    // that exceeding 32 bits can be detected.
    delta += (m - n) * (handled + 1);
    if (delta > UINT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > UINT32_MAX) return std::nullopt;
      if (c != n) continue;
      // Writes delta as a variable-length number, lowest digit first; a digit below its threshold
      // ends it. For "bücher", delta is (252 - 128) * 6 + 1 = 745: the digits are 10, 21 and 0,
      // giving "bcher-kva".
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t th = threshold(k, bias);
        if (q < th) break;
        out.push_back(digit_char(static_cast<uint32_t>(th + (q - th) % (kBase - th))));
        q = (q - th) / (kBase - th);
      }
      out.push_back(digit_char(static_cast<uint32_t>(q)));
      bias =
          adapt(static_cast<uint32_t>(delta), static_cast<uint32_t>(handled + 1), handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string out;
  // The last hyphen is the delimiter, as the ASCII part may hold hyphens of its own.
  size_t delimiter = encoded.rfind('-');
  size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(encoded[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(encoded[i]));
    }
    pos = delimiter + 1;
  }
  uint64_t n = kInitialN, i = 0;
  uint32_t bias = kInitialBias;
  while (pos < encoded.size()) {
    // `i` grows in place from the previous position, so old_i is needed to recover the delta alone
    // for the bias.
    uint64_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= encoded.size()) return std::nullopt;
      int digit = digit_value(encoded[pos++]);
      if (digit < 0) return std::nullopt;
      i += static_cast<uint64_t>(digit) * w;
      // Checking `i` and `w` against 32 bits on each round also keeps the 64-bit products from
      // overflowing.
      if (i > UINT32_MAX) return std::nullopt;
      uint32_t th = threshold(k, bias);
      if (static_cast<uint32_t>(digit) < th) break;
      w *= kBase - th;
      if (w > UINT32_MAX) return std::nullopt;
    }
    uint64_t length = out.size() + 1;
    // old_i is 0 on the first number alone, because the increment below leaves `i` at 1 or more.
    bias = adapt(static_cast<uint32_t>(i - old_i), static_cast<uint32_t>(length), old_i == 0);
    // One number carries both values: the quotient raises the code point, the remainder is the
    // position. For "bcher-kva", 745 / 6 = 124 gives 252 (ü) and 745 % 6 = 1 puts it after the
    // "b".
    n += i / length;
    i %= length;
    if (n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + static_cast<long>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Map each code point; a disallowed one is an error, so stop there.
  std::u32string mapped;
  mapped.reserve(domain.size());
  for (size_t pos = 0; pos < domain.size();) {
    Utf8Step step = decode_utf8(domain, pos);
    pos += step.length;
    const t::IdnaRange& entry = idna_entry(step.scalar);
    switch (entry.status) {
      case t::IdnaStatus::kValid:
      case t::IdnaStatus::kDeviation:
        mapped.push_back(step.scalar);
        break;
      case t::IdnaStatus::kMapped:
        // One code point may map to several.
        mapped.append(t::idna_mapping.data() + entry.offset, entry.length);
        break;
      case t::IdnaStatus::kIgnored:
        break;
      case t::IdnaStatus::kDisallowed:
        return std::nullopt;
    }
  }
  std::u32string normalized = to_nfc(mapped);

  // Split into labels; labels in Punycode are decoded to be checked.
  struct Label {
    std::u32string text;
    bool ace;
  };
  std::vector<Label> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = normalized.find(U'.', start);
    std::u32string_view label =
        std::u32string_view(normalized)
            .substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    if (starts_with_ace(label)) {
      std::string ascii;
      for (char32_t c : label.substr(4)) {
        if (c >= 0x80) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
      }
      auto decoded = punycode_decode(ascii);
      // A bare "xn--" decodes to nothing and is an error.
      if (!decoded || decoded->empty()) return std::nullopt;
      // A label that needs no Punycode must not use it: "xn--abc-" would decode to plain "abc".
      if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) {
        return std::nullopt;
      }
      // The earlier normalization saw just the encoded letters, so the decoded text is tested
      // separately.
      if (to_nfc(*decoded) != *decoded) return std::nullopt;
      labels.push_back({std::move(*decoded), true});
    } else {
      labels.push_back({std::u32string(label), false});
    }
    // A trailing dot leaves an empty last label, which passes the checks and so keeps the dot in
    // the output.
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }

  bool bidi_domain = false;
  for (const Label& label : labels) {
    if (!label_valid(label.text)) return std::nullopt;
    bidi_domain = bidi_domain || has_rtl(label.text);
  }
  if (bidi_domain) {
    for (const Label& label : labels) {
      if (!bidi_allowed(label.text)) return std::nullopt;
    }
  }

  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back('.');
    const std::u32string& text = labels[i].text;
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : text) out.push_back(static_cast<char>(c));
    } else {
      auto encoded = punycode_encode(text);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
  }
  // Reached by an empty input or one whose characters were all ignored; a lone "." yields two
  // empty labels and is returned.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velka::platform
