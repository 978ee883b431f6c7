#pragma once
// The shell's updater: checks one update manifest (`latest.json`), and
// downloads, verifies and installs the package it names.
//
// The manifest is a JSON object with `version` (a semantic version), optional
// `notes`, and `platforms`, whose entry `linux-<machine>` (the machine as
// `uname -m` names it) holds the package's `url` and its `signature`. A
// package is a gzip tar of the program's folder, signed with minisign: the
// configured key is the base64 of minisign's two-line public-key text, the
// signature the base64 of its signature file. Nothing is unpacked before the
// signature, the key id and the trusted comment's signature check out, and
// every address the updater reads from speaks HTTPS.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The limit of the whole manifest request.
  std::chrono::milliseconds timeout{30000};
};

// The configuration of the context's "updater" plugin entry (endpoints and
// pubkey); fails on a missing or mistyped member.
Result<UpdaterConfig> updater_config_from(const json::Value& plugin);

// A newer version that a manifest offers.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The platform key of this machine: "linux-" and the machine name.
std::string updater_platform_key();

// Fetches the first endpoint's manifest within the time limit and compares
// its version with `current` by semantic-version precedence (build metadata
// ignored); none when it is not newer. Fails on an unreachable or invalid
// manifest, a version that is no semantic version, or no entry for this
// machine.
Result<std::optional<FoundUpdate>> updater_check(const UpdaterConfig& config,
                                                 std::string_view current);

// -1, 0 or 1 as `a` precedes, equals or follows `b`; none when either is no
// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks minisign's signature (base64 of the signature file) of the file
// against the key (base64 of the public-key text): the prehashed ("ED",
// BLAKE2b-512 of the file) and the legacy ("Ed") form, equal key ids, and the
// global signature over the signature and the trusted comment.
Result<void> verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                             const std::filesystem::path& file);

// Only a decodable minisign public key passes.
Result<void> check_minisign_key(std::string_view pubkey_b64);

struct InstallPlace {
  // The folder of the running program; it must hold the marker file
  // `.velka-program`.
  std::filesystem::path program_dir;
  // Where the package is downloaded to (made 0700).
  std::filesystem::path staging_dir;
};

// Downloads the package into the staging folder without a time limit,
// verifies it, unpacks it next to the program's folder and swaps it in. Any
// failure leaves the program's folder as it was and the staging folder empty.
Result<void> download_and_install(const FoundUpdate& update, std::string_view pubkey_b64,
                                  const InstallPlace& place);

// Only an https address passes (the updater reads from nothing else).
Result<void> require_https(std::string_view address);

}  // namespace velka::shell
