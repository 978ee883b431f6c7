// Includes from below and from its own folder, then once upward.
#include "common/result.hpp"
#include "workspace/workspace.hpp"
#include "codex/codex_projects.hpp"
