#pragma once
// Text put into HTML or markup that the program writes itself.

#include <string>
#include <string_view>

namespace velka {

// The text with `&`, `<`, `>` and `"` written as entities.
std::string escape_html(std::string_view text);

// Text between markup tags (a notification body, which notification servers
// read as markup): `&`, `<` and `>` written as entities.
std::string escape_markup_text(std::string_view text);

}  // namespace velka
