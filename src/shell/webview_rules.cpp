/*
 * Stateless decisions about labels, addresses, sizes, dropped files and graphics devices, each
 * worked out from its arguments alone, so calls need no order. The media grant builds on the
 * app-page test, and the painting choice on the extension search. Malformed addresses and list
 * entries yield false or are skipped, not reported as errors.
 */
#include "shell/webview_rules.hpp"

#include <cmath>

#include "common/ascii.hpp"
#include "platform/http_server.hpp"

namespace velka::shell {

namespace {}  // namespace

// The web backend asks this too before it issues a token, so a label added here can gain command
// access there as well.
bool label_may_call_commands(std::string_view label) {
  return label == "main" || label == "mcp-setup" || label.starts_with("artifact-bar-");
}

bool grants_media_stream(std::string_view label, std::string_view page_url) {
  return label == "main" && is_app_page_url(page_url);
}

bool is_app_page_url(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || !ascii_iequals(url.substr(0, colon), kAppScheme)) {
    return false;
  }
  std::string_view rest = url.substr(colon + 3);
  // Without a path, query or fragment, `end` is npos and the whole rest counts as the authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Compared exactly: a user part, a port or another host is not an app page.
  return authority == kAppSchemeHost;
}

std::string app_page_url(std::string_view page) {
  // "about:blank" has no "://", so it needs its own test to escape the app prefix.
  if (page.find("://") != std::string_view::npos || page.starts_with("about:")) {
    return std::string(page);
  }
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kAppScheme) + "://" + std::string(kAppSchemeHost) + "/" + std::string(page);
}

LogicalRect to_logical(const Rect& physical, double scale) {
  // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
  if (!(scale > 0)) scale = 1;
  auto edge = [scale](double v) { return static_cast<int>(std::lround(v / scale)); };
  int left = edge(physical.x), top = edge(physical.y);
  // At scale 2, x 0 with width 101 ends at 51 (50.5 rounds up), and a neighbour at x 101 starts at
  // 51.
  int right = edge(physical.x + std::max(0.0, physical.width));
  int bottom = edge(physical.y + std::max(0.0, physical.height));
  return {left, top, right - left, bottom - top};
}

uint32_t to_physical_length(int logical, double scale) {
  // Stops negatives before the unsigned cast, which would turn them into huge lengths.
  if (logical <= 0) return 0;
  return static_cast<uint32_t>(std::lround(logical * scale));
}

int32_t to_physical_coordinate(double logical, double scale) {
  return static_cast<int32_t>(std::lround(logical * scale));
}

int to_logical_length(double physical, double scale, int floor) {
  if (!(scale > 0)) scale = 1;
  return std::max(floor, static_cast<int>(std::lround(physical / scale)));
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The npos case must empty `text`: npos + 1 wraps to 0, and the last line would repeat
    // forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (!ascii_istarts_with(line, kScheme)) {
      continue;
    }
    std::string_view rest = line.substr(kScheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii_iequals(host, "localhost")) continue;
    std::string_view path = rest.substr(slash);
    // Tested before decoding, so a file name with an escaped "%3F" is still accepted.
    if (path.find_first_of("?#") != std::string_view::npos) continue;
    auto decoded = platform::percent_decode(path);
    if (!decoded || decoded->find('\0') != std::string::npos) continue;
    out.push_back(std::move(*decoded));
  }
  return out;
}

bool has_egl_extension(std::string_view list, std::string_view extension) {
  while (!list.empty()) {
    size_t start = list.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    size_t end = list.find(' ');
    if (list.substr(0, end) == extension) return true;
    list = end == std::string_view::npos ? std::string_view() : list.substr(end);
  }
  return false;
}

bool paint_on_processor(const std::vector<std::string>& device_extensions) {
  // Needed because the loop below would run zero times and end in true.
  if (device_extensions.empty()) return false;
  for (const auto& list : device_extensions) {
    if (!has_egl_extension(list, "EGL_MESA_device_software")) return false;
  }
  return true;
}

}  // namespace velka::shell
