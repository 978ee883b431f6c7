#pragma once
// The project files registered as artifacts (artifacts.json).

namespace velka::artifacts {

struct ArtifactRegistry {};

}  // namespace velka::artifacts
