#pragma once
// The agents' artifacts: versioned pages kept in a folder per artifact. The
// folder's `meta.json` holds one Meta; the list replies carry summaries and
// changes built from it. Meta is only read (the places that change a
// `meta.json` edit it key by key); the other records are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

enum class ArtifactKind { kHtml, kMarkdown, kSvg, kMermaid };

struct Version {
  // Counts from 1; the highest number is the current version.
  uint32_t n = 0;
  // Unix epoch milliseconds.
  uint64_t created = 0;
  std::string note;

  bool operator==(const Version&) const = default;
};

struct Meta {
  std::string id;
  std::string title;
  ArtifactKind kind = ArtifactKind::kHtml;
  std::vector<Version> versions;
  // "global" for an artifact bound to no project.
  std::string scope;
  // The folder of the project the artifact was made in, when one is recorded.
  std::optional<std::string> origin_project;
};

// One element of the `ai_artifact_list` reply.
struct ArtifactSummary {
  std::string scope;
  std::string id;
  std::string title;
  ArtifactKind kind = ArtifactKind::kHtml;
  uint64_t versions = 0;
  uint64_t updated = 0;
};

// One element of the `ai_artifact_changes` reply.
struct ArtifactChange {
  std::string id;
  std::string title;
  ArtifactKind kind = ArtifactKind::kHtml;
  uint32_t version = 0;
  uint64_t created = 0;
};

const json::Codec& json_codec(const ArtifactKind*);
const json::Codec& json_codec(const Version*);
const json::Codec& json_codec(const Meta*);
const json::Codec& json_codec(const ArtifactSummary*);
const json::Codec& json_codec(const ArtifactChange*);

// "html", "markdown", "svg", "mermaid".
std::string_view artifact_kind_text(ArtifactKind kind);
// The extension of the kind's version files: "html", "md", "svg", "mmd".
std::string_view artifact_kind_extension(ArtifactKind kind);

// Reads the complete text of a `meta.json`. Size, id and title limits are
// the artifact store's to check.
Result<Meta> meta_from_text(std::string_view text);

// The summary: scope reduced to "global" or "once", the number of versions,
// and the latest creation time (0 without versions).
ArtifactSummary artifact_summary(const Meta& meta);
// The change entry: the highest version number (1 without versions) and the
// artifact's time mark `opened`.
ArtifactChange artifact_change(const Meta& meta, uint64_t opened);

}  // namespace velka::records
