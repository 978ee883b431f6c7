#pragma once
// SHA-256 on OpenSSL's libcrypto.

#include <string>
#include <string_view>

namespace velka::platform {

// The digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velka::platform
