/*
 * Maps the registry's projects and the template kinds to JSON. The read functions name only the
 * target type, and the codec overload for it supplies the keys or texts.
 */
#include "records/projects.hpp"

namespace velka::records {

const json::Codec& json_codec(const Project*) {
  static const json::Record<Project> record("Project", {
                                                           {"path", &Project::path},
                                                           {"name", &Project::name},
                                                       });
  return record;
}

const json::Codec& json_codec(const ProjectKind*) {
  // The texts are tied to the enumerators by name, so reordering the enum changes no JSON:
  // "rust_cli" still reads as ProjectKind::kRustCli.
  static const json::Enum<ProjectKind> e({
      {ProjectKind::kEmpty, "empty"},
      {ProjectKind::kRustCli, "rust_cli"},
      {ProjectKind::kWeb, "web"},
  });
  return e;
}

Result<std::vector<Project>> projects_from_text(std::string_view text) {
  return json::from_text<std::vector<Project>>(text);
}

Result<ProjectKind> project_kind_from_value(const json::Value& value) {
  return json::from_value<ProjectKind>(value);
}

}  // namespace velka::records
