/*
 * Converts the computer-use settings between record and JSON text through one key table, so
 * reading and writing agree on the keys; the writer asks for the indented layout and adds nothing
 * to the result.
 */
#include "records/computer_use.hpp"

namespace velka::records::computer_use {

const json::Codec& json_codec(const Config*) {
  static const json::Record<Config> record("Config", {
                                                         {"enabled", &Config::enabled},
                                                         {"command", &Config::command},
                                                     });
  return record;
}

Result<Config> computer_use_config_from_text(std::string_view text) {
  return json::from_text<Config>(text);
}

std::string serialize_computer_use_config(const Config& config) {
  return json::to_text(config, json::Layout::kIndented);
}

}  // namespace velka::records::computer_use
