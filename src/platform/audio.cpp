#include "platform/audio.hpp"

#include <array>
#include <utility>

namespace velka::platform::audio {

namespace {

constexpr std::array<std::pair<SampleType, std::string_view>, 15> kTypeNames{{
    {SampleType::kI8, "I8"},
    {SampleType::kI16, "I16"},
    {SampleType::kI24, "I24"},
    {SampleType::kI32, "I32"},
    {SampleType::kI64, "I64"},
    {SampleType::kU8, "U8"},
    {SampleType::kU16, "U16"},
    {SampleType::kU24, "U24"},
    {SampleType::kU32, "U32"},
    {SampleType::kU64, "U64"},
    {SampleType::kF32, "F32"},
    {SampleType::kF64, "F64"},
    {SampleType::kDsdU8, "DsdU8"},
    {SampleType::kDsdU16, "DsdU16"},
    {SampleType::kDsdU32, "DsdU32"},
}};

}  // namespace

std::string_view sample_type_name(SampleType type) {
  for (const auto& [t, name] : kTypeNames) {
    if (t == type) return name;
  }
  return "?";
}

std::optional<SampleType> sample_type_from_name(std::string_view name) {
  for (const auto& [t, n] : kTypeNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

}  // namespace velka::platform::audio
