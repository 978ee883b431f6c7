/*
 * Maps artifact records to and from JSON and derives the two kinds of list entry from a Meta. Each
 * codec is a function-local static, built on the first call and shared by later ones; the unnamed
 * pointer parameter is never read and only picks the overload by type. A Meta parsed from text can
 * be handed to either derivation, and both scan its versions instead of relying on their order.
 */
#include "records/artifact_pages.hpp"

#include <algorithm>

namespace velka::records {
namespace {

// The codec and artifact_kind_text share this one table, so the JSON spelling and the returned
// text cannot drift apart. A new kind needs a row here and a case in artifact_kind_extension.
const json::Enum<ArtifactKind>& kind_enum() {
  // Static because callers get a reference, which would dangle if the table were an ordinary
  // local.
  static const json::Enum<ArtifactKind> e({
      {ArtifactKind::kHtml, "html"},
      {ArtifactKind::kMarkdown, "markdown"},
      {ArtifactKind::kSvg, "svg"},
      {ArtifactKind::kMermaid, "mermaid"},
  });
  return e;
}

}  // namespace

const json::Codec& json_codec(const ArtifactKind*) {
  return kind_enum();
}

const json::Codec& json_codec(const Version*) {
  static const json::Record<Version> record("Version", {
                                                           {"n", &Version::n},
                                                           {"created", &Version::created},
                                                           {"note", &Version::note, json::kDefault},
                                                       });
  return record;
}

const json::Codec& json_codec(const Meta*) {
  static const json::Record<Meta> record(
      "Meta", {
                  {"id", &Meta::id},
                  {"title", &Meta::title},
                  {"kind", &Meta::kind},
                  {"versions", &Meta::versions},
                  {"scope", &Meta::scope, json::kDefault},
                  // Null or a missing trailing element of the array form: none.
                  {"originProject", &Meta::origin_project, json::kDefault},
              });
  return record;
}

const json::Codec& json_codec(const ArtifactSummary*) {
  static const json::Record<ArtifactSummary> record("ArtifactSummary",
                                                    {
                                                        {"scope", &ArtifactSummary::scope},
                                                        {"id", &ArtifactSummary::id},
                                                        {"title", &ArtifactSummary::title},
                                                        {"kind", &ArtifactSummary::kind},
                                                        {"versions", &ArtifactSummary::versions},
                                                        {"updated", &ArtifactSummary::updated},
                                                    });
  return record;
}

const json::Codec& json_codec(const ArtifactChange*) {
  static const json::Record<ArtifactChange> record("ArtifactChange",
                                                   {
                                                       {"id", &ArtifactChange::id},
                                                       {"title", &ArtifactChange::title},
                                                       {"kind", &ArtifactChange::kind},
                                                       {"version", &ArtifactChange::version},
                                                       {"created", &ArtifactChange::created},
                                                   });
  return record;
}

std::string_view artifact_kind_text(ArtifactKind kind) {
  return kind_enum().text(kind);
}

// Extensions are separate from the JSON names: kMarkdown is "markdown" in JSON but "md" here, and
// kMermaid is "mermaid" but "mmd". One must not be used in place of the other.
std::string_view artifact_kind_extension(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::kHtml:
      return "html";
    case ArtifactKind::kMarkdown:
      return "md";
    case ArtifactKind::kSvg:
      return "svg";
    case ArtifactKind::kMermaid:
      return "mmd";
  }
  // Reached only for a value outside the four enumerators. Leaving out a default case lets
  // compilers warn when a new kind is not handled above.
  return "html";
}

Result<Meta> meta_from_text(std::string_view text) {
  return json::from_text<Meta>(text);
}

ArtifactSummary artifact_summary(const Meta& meta) {
  uint64_t updated = 0;
  // Takes the maximum over all versions, so their order is irrelevant: times 100, 300, 200 give
  // 300.
  for (const Version& v : meta.versions) updated = std::max(updated, v.created);
  // Only the exact text "global" stays global; anything else, an empty scope included, becomes
  // "once". `versions` is a count, not a number: versions numbered 1 and 4 give 2 here, while
  // artifact_change reports 4.
  return ArtifactSummary{
      .scope = meta.scope == "global" ? "global" : "once",
      .id = meta.id,
      .title = meta.title,
      .kind = meta.kind,
      .versions = meta.versions.size(),
      .updated = updated,
  };
}

ArtifactChange artifact_change(const Meta& meta, uint64_t opened) {
  uint32_t version = 1;
  // std::ranges::max must not be called on an empty range, so without versions the initial 1
  // stands.
  if (!meta.versions.empty()) {
    // Compares by the projected `n` and returns the whole Version, from which the number is taken:
    // 1, 4, 2 give 4 wherever the 4 stands.
    version = std::ranges::max(meta.versions, {}, &Version::n).n;
  }
  // `created` carries the caller's `opened`, not the creation time of the version reported beside
  // it.
  return ArtifactChange{
      .id = meta.id,
      .title = meta.title,
      .kind = meta.kind,
      .version = version,
      .created = opened,
  };
}

}  // namespace velka::records
