#pragma once
// Random identifiers and wall-clock time shared by every subsystem.

#include <cstdint>
#include <string>
#include <string_view>

namespace velka {

// A random UUID (version 4, RFC 9562) in its lower-case 36-character text form.
std::string uuid_v4();

// A secret of 128 random bits from the kernel's generator as 32 lower-case
// hex characters: the command channel's page secrets and tokens.
std::string random_token();

// True for a UUID text in the canonical 8-4-4-4-12 hex form (either case).
bool is_uuid_text(std::string_view text);

// True for a UUID in one of its four standard text forms: 32 hex digits, the
// hyphenated form (36 characters), the hyphenated form in braces (38) or
// behind the lower-case prefix "urn:uuid:" (45); hex digits in either case.
bool is_uuid_form(std::string_view text);

// The lower-case hyphenated form (36 characters) of a text for which
// is_uuid_form holds; the empty text for any other.
std::string uuid_lower_hyphenated(std::string_view text);

// Milliseconds since the Unix epoch.
int64_t now_epoch_ms();

// Whole seconds since the Unix epoch.
int64_t now_epoch_secs();

}  // namespace velka
