#pragma once
// SHA-256 (FIPS 180-4), computed here: the digests of names and downloads
// need no crypto library mapped into the program.

#include <string>
#include <string_view>

namespace velka::platform {

// The digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velka::platform
