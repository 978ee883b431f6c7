#pragma once
// The one check every address passes before a web view of the artifact windows
// or the browser view loads it, or a page leaves for it: only http and https
// addresses without credentials, on a host that is none of the shell's own.

#include <string_view>

#include "common/result.hpp"
#include "platform/url.hpp"

namespace velka::artifacts {

inline constexpr std::string_view kNoAddressMessage = "Keine gültige Adresse.";
inline constexpr std::string_view kAddressRefusedMessage = "Diese Adresse kann Velka nicht öffnen.";

// The parsed address (its `href()` is the text to load), or one of the two
// messages above. Pure: touches no state and never blocks.
Result<platform::Url> check_web_address(std::string_view text);

}  // namespace velka::artifacts
