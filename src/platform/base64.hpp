#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).

#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

std::string base64_encode(std::string_view bytes);
// nullopt for text that is not canonical padded base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velka::platform
