#pragma once
// The computer-use switch as kept in `computer-use.json` (one file for all
// profiles): whether agent runs get the desktop-control tool, and the driver
// program that tool runs. The record travels only through that file.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records::computer_use {

struct Config {
  bool enabled = false;
  // Path of the driver program; the reader does not examine it.
  std::string command;
};

const json::Codec& json_codec(const Config*);

// Reads the file's text. What a missing or unreadable file means is the
// caller's decision.
Result<Config> computer_use_config_from_text(std::string_view text);

// The file's text: indented, `enabled` then `command`, no line end after the
// closing brace.
std::string serialize_computer_use_config(const Config& config);

}  // namespace velka::records::computer_use
