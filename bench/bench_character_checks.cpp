// Throughput of the two character checks over 1 MB of text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "records/character_checks.hpp"

namespace {

constexpr std::size_t kTextSize = 1 << 20;

// About 1 MB of ASCII, German, CJK, Devanagari and emoji pieces in a
// pseudo-random order, so that the branches see a realistic mix.
const std::string& mixed_text() {
  static const std::string text = [] {
    constexpr std::string_view pieces[] = {
        "Hey Velka, what's the weather like today? ",
        "Grüße aus Köln: schöne Äpfel für 12½ €, Straße 3. ",
        "東京は日本の首都です。会議は午後三時に始まります。",
        "नमस्ते दुनिया, यह एक परीक्षण है। ",
        "😀 👍🏽 🎉 ✓ ",
        "project_name-2024 ",
    };
    std::string s;
    s.reserve(kTextSize + 128);
    std::uint32_t state = 12345;
    while (s.size() < kTextSize) {
      state = state * 1664525u + 1013904223u;
      s += pieces[(state >> 16) % std::size(pieces)];
    }
    return s;
  }();
  return text;
}

// Slug characters only, so that the check has to read every byte.
const std::string& slug_text() {
  static const std::string text = [] {
    constexpr std::string_view slug = "my-project_name-0123456789";
    std::string s;
    s.reserve(kTextSize + slug.size());
    while (s.size() < kTextSize) s += slug;
    return s;
  }();
  return text;
}

void BM_KeepLettersDigitsSpaces_Mixed(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) {
    std::string kept = velka::records::keep_letters_digits_spaces(text);
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KeepLettersDigitsSpaces_Mixed)->Unit(benchmark::kMicrosecond);

void BM_HasNonSlugChar_Mixed(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) {
    bool found = velka::records::has_non_slug_char(text);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_HasNonSlugChar_Mixed)->Unit(benchmark::kNanosecond);

void BM_HasNonSlugChar_SlugOnly(benchmark::State& state) {
  const std::string& text = slug_text();
  for (auto _ : state) {
    bool found = velka::records::has_non_slug_char(text);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HasNonSlugChar_SlugOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
