/*
 * Tests the decisions around web views that need no web view to run: which window may call
 * commands or use media streams, which addresses are the app's own pages, how sizes convert
 * between physical and logical pixels, which dropped files are accepted, and when pages are
 * painted on the processor. The functions get plain values and their results are compared
 * directly, mostly from tables. Many rows are near misses of a valid input, so a looser comparison
 * in a rule makes a row fail.
 */
#include "shell/webview_rules.hpp"

#include <gtest/gtest.h>

namespace velka::shell {
namespace {

TEST(WebviewRules, OnlyTheCommandLabelsGetABridge) {
  struct Row {
    const char* label;
    bool bridge;
  } rows[] = {
      // valid input
      {"main", true},
      {"mcp-setup", true},
      {"artifact-bar-1", true},
      {"artifact-bar-4294967295", true},
      // invalid input
      {"Main", false},
      {"main ", false},
      {"artifact-view-1", false},
      {"artifact-1", false},
      {"velka-web", false},
      {"artifact-bar", false},
      {"mcp-setup-2", false},
      {"", false},
  };
  // The whole label is compared, including case and trailing blanks. A bar label needs its number,
  // so "artifact-bar" alone gets no bridge, and "mcp-setup" takes no number at all.
  for (const auto& row : rows)
    EXPECT_EQ(label_may_call_commands(row.label), row.bridge) << row.label;
}

TEST(WebviewRules, MediaStreamsOnlyForMainsOwnPages) {
  struct Row {
    const char* label;
    const char* url;
    bool granted;
  } rows[] = {
      {"main", "velka://localhost/index.html", true},
      {"main", "http://127.0.0.1:8080/index.html", false},
      {"main", "velka://localhost.evil/index.html", false},
      {"artifact-page-1", "velka://localhost/index.html", false},
      {"artifact-bar-1", "velka://localhost/artifact-window.html", false},
      {"browser", "https://example.org/", false},
      {"mcp-setup", "velka://localhost/index.html", false},
  };
  // Label and address must both fit. The same index page is refused to "mcp-setup", and "main" is
  // refused once it shows a page from elsewhere.
  for (const Row& row : rows) {
    EXPECT_EQ(grants_media_stream(row.label, row.url), row.granted) << row.label << " " << row.url;
  }
}

TEST(WebviewRules, AppPagesAreTheAppSchemeOnLocalhostOnly) {
  struct Row {
    const char* url;
    bool app;
  } rows[] = {
      {"velka://localhost/index.html", true},
      {"velka://localhost", true},
      {"velka://localhost?x=1", true},
      {"velka://localhost/a/b#c", true},
      {"VELKA://localhost/", true},
      {"velka://localhost:80/", false},
      {"velka://user@localhost/", false},
      {"velka://localhost.evil.org/", false},
      {"velka://evil.org/localhost/", false},
      {"velka://LOCALHOST/", false},
      {"http://localhost/index.html", false},
      {"https://velka.localhost/", false},
      {"velkax://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  // The scheme may have any case, but the host must be exactly "localhost" in small letters. After
  // it only the end, "/", "?" or "#" may follow, so a port, a user name or a longer host name
  // makes the address foreign.
  for (const auto& row : rows) EXPECT_EQ(is_app_page_url(row.url), row.app) << row.url;
}

TEST(WebviewRules, PagesBecomeAppSchemeAddresses) {
  EXPECT_EQ(app_page_url("index.html"), "velka://localhost/index.html");
  // A leading slash is not doubled, and the query stays attached.
  EXPECT_EQ(app_page_url("/mcp-window.html?x=1"), "velka://localhost/mcp-window.html?x=1");
  // An address that already has a scheme is passed on unchanged, also when it is not an app page.
  EXPECT_EQ(app_page_url("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
  EXPECT_EQ(app_page_url("about:blank"), "about:blank");
  // Ties the two functions together: what app_page_url builds from a page name must be accepted by
  // is_app_page_url.
  EXPECT_TRUE(is_app_page_url(app_page_url("artifact-window.html")));
}

TEST(WebviewRules, PhysicalBoundsBecomeLogicalWithTouchingEdges) {
  struct Row {
    Rect physical;
    double scale;
    LogicalRect logical;
  } rows[] = {
      {{0, 0, 1280, 900}, 1, {0, 0, 1280, 900}},
      {{0, 0, 2560, 1800}, 2, {0, 0, 1280, 900}},
      // Odd physical sizes: the edges are rounded, so a split at 101 leaves
      // no gap and no overlap between the two halves.
      {{0, 0, 101, 50}, 2, {0, 0, 51, 25}},
      {{101, 0, 99, 50}, 2, {51, 0, 49, 25}},
      {{10, 20, 30, 40}, 1.5, {7, 13, 20, 27}},
      // Negative sizes count as empty; a broken scale counts as 1.
      {{5, 5, -10, 4}, 1, {5, 5, 0, 4}},
      {{5, 5, 10, 4}, 0, {5, 5, 10, 4}},
  };
  // The width is the difference of two rounded edges and not a rounded width. For x 101 and width
  // 99 at scale 2 the edges are 50.5 and 100, which become 51 and 100, so the width is 49. At 1.5,
  // x 10 and width 30 give 6.67 and 26.67, so 7 and 27, width 20.
  for (const auto& row : rows) {
    EXPECT_EQ(to_logical(row.physical, row.scale), row.logical)
        << row.physical.x << "," << row.physical.width << " @" << row.scale;
  }
}

TEST(WebviewRules, LengthsAndCoordinatesConvertBothWays) {
  EXPECT_EQ(to_physical_length(360, 2), 720u);
  EXPECT_EQ(to_physical_length(0, 2), 0u);
  // A negative length becomes 0, while the coordinate below keeps its sign, since a window may lie
  // left of or above the origin.
  EXPECT_EQ(to_physical_length(-5, 2), 0u);
  EXPECT_EQ(to_physical_coordinate(-10, 2), -20);
  EXPECT_EQ(to_physical_coordinate(10.5, 1), 11);
  // 721 / 2 is 360.5 and rounds up to 361.
  EXPECT_EQ(to_logical_length(721, 2), 361);
  // The third argument is a lower bound: the length 0 comes back as 1.
  EXPECT_EQ(to_logical_length(0, 2, 1), 1);
  // A scale of 0 counts as 1, as it does for rectangles, so nothing is divided by zero.
  EXPECT_EQ(to_logical_length(480, 0), 480);
}

TEST(WebviewRules, DroppedUriListsGiveLocalPaths) {
  // Three of the lines give a path. Comments, other schemes, other hosts, a cut-off escape as in
  // "bad%2" and an encoded zero byte each drop their own line without ending the list. In the
  // third path %C3%A4 decodes to ä and %2B to "+", while the plain "+" stays a plus and does not
  // become a space.
  EXPECT_EQ(paths_from_uri_list("file:///home/a/Bild%201.png\r\n"
                                "# a comment\r\n"
                                "file://localhost/tmp/x.txt\r\n"
                                "https://example.org/y\r\n"
                                "file://otherhost/z\r\n"
                                "file:///tmp/%C3%A4%2B+.md\r\n"
                                "file:///tmp/bad%2\r\n"
                                "file:///tmp/nul%00x\r\n"
                                "\r\n"),
            (std::vector<std::string>{"/home/a/Bild 1.png", "/tmp/x.txt", "/tmp/ä++.md"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  // The scheme may have any case, and the last line needs no line break.
  EXPECT_EQ(paths_from_uri_list("FILE:///a"), (std::vector<std::string>{"/a"}));
}

TEST(WebviewRules, EglExtensionsAreWholeNames) {
  struct Row {
    const char* list;
    bool found;
  } rows[] = {
      {"EGL_MESA_device_software", true},
      {"EGL_EXT_device_drm EGL_MESA_device_software", true},
      {"  EGL_MESA_device_software  EGL_EXT_device_drm_render_node ", true},
      {"EGL_MESA_device_software_2", false},
      {"XEGL_MESA_device_software", false},
      {"EGL_MESA_device", false},
      {"", false},
      {"   ", false},
  };
  // A plain substring search would accept the names with "_2" at the end or "X" in front. Extra
  // blanks before, between and after the names do not matter.
  for (const auto& row : rows)
    EXPECT_EQ(has_egl_extension(row.list, "EGL_MESA_device_software"), row.found) << row.list;
}

TEST(WebviewRules, PagesArePaintedOnTheProcessorOnlyWhereEveryDeviceIsSoftware) {
  // Each string is the extension list of one device. The second name also occurs in the hardware
  // list, so it cannot decide the result.
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string hardware = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  const std::string nvidia = "EGL_NV_device_cuda EGL_EXT_device_drm";
  struct Row {
    std::vector<std::string> devices;
    bool processor;
  } rows[] = {
      {{software}, true},
      {{software, software}, true},
      {{hardware, software}, false},
      {{software, nvidia}, false},
      {{hardware}, false},
      {{""}, false},
      {{}, false},
  };
  // One device without the software extension is enough for false, wherever it stands in the list.
  // A device with an empty list counts as not software, and no devices at all also give false,
  // although "every device" would hold for an empty list.
  for (const auto& row : rows)
    EXPECT_EQ(paint_on_processor(row.devices), row.processor) << row.devices.size();
}

}  // namespace
}  // namespace velka::shell
