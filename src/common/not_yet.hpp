#pragma once
// The answer of a function this version does not have yet: commands without a
// body give it, and parts that stand in for a later one carry it.

#include <string_view>

namespace velka {

inline constexpr std::string_view kNotYetText =
    "Diese Funktion ist in dieser Version noch nicht verfügbar.";

}  // namespace velka
