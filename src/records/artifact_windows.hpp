#pragma once
// Registered artifacts (project files listed in `artifacts.json`), the
// artifact windows and the browser view: the records of their files,
// arguments and replies, and the host test of their address check.
//
// `artifacts.json` is a JSON array of Artifact (read from text, written
// indented); `artifact_list` and friends reply with compact ones. Geometry,
// WindowAction and Bounds are command arguments, read from parsed values;
// ArtifactWindowState is only written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

struct Artifact {
  // A random UUID (version 4), hyphenated lower case.
  std::string id;
  // The project folder that holds the file.
  std::string project;
  std::string relative_path;
  std::string name;

  bool operator==(const Artifact&) const = default;
};

// Place, size and pin state of an artifact window, in logical pixels. The
// record carries any values; the window subsystem decides what it applies.
struct Geometry {
  // None leaves the position to the window subsystem.
  std::optional<double> x;
  std::optional<double> y;
  double width = 0;
  double height = 0;
  bool pinned = false;

  bool operator==(const Geometry&) const = default;
};

// One element of the `artifact_window_list` reply.
struct ArtifactWindowState {
  std::string project;
  std::string id;
  uint32_t version = 0;
  // Written as null when no geometry was recorded (such as for a minimised
  // or too small window).
  std::optional<Geometry> geometry;
};

// The `action` argument of `artifact_window_control`.
enum class WindowAction { kDrag, kMinimize, kToggleMaximize, kClose, kStatus };

// The area of the main window that the browser view covers (`web_bounds`).
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Bounds&) const = default;
};

const json::Codec& json_codec(const Artifact*);
const json::Codec& json_codec(const Geometry*);
const json::Codec& json_codec(const ArtifactWindowState*);
const json::Codec& json_codec(const WindowAction*);
const json::Codec& json_codec(const Bounds*);

// The text of `artifacts.json`; an empty array is an empty registry.
Result<std::vector<Artifact>> artifacts_from_text(std::string_view text);
// The file's text, indented, with no line end after the closing bracket.
std::string artifacts_to_text(const std::vector<Artifact>& artifacts);

// Whether a web address's host names one of the shell's own hosts (pages,
// command channel, assets) or a subdomain of one, in any letter case and
// also in the absolute form with a final dot. The browser view and artifact
// windows refuse such addresses.
bool is_refused_host(std::string_view host);

}  // namespace velka::records
