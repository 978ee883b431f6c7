#pragma once
// Pure rules of the desktop shell's web views: which labels get a command
// bridge, what counts as an app page, the app-scheme address of a page, the
// conversion of physical bounds to the toolkit's logical units, the file
// paths of a dropped uri-list, and where the pages are painted. Kept apart from the toolkit so they
// can be tested without a display.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace velka::shell {

// Web views whose pages may call commands: `main`, `mcp-setup` and the
// artifact toolbars `artifact-bar-*`. Every other web view gets no bridge.
bool label_may_call_commands(std::string_view label);

// Whether an address is one of the program's own pages: the app scheme with
// exactly the host `localhost` (no user, no port), in any path.
bool is_app_page_url(std::string_view url);

// The microphone and camera are granted to the page of `main` alone, and only
// while it shows one of the program's own pages: artifact pages, the browser
// view and every other page are refused.
bool grants_media_stream(std::string_view label, std::string_view page_url);

// The address a web view loads for a configured page: an absolute address
// stays as it is; "index.html" becomes velka://localhost/index.html.
std::string app_page_url(std::string_view page);

// Logical bounds for a rectangle in physical pixels. The edges are rounded,
// not the size, so that two rectangles that touch still touch.
struct LogicalRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LogicalRect&) const = default;
};
LogicalRect to_logical(const Rect& physical, double scale);
// Physical pixels of a logical length or coordinate.
uint32_t to_physical_length(int logical, double scale);
int32_t to_physical_coordinate(double logical, double scale);
// A physical length in logical units, rounded, at least `floor`.
int to_logical_length(double physical, double scale, int floor = 0);

// The local file paths of a text/uri-list: comment lines and other schemes
// are skipped, file URIs on other hosts too; escapes are decoded.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// Whether a space-separated EGL extension list names `extension` (a whole
// name, not a prefix of a longer one).
bool has_egl_extension(std::string_view list, std::string_view extension);

// Whether the web views paint their pages on the processor rather than
// through OpenGL, given the EGL extension list of every graphics device the
// system lists: only where all of them draw in software (Mesa's
// "EGL_MESA_device_software"). OpenGL in software compiles its shaders for
// seconds before the first picture; no list at all, or any other device,
// keeps the engine's own choice.
bool paint_on_processor(const std::vector<std::string>& device_extensions);

}  // namespace velka::shell
