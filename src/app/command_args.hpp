#pragma once
// Looking up a command's arguments. A call from a page carries either a JSON
// object of named arguments or a raw byte body; each argument is found by its
// key and handed to its reader. When an argument cannot be found or read the
// command is not run and the page gets invalid_args_text().

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::app {

// The member `key` of the call's argument object `args` (nullptr when the call
// carried a raw byte body). The result points into `args`.
Result<const json::Value*> command_arg_lookup(std::string_view command, std::string_view key,
                                              const json::Value* args);

// For an optional argument: nullptr when the key is missing or its value is
// null.
Result<const json::Value*> command_arg_lookup_optional(std::string_view command,
                                                       std::string_view key,
                                                       const json::Value* args);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

}  // namespace velka::app
