// Includes from below and from its own folder, then once upward.
#include "workspace/workspace.hpp"
#include "codex/codex_projects.hpp"
#include "common/result.hpp"
