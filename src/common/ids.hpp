#pragma once
// Random identifiers and wall-clock time shared by every subsystem.

#include <cstdint>
#include <string>

namespace velka {

// A random UUID (version 4, RFC 9562) in its lower-case 36-character text form.
std::string uuid_v4();

// A secret of 128 random bits from the kernel's generator as 32 lower-case
// hex characters: the command channel's page secrets and tokens.
std::string random_token();

// True for a UUID text in the canonical 8-4-4-4-12 hex form (either case).
bool is_uuid_text(const std::string& text);

// Milliseconds since the Unix epoch.
int64_t now_epoch_ms();

// Whole seconds since the Unix epoch.
int64_t now_epoch_secs();

}  // namespace velka
