#pragma once
// The layout of an application built on the same kind of window shell as this
// program: the build recipe key that names it and the sub-folder of the
// project that holds its native part. The project page's build button and the
// build recipes share these names.

#include <string_view>

namespace velka::config {

inline constexpr std::string_view kShellAppRecipeKey = "desktop";
inline constexpr std::string_view kShellAppFolder = "src-desktop";

}  // namespace velka::config
