/*
 * Describes the JSON form of registered artifacts, their windows and the browser area, and decides
 * whether a host is reserved. Reading and writing the registry go through the same Artifact table,
 * so both directions use the same keys. The host test stands apart from the records: it normalises
 * its input and then compares it with the platform's list, keeping no state.
 */
#include "records/artifact_windows.hpp"

#include "common/ascii.hpp"
#include "platform/reserved_hosts.hpp"

namespace velka::records {

const json::Codec& json_codec(const Artifact*) {
  static const json::Record<Artifact> record("Artifact",
                                             {
                                                 {"id", &Artifact::id},
                                                 {"project", &Artifact::project},
                                                 {"relativePath", &Artifact::relative_path},
                                                 {"name", &Artifact::name},
                                             });
  return record;
}

const json::Codec& json_codec(const Geometry*) {
  static const json::Record<Geometry> record("Geometry",
                                             {
                                                 {"x", &Geometry::x},
                                                 {"y", &Geometry::y},
                                                 {"width", &Geometry::width},
                                                 {"height", &Geometry::height},
                                                 {"pinned", &Geometry::pinned, json::kDefault},
                                             });
  return record;
}

// Geometry is also a member here, so a key changed in its table changes this reply as well as the
// command argument.
const json::Codec& json_codec(const ArtifactWindowState*) {
  static const json::Record<ArtifactWindowState> record(
      "ArtifactWindowState", {
                                 {"project", &ArtifactWindowState::project},
                                 {"id", &ArtifactWindowState::id},
                                 {"version", &ArtifactWindowState::version},
                                 {"geometry", &ArtifactWindowState::geometry},
                             });
  return record;
}

const json::Codec& json_codec(const WindowAction*) {
  static const json::Enum<WindowAction> e({
      {WindowAction::kDrag, "drag"},
      {WindowAction::kMinimize, "minimize"},
      {WindowAction::kToggleMaximize, "toggle_maximize"},
      {WindowAction::kClose, "close"},
      {WindowAction::kStatus, "status"},
  });
  return e;
}

const json::Codec& json_codec(const Bounds*) {
  static const json::Record<Bounds> record("Bounds", {
                                                         {"x", &Bounds::x},
                                                         {"y", &Bounds::y},
                                                         {"width", &Bounds::width},
                                                         {"height", &Bounds::height},
                                                     });
  return record;
}

Result<std::vector<Artifact>> artifacts_from_text(std::string_view text) {
  return json::from_text<std::vector<Artifact>>(text);
}

std::string artifacts_to_text(const std::vector<Artifact>& artifacts) {
  return json::to_text(artifacts, json::Layout::kIndented);
}

// Normalises first and compares afterwards. Only the host is lowered, so entries of kReservedHosts
// must themselves be lower case and without a final dot to match.
bool is_refused_host(std::string_view host) {
  // `h` is a view into `lower`, which therefore has to stay alive and unmodified until the loop
  // ends.
  std::string lower = ascii_lower(host);
  std::string_view h = lower;
  // "velka.localhost." names the same host as "velka.localhost" (the
  // absolute form of a DNS name), so one final dot does not get around the
  // test.
  if (h.ends_with('.')) h.remove_suffix(1);
  for (std::string_view reserved : platform::kReservedHosts) {
    // Exact matches need their own test, because the subdomain test below demands a longer host.
    if (h == reserved) return true;
    // The byte before the suffix must be a dot, so that only whole labels match. For an entry
    // "velka.localhost" (15 bytes), "app.velka.localhost" (19) has '.' at index 3 and is refused,
    // while "myvelka.localhost" (17) has 'y' at index 1 and does not match that entry. The size
    // comparison has to come first: it keeps the unsigned index from wrapping below zero.
    if (h.size() > reserved.size() && h.ends_with(reserved) &&
        h[h.size() - reserved.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace velka::records
