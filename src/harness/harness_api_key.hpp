#pragma once
// The API key of the maker's model service, which the harness agent with the
// provider "orx", the ghost mode and the dream analysis need. It is kept in
// the operating system's credential store, never in a file of ours, and is
// also taken from the environment variable OPENAI_API_KEY. Nothing is cached:
// every lookup reads the store and the environment anew.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/credentials.hpp"

namespace velka::harness {

// The entry's account under the program's service.
inline constexpr const char* kHarnessKeyAccount = "harness-orx-api";
inline constexpr const char* kMissingKeyText =
    "Bitte den ORX-Qwen-API-Schlüssel in den Velka-Einstellungen hinterlegen.";
// The longest key the store takes, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 4096;

// The stored key as stored, else OPENAI_API_KEY when it is valid and not
// blank, else kMissingKeyText. A stored key of white space alone answers the
// message without looking at the environment; no failure of the store is
// shown.
Result<std::string> harness_api_key(
    platform::CredentialBackend& store = platform::secret_service_credentials());

// Command `harness_api_key_set`: stores the key trimmed of white space, or
// removes the entry when `key` is none or blank (no entry counts as removed).
// A refused key leaves the stored one as it was.
Result<void> harness_api_key_set(
    const std::optional<std::string>& key,
    platform::CredentialBackend& store = platform::secret_service_credentials());

// Command `harness_api_key_status`: a non-empty stored secret, else whether
// OPENAI_API_KEY exists at all (with any value). Store failures count as no
// entry.
bool harness_api_key_status(
    platform::CredentialBackend& store = platform::secret_service_credentials());

}  // namespace velka::harness
