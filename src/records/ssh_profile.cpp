/*
 * Reads and writes the list of saved SSH connections, with one codec describing a single entry and
 * the vector functions applying it to each element.
 */
#include "records/ssh_profile.hpp"

namespace velka::records {

// Only "keyPath" may be missing and then stays empty. The port is a uint16_t, so 70000 is refused.
const json::Codec& json_codec(const SshProfile*) {
  static const json::Record<SshProfile> record(
      "SshProfile", {
                        {"id", &SshProfile::id},
                        {"name", &SshProfile::name},
                        {"host", &SshProfile::host},
                        {"port", &SshProfile::port},
                        {"user", &SshProfile::user},
                        {"keyPath", &SshProfile::key_path, json::kDefault},
                    });
  return record;
}

Result<std::vector<SshProfile>> ssh_profiles_from_text(std::string_view text) {
  return json::from_text<std::vector<SshProfile>>(text);
}

std::string ssh_profiles_to_text(const std::vector<SshProfile>& profiles) {
  return json::to_text(profiles, json::Layout::kIndented);
}

}  // namespace velka::records
