#pragma once
// Credential sync: API keys and MCP tokens travel between the devices of a
// profile through the paired vault. This stand-in syncs nothing and answers
// success until the credential sync itself is merged.

#include <string_view>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::sync {

inline Result<void> run_secret_sync(shell::App& /*app*/, std::string_view /*server_url*/,
                                    std::string_view /*device_code*/) {
  return {};
}

}  // namespace velka::sync
