#pragma once
// Domains in their ASCII form, as the URL parser needs them: Unicode IDNA
// compatibility processing (UTS #46, non-transitional) with the settings of the
// WHATWG URL Standard's "domain to ASCII" (hyphens not checked, the bidi and
// joiner rules checked, no STD3 rules, no DNS length check), on Unicode 16
// tables generated at build time.

#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

// The ASCII form of a domain given as UTF-8 ("Bücher.example" becomes
// "xn--bcher-kva.example"), or none when UTS #46 records an error or the
// result is empty. Ill-formed UTF-8 becomes U+FFFD, which is disallowed.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Normalization Form C of a sequence of code points.
std::u32string to_nfc(std::u32string_view text);

// RFC 3492 Punycode of one label, without the "xn--" prefix. Both fail where
// the RFC's 32-bit arithmetic would overflow; decoding also fails on anything
// but a well-formed encoding.
std::optional<std::string> punycode_encode(std::u32string_view label);
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace velka::platform
