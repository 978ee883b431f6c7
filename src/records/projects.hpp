#pragma once
// A project of the registry (projects.json and the project replies) and the
// template kind that project_create takes.
//
// projects.json is a std::vector<Project> written with
// json::to_text(list, json::Layout::kIndented), with no line end after it;
// replies are compact; the profile-merge request embeds json::to_value(project),
// whose members stand in key order (`name` before `path`).

#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

struct Project {
  // The folder as the registry registered it; the project's identity.
  std::string path;
  // The label shown for the project.
  std::string name;

  bool operator==(const Project&) const = default;
};

enum class ProjectKind { kEmpty, kRustCli, kWeb };

const json::Codec& json_codec(const Project*);
const json::Codec& json_codec(const ProjectKind*);

// The registry file's text; the first element that fails stops the read.
Result<std::vector<Project>> projects_from_text(std::string_view text);

// The argument `kind` of project_create.
Result<ProjectKind> project_kind_from_value(const json::Value& value);

}  // namespace velka::records
