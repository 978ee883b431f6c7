#pragma once
// Text put into HTML that the program writes itself.

#include <string>
#include <string_view>

namespace velka {

// The text with `&`, `<`, `>` and `"` written as entities.
std::string escape_html(std::string_view text);

}  // namespace velka
