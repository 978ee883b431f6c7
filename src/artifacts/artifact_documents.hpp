#pragma once
// The global artifacts as shared sync's documents. Kind "artifact" carries an
// artifact's title, kind and the content of its newest version; kind
// "artifact-state" its page data. Reading and applying work in the artifact
// store of the given data folder, under the artifact's lock: an applied
// "artifact" adds a version (never rewriting one) and makes the artifact
// global, an applied "artifact-state" replaces the data and raises the local
// revision.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::artifacts {

// The largest unsigned integer `n` among the values (others skipped); none
// when no value has one.
std::optional<uint64_t> highest_version_number(const json::Array& values);

// The local document of the artifact; the caller holds its lock. None for an
// "artifact-state" without state.json.
Result<std::optional<json::Value>> local_artifact_document(const std::filesystem::path& data_dir,
                                                           std::string_view kind,
                                                           std::string_view id);

// The local document for shared sync: none when the artifact has no
// meta.json, else read under the artifact's lock.
Result<std::optional<json::Value>> shared_artifact_document(const std::filesystem::path& data_dir,
                                                            std::string_view kind,
                                                            std::string_view id);

// The ids of the artifacts below the data folder that shared sync exchanges:
// folders with a valid id whose meta.json loads and has scope "global". A
// folder that cannot be read, or a name that is not valid text, leaves its
// artifact out.
std::vector<std::string> global_artifact_ids(const std::filesystem::path& data_dir);

// Writes the remote document while the local one equals `expected` (true),
// or answers false and writes nothing. The artifact's folder is created
// first and stays in any case.
Result<bool> apply_artifact_document(const std::filesystem::path& data_dir, std::string_view kind,
                                     std::string_view id, const json::Value& remote,
                                     const std::optional<json::Value>& expected);

}  // namespace velka::artifacts
