// The artifact windows over the recording shell: where a new window goes,
// its two web views and their layout, the notices to the main window, the
// clean-up after a window ends, and the commands that open, update, reload and
// list windows and those of the toolbar. The pages come from a real artifact
// server on a store of fixture artifacts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "artifact_store_support.hpp"
#include "artifacts/artifact_hooks.hpp"
#include "artifacts/artifact_windows.hpp"
#include "artifacts/window_labels.hpp"
#include "json/write.hpp"
#include "support/raw_http.hpp"
#include "support/recording_app.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using records::Geometry;
using records::WindowAction;

constexpr const char* kId = "plan-abc123";
constexpr double kInf = std::numeric_limits<double>::infinity();

// Position and size are physical pixels, and the code under test divides them by the scale:
// monitor(3840, 0, 3840, 2160, 2) covers logical x 1920 to 3840 and y 0 to 1080. The monitor at
// the origin counts as the primary one.
shell::Monitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, double scale) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {width, height};
  m.scale_factor = scale;
  m.primary = x == 0 && y == 0;
  return m;
}

TEST(ArtifactWindowPlacement, SizePinAndTheProbePoint) {
  // Two monitors side by side: 1920 x 1080 at scale 1, then 3840 x 2160 at
  // scale 2 (1920 x 1080 logical, from x 1920 logical).
  std::vector<shell::Monitor> monitors = {monitor(0, 0, 1920, 1080, 1),
                                          monitor(3840, 0, 3840, 2160, 2)};
  // An empty x and y mean that the placement names no position. The size is judged as a pair: 359
  // x 600 falls back to 720 x 560 although the height alone would pass, and so does a size with an
  // infinite or NaN side. The limits themselves pass (360 x 280), and a width of 20000 is cut to
  // 16384. Position and pin are kept when only the size is bad.
  struct Case {
    const char* name;
    std::optional<Geometry> geometry;
    double width, height;
    std::optional<double> x, y;
    bool pinned;
  } cases[] = {
      {"no geometry", std::nullopt, 720, 560, {}, {}, false},
      {"too narrow", Geometry{10, 10, 359, 600, true}, 720, 560, 10, 10, true},
      {"too low", Geometry{10, 10, 600, 279, false}, 720, 560, 10, 10, false},
      {"not finite", Geometry{10, 10, kInf, 600, false}, 720, 560, 10, 10, false},
      {"not a number", Geometry{10, 10, 600, std::nan(""), false}, 720, 560, 10, 10, false},
      {"smallest", Geometry{10, 10, 360, 280, false}, 360, 280, 10, 10, false},
      {"capped", Geometry{10, 10, 20000, 300, false}, 16384, 300, 10, 10, false},
      {"x null", Geometry{std::nullopt, 10, 800, 600, true}, 800, 600, {}, {}, true},
      {"y not finite", Geometry{10, kInf, 800, 600, false}, 800, 600, {}, {}, false},
      {"on the scaled monitor", Geometry{3000, 500, 800, 600, false}, 800, 600, 3000, 500, false},
      // The probe point (x + 40) on the right edge of the rightmost monitor.
      {"probe on the right edge", Geometry{3800, 100, 800, 600, false}, 800, 600, {}, {}, false},
      {"probe below every monitor", Geometry{100, 1060, 800, 600, false}, 800, 600, {}, {}, false},
      {"probe left of every monitor", Geometry{-41, 100, 800, 600, false}, 800, 600, {}, {}, false},
  };
  // A position is kept only if its probe point is on a monitor, and one unusable coordinate drops
  // both. For x 3800 the probe is at 3840, which is 1920 + 3840 / 2, the right edge of the second
  // monitor, and the edge no longer belongs to it. For x -41 the probe is at -1, left of the first
  // monitor.
  for (const auto& c : cases) {
    WindowPlacement p = artifact_window_placement(c.geometry, monitors);
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_EQ(p.x, c.x) << c.name;
    EXPECT_EQ(p.y, c.y) << c.name;
    EXPECT_EQ(p.pinned, c.pinned) << c.name;
  }
  // Without a monitor no probe point can lie on a screen, so even a plain position such as 10, 10
  // is dropped.
  EXPECT_EQ(artifact_window_placement(Geometry{10, 10, 800, 600, false}, {}).x, std::nullopt);
}

// An opener that records what it was asked to open.
class RecordingOpener : public shell::DesktopServices {
 public:
  // Both calls append to the same list, so a test can compare the order of reveals and opens as
  // well as their targets. Both report success, so a failing command has failed before or without
  // the opener.
  Result<void> reveal(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) opened.push_back("reveal " + p);
    return {};
  }
  Result<void> open_with_default(const std::string& target) override {
    opened.push_back("open " + target);
    return {};
  }
  std::vector<std::string> opened;
};

// Each test gets one artifact with three versions, an app whose events and shell calls are
// recorded, and a main window. Tests act through open() or the window and toolbar commands, then
// compare the simulated windows, the registry in windows_, the recorded events, and the HTTP
// status of page addresses. The recordings pile up until they are taken or cleared, so a test
// empties them before the step it wants to examine.
class ArtifactWindowsTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The versions are listed as 1, 3, 2, so code that took the last entry for the newest would
    // show 2 where the tests expect 3.
    folder_ = put_artifact(
        kId, meta_text(kId, R"([{"n":1,"created":5},{"n":3,"created":7},{"n":2,"created":6}])"));
    for (int n : {1, 2, 3}) {
      velka::testing::put(folder_ / ("v" + std::to_string(n) + ".md"), "# " + std::to_string(n));
    }
    app_ = velka::testing::make_recording_app(events_, calls_);
    // The event handler below is given only the app, a label and the event. The registry and the
    // server are handed to the app first, so that they are in place before a window can raise an
    // event.
    app_->manage(windows_);
    app_->manage(server_);
    app_->set_window_event_handler(
        [](shell::App& app, const std::string& label, const shell::WindowEvent& event,
           shell::CloseRequest*) { on_artifact_window_event(app, label, event); });
    // An artifact window is refused while no main window exists, so this one has to be there
    // before open() is called.
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app_->create_window(main));
  }

  // Without arguments this asks for the newest version of the fixture artifact with no remembered
  // geometry. If the artifact already has a window, the same call loads into that window instead
  // of making another.
  Result<void> open(std::optional<uint32_t> version = std::nullopt,
                    std::optional<Geometry> geometry = std::nullopt, const std::string& id = kId) {
    return artifact_window_open(*app_, windows_, *server_, *workspace_, project_, id, version,
                                geometry);
  }
  // Replaces the whole monitor list by one monitor at the origin. A test calls it before open() if
  // the new window is to start with that scale.
  void set_scale(double scale) { app_->backend().set_monitors({monitor(0, 0, 3840, 2160, scale)}); }
  // Gives null once the window is gone, so tests that expect it to exist check that or use it
  // right after a successful open.
  shell::VirtualWindow* window(uint32_t n) {
    return dynamic_cast<shell::VirtualWindow*>(app_->window(artifact_window_label(n)));
  }
  shell::VirtualWebview* view(const std::string& label) {
    return dynamic_cast<shell::VirtualWebview*>(app_->webview(label));
  }
  // Reads the registry entry, which vanishes with its window, so a test that wants to request the
  // page after closing must fetch the address beforehand.
  std::string page_url(uint32_t n) { return window_entry_links(*windows_, n).value().page_url; }
  int status_of(const std::string& url) {
    auto origin_end = url.find('/', std::string("http://").size());
    uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':', origin_end) + 1)));
    const std::string host =
        url.substr(std::string("http://").size(), origin_end - std::string("http://").size());
    return velka::testing::raw_exchange(
               port, "GET " + url.substr(origin_end) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")
        .status();
  }
  // Returns the notices in sending order and expects each to go to the main window. It then clears
  // the whole recording, toolbar events included, so toolbar_events() must be called first if both
  // are wanted.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& target : events_->targets(kArtifactWindowsEvent)) EXPECT_EQ(target, "main");
    for (const auto& payload : events_->of(kArtifactWindowsEvent)) {
      out.push_back(json::to_text(payload));
    }
    events_->clear();
    return out;
  }
  // Unlike notices(), this leaves the recording as it is, so a second call returns the same events
  // again until a test clears them.
  std::vector<std::string> toolbar_events(uint32_t n) {
    std::vector<std::string> out;
    for (const auto& p : events_->to(artifact_bar_label(n), kArtifactWindowEvent)) {
      out.push_back(json::to_text(p));
    }
    return out;
  }
  // Logical bounds of a web view at the scale.
  static std::string logical(const shell::Rect& r, double scale) {
    // Turns physical into logical pixels, since the layout is defined in logical ones. At scale
    // 1.5 a bar of 600 x 78 physical pixels gives 400.0 and 52.0.
    return json::to_text(
        json::Value::array({r.x / scale, r.y / scale, r.width / scale, r.height / scale}));
  }

  fs::path folder_;
  std::shared_ptr<velka::testing::RecordedEvents> events_ =
      std::make_shared<velka::testing::RecordedEvents>();
  std::shared_ptr<velka::testing::CallLog> calls_ = std::make_shared<velka::testing::CallLog>();
  std::unique_ptr<shell::App> app_;
  // Shared with the app through manage(), so what a test reads or writes here is the state that
  // the event handler works on.
  std::shared_ptr<ArtifactWindows> windows_ = std::make_shared<ArtifactWindows>();
  std::shared_ptr<ArtifactServer> server_ = std::make_shared<ArtifactServer>();
};

TEST_F(ArtifactWindowsTest, ANewWindowIsFramelessWithItsToolbarAndPage) {
  ASSERT_TRUE(open());
  shell::VirtualWindow* w = window(1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), "T plan-abc123 · Velka");
  EXPECT_EQ(w->inner_size(), (shell::PhysicalSize{720, 560}));
  EXPECT_EQ(w->min_size(), (shell::PhysicalSize{360, 280}));
  EXPECT_FALSE(w->is_decorated());
  EXPECT_TRUE(w->is_resizable());
  EXPECT_FALSE(w->is_always_on_top());
  // The order matters here: the toolbar comes before the page in the list of the window's web
  // views.
  EXPECT_EQ(app_->webview_labels_of("artifact-1"),
            (std::vector<std::string>{"artifact-bar-1", "artifact-view-1"}));
  shell::VirtualWebview* bar = view("artifact-bar-1");
  shell::VirtualWebview* page = view("artifact-view-1");
  EXPECT_EQ(bar->url(), "velka://localhost/artifact-window.html");
  // The toolbar takes the top 52 logical pixels and the page gets the rest: 560 - 52 = 508.
  EXPECT_EQ(logical(bar->bounds(), 1), "[0.0,0.0,720.0,52.0]");
  EXPECT_TRUE(bar->takes_focus());
  EXPECT_EQ(page->url(), page_url(1));
  EXPECT_EQ(logical(page->bounds(), 1), "[0.0,52.0,720.0,508.0]");
  // Opening a window gives the focus to the toolbar's view and not to the page.
  EXPECT_FALSE(page->takes_focus());
  EXPECT_FALSE(page->focused());
  EXPECT_EQ(page->start_script(), kPageStartScript);
  EXPECT_EQ(status_of(page_url(1)), 200);
  // The toolbar gets the bare artifact title; the suffix with the program's name belongs to the
  // window title alone.
  EXPECT_EQ(
      artifact_window_info_to_value(artifact_window_info(*windows_, "artifact-bar-1").value()),
      R"({"title":"T plan-abc123","kind":"markdown","version":3,"pinned":false})");

  // A pinned geometry on the monitor keeps its place, size and pin.
  put_artifact("b-abc123", meta_text("b-abc123"));
  velka::testing::put(store_ / "b-abc123" / "v1.md", "# b");
  // Another artifact id leads to a second window with the next number, while the same id would
  // have reused window 1.
  ASSERT_TRUE(open(std::nullopt, Geometry{100, 50, 800, 600, true}, "b-abc123"));
  EXPECT_EQ(window(2)->outer_position(), (shell::PhysicalPosition{100, 50}));
  EXPECT_EQ(window(2)->inner_size(), (shell::PhysicalSize{800, 600}));
  EXPECT_TRUE(window(2)->is_always_on_top());
}

TEST_F(ArtifactWindowsTest, LayoutAndGeometryNotices) {
  set_scale(1.5);
  ASSERT_TRUE(open());
  // Drops whatever the opening itself recorded, so that the count below covers the resize alone.
  events_->clear();
  // 600 x 450 physical pixels at scale 1.5 are 400 x 300 logical ones: the toolbar gets 400 x 52
  // and the page 400 x 248. The notice carries the logical size of the whole window, 400 x 300.
  window(1)->simulate_resize({600, 450});
  EXPECT_EQ(logical(view("artifact-bar-1")->bounds(), 1.5), "[0.0,0.0,400.0,52.0]");
  EXPECT_EQ(logical(view("artifact-view-1")->bounds(), 1.5), "[0.0,52.0,400.0,248.0]");
  auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("kind":"geometry")"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("width":400.0,)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("height":300.0,)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("pinned":false)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("project":")" + project_ + R"(")"), std::string::npos) << sent[0];

  window(1)->minimize();
  EXPECT_EQ(notices().size(), 0u) << "minimised";
  window(1)->unminimize();
  // The simulated desktop reports a restored window as moved and resized;
  // each report carries the same geometry.
  auto restored = notices();
  ASSERT_FALSE(restored.empty()) << "restored";
  for (const auto& notice : restored) EXPECT_EQ(notice, sent[0]);

  // Under 359.5 logical pixels wide: laid out, but nothing is reported.
  window(1)->simulate_resize({538, 450});
  // The move is reported no more than the resize was: 538 / 1.5 is about 358.7, and the size is
  // checked for both kinds of event. The height of 300 logical pixels would pass, so the width
  // alone decides.
  window(1)->set_position({10, 10});
  EXPECT_EQ(notices().size(), 0u) << "too narrow";

  // Events of other windows and of the web views touch nothing.
  for (const char* label : {"main", "mcp-setup", "artifact-bar-1", "artifact-view-1"}) {
    // The toolbar and page labels carry number 1 too, yet a destroyed event for them must not
    // remove the entry of window 1. Only the label of the window itself counts.
    for (auto kind : {shell::WindowEventKind::kResized, shell::WindowEventKind::kDestroyed}) {
      on_artifact_window_event(*app_, label, shell::WindowEvent{kind, {100, 100}});
    }
  }
  EXPECT_EQ(notices().size(), 0u);
  EXPECT_TRUE(window_entry_info(*windows_, 1));
  // The bounds still follow the resize to 538 pixels and not the 100 x 100 of the events just
  // sent, which shows that layout goes on below the reporting limit and that foreign events do not
  // disturb it.
  EXPECT_EQ(logical(view("artifact-bar-1")->bounds(), 1.5), "[0.0,0.0,358.6666666666667,52.0]");
}

TEST_F(ArtifactWindowsTest, AnEndedWindowIsReportedOnceAndItsPageStops) {
  ASSERT_TRUE(open());
  std::string url = page_url(1);
  events_->clear();
  // Ending the window has to do three things: tell the main window once, revoke the page's
  // address, and remove the registry entry.
  app_->window("artifact-1")->close();
  EXPECT_EQ(notices(),
            std::vector<std::string>{R"({"id":"plan-abc123","kind":"closed","project":")" +
                                     project_ + R"("})"});
  EXPECT_EQ(status_of(url), 404);
  EXPECT_FALSE(window_entry_info(*windows_, 1));

  // At shutdown: the window goes, its page stops, and nothing is sent.
  ASSERT_TRUE(open());
  // Window numbers are not reused. The second opening gets number 2 although window 1 has gone, so
  // an old toolbar label cannot reach a newer window.
  url = page_url(2);
  close_artifact_windows(*app_);
  EXPECT_EQ(app_->window("artifact-2"), nullptr);
  EXPECT_EQ(status_of(url), 404);
  EXPECT_EQ(notices().size(), 0u);
  EXPECT_NE(app_->window("main"), nullptr);
}

TEST_F(ArtifactWindowsTest, ListGivesLogicalGeometryOfLargeEnoughWindows) {
  EXPECT_EQ(to_json_artifact_windows(artifact_window_list(*app_, *windows_).value()), "[]");
  set_scale(1.5);
  // A version below the newest is opened, so the list must show the version in the window and not
  // the artifact's latest.
  ASSERT_TRUE(open(2));
  window(1)->set_position({300, 150});
  window(1)->simulate_resize({1200, 900});
  // Geometry is listed in logical pixels: 300 / 1.5 = 200, 150 / 1.5 = 100, 1200 / 1.5 = 800 and
  // 900 / 1.5 = 600.
  EXPECT_EQ(to_json_artifact_windows(artifact_window_list(*app_, *windows_).value()),
            R"([{"project":")" + project_ +
                R"(","id":"plan-abc123","version":2,"geometry":{"x":200.0,"y":100.0,"width":800.0,)"
                R"("height":600.0,"pinned":false}}])");
  set_scale(1);
  // Setting the monitors and the window's own scale to 1 makes physical and logical sizes equal,
  // so the cases below can state the limits directly.
  window(1)->simulate_scale(1);
  struct Case {
    shell::PhysicalSize size;
    bool geometry;
  } cases[] = {{{359, 600}, false}, {{360, 279}, false}, {{360, 280}, true}};
  // A window that is too small stays in the list and merely loses its geometry. Each side is
  // tested one pixel below its limit, and 360 x 280 is the smallest size that is given.
  for (const auto& c : cases) {
    window(1)->simulate_resize(c.size);
    auto listed = artifact_window_list(*app_, *windows_).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].geometry.has_value(), c.geometry) << c.size.width << "x" << c.size.height;
  }
  // The last case left the window at 360 x 280, which is large enough, so the missing geometry
  // comes from minimising alone.
  window(1)->minimize();
  EXPECT_FALSE(artifact_window_list(*app_, *windows_).value()[0].geometry);
}

TEST_F(ArtifactWindowsTest, OpeningAgainLoadsIntoTheWindowAndRaisesIt) {
  ASSERT_TRUE(open(1));
  std::string first = page_url(1);
  window(1)->minimize();
  // Discards the calls made by opening and minimising, because the list compared below must match
  // exactly.
  calls_->take();
  events_->clear();
  // No version means the newest, so the window goes from 1 to 3. The geometry passed here is
  // ignored, since it applies to new windows: size and pin stay as the user has them.
  ASSERT_TRUE(open(std::nullopt, Geometry{0, 0, 1000, 900, true}));
  EXPECT_EQ(app_->window("artifact-2"), nullptr);
  EXPECT_EQ(window_entry_version(*windows_, 1).value(), 3u);
  EXPECT_EQ(view("artifact-view-1")->url(), page_url(1));
  // Loading another version revokes the previous page's address, so one window does not leave
  // several pages being served.
  EXPECT_EQ(status_of(first), 404);
  EXPECT_EQ(window(1)->inner_size(), (shell::PhysicalSize{720, 560}));
  EXPECT_FALSE(window(1)->is_always_on_top());
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"artifact-1 set_title T plan-abc123 · Velka",
                                                      "artifact-1 unminimize", "artifact-1 show",
                                                      "artifact-1 set_focus"}));
  EXPECT_EQ(toolbar_events(1), std::vector<std::string>{R"({"kind":"info"})"});

  // A version the artifact lacks leaves the window as it was.
  std::string shown = page_url(1);
  // A load that fails must not cost the window its page: the address in the entry is unchanged and
  // still answers 200, so the old page may be given up only once the new one is found.
  auto missing = open(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Artifact nicht gefunden.");
  EXPECT_EQ(page_url(1), shown);
  EXPECT_EQ(status_of(shown), 200);
}

TEST_F(ArtifactWindowsTest, TwoOpensAtOnceMakeOneWindow) {
  // Whichever call comes second has to see the finished entry of the first and load into window 1.
  // If both looked for a window before either was registered, a second window would appear.
  std::thread other([&] { EXPECT_TRUE(open()); });
  EXPECT_TRUE(open());
  other.join();
  EXPECT_NE(app_->window("artifact-1"), nullptr);
  EXPECT_EQ(app_->window("artifact-2"), nullptr);
  EXPECT_EQ(artifact_window_list(*app_, *windows_).value().size(), 1u);
}

TEST_F(ArtifactWindowsTest, RefusedWindowsLeaveNothingBehind) {
  // Without its main window the program counts as ending, and opening is refused before a window
  // number is used up: the next attempt below is still window 1.
  app_->window("main")->close();
  auto ending = open();
  ASSERT_FALSE(ending);
  EXPECT_EQ(ending.error(), "Velka wird gerade beendet.");
  shell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app_->create_window(main));

  // Refused at building (window 1), then at adding the page (window 2).
  app_->set_window_call_failing("artifact-1", "create", true);
  app_->set_window_call_failing("artifact-view-2", "create", true);
  // The first round fails with no window made; the second has a window already and must take it
  // down again. In both the registry must end empty, and no closed notice may go out for a window
  // the user never got.
  for (uint32_t n : {1u, 2u}) {
    events_->clear();
    auto refused = open();
    ASSERT_FALSE(refused) << n;
    EXPECT_EQ(refused.error(), "Fensterfunktion create abgelehnt (Testeintrag).");
    EXPECT_EQ(app_->window(artifact_window_label(n)), nullptr) << n;
    EXPECT_TRUE(windows_->windows.lock().value()->empty()) << n;
    EXPECT_EQ(notices().size(), 0u) << n;
  }
  // The page's token is revoked: the address the refused page web view was
  // given answers 404.
  auto& backend = dynamic_cast<velka::testing::RecordingBackend&>(app_->backend());
  // This refusal keeps the address the web view was to load, which is the only way to reach it, as
  // the registry entry is gone after the failure.
  backend.refuse_webview("artifact-view-3");
  ASSERT_FALSE(open());
  ASSERT_EQ(backend.refused_urls().size(), 1u);
  EXPECT_TRUE(backend.refused_urls()[0].starts_with("http://127.0.0.1:"))
      << backend.refused_urls()[0];
  EXPECT_EQ(status_of(backend.refused_urls()[0]), 404);
  EXPECT_TRUE(windows_->windows.lock().value()->empty());
  EXPECT_EQ(notices().size(), 0u);
  ASSERT_TRUE(open());
  // The three refused attempts used up the numbers 1 to 3, so the first success is window 4.
  EXPECT_NE(app_->window("artifact-4"), nullptr);
  EXPECT_EQ(status_of(page_url(4)), 200);
}

TEST_F(ArtifactWindowsTest, UpdateAndReload) {
  // False is no error: it says that the artifact has no window to update. With a window open the
  // update gives true and loads the newest version.
  EXPECT_EQ(artifact_window_update(*app_, *windows_, *server_, *workspace_, project_, kId), false);
  EXPECT_EQ(toolbar_events(1).size(), 0u);
  ASSERT_TRUE(open(1));
  EXPECT_EQ(artifact_window_update(*app_, *windows_, *server_, *workspace_, project_, kId), true);
  EXPECT_EQ(window_entry_version(*windows_, 1).value(), 3u);

  auto from_main = artifact_window_reload(*app_, *windows_, *server_, *workspace_, "main");
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error(), kNotFromToolbarMessage);
  ASSERT_TRUE(open(2));
  std::string before = page_url(1);
  events_->clear();
  // Reload keeps the version shown, 2, where an update would go to 3. It still gives the page a
  // new address and revokes the old one.
  ASSERT_TRUE(artifact_window_reload(*app_, *windows_, *server_, *workspace_, "artifact-bar-1"));
  EXPECT_EQ(window_entry_version(*windows_, 1).value(), 2u);
  EXPECT_NE(page_url(1), before);
  EXPECT_EQ(status_of(before), 404);
  EXPECT_EQ(status_of(page_url(1)), 200);
  EXPECT_EQ(window(1)->title(), "T plan-abc123 · Velka");
  EXPECT_EQ(toolbar_events(1), std::vector<std::string>{R"({"kind":"info"})"});

  // A failing load reaches the toolbar as well.
  events_->clear();
  // Without the metadata the versions cannot be read, so the load fails. The toolbar is sent the
  // same text that the caller gets.
  fs::remove(folder_ / "meta.json");
  auto failed = artifact_window_update(*app_, *windows_, *server_, *workspace_, project_, kId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(toolbar_events(1),
            std::vector<std::string>{R"({"kind":"error","message":")" + failed.error() + R"("})"});
}

TEST_F(ArtifactWindowsTest, AWindowGoneBetweenTheLoadsLookupsKeepsNoPage) {
  ASSERT_TRUE(open());
  std::string before = page_url(1);
  // The hook runs once, between the load's two looks at the registry. Closing the window there
  // removes the entry, so the second look finds nothing and the reload must report the window as
  // gone.
  run_between_next_load_lookups([&] { app_->window("artifact-1")->close(); });
  auto reloaded = artifact_window_reload(*app_, *windows_, *server_, *workspace_, "artifact-bar-1");
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), kWindowGoneMessage);
  EXPECT_EQ(status_of(before), 404);
}

TEST_F(ArtifactWindowsTest, ToolbarWindowControls) {
  ASSERT_TRUE(open());
  const std::string bar = "artifact-bar-1";
  // The result is the maximised state after the action: true after the first toggle, false after
  // the second. The other actions below report false because the window is not maximised.
  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kToggleMaximize), true);
  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kToggleMaximize), false);
  calls_->take();
  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kStatus), false);
  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kDrag), false);
  // Asking for the status makes no shell call, so dragging is the only one recorded.
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"artifact-1 start_dragging"});

  // Pinning stores the pin and reports it; minimised, nothing is reported.
  events_->clear();
  ASSERT_TRUE(artifact_window_pin(*app_, *windows_, bar, true));
  EXPECT_TRUE(window(1)->is_always_on_top());
  EXPECT_TRUE(window_entry_info(*windows_, 1).value().pinned);
  auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("pinned":true)"), std::string::npos) << sent[0];
  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kMinimize), false);
  EXPECT_TRUE(window(1)->is_minimized());
  events_->clear();
  // The pin is changed in the entry even while the window is minimised; only the notice is left
  // out.
  ASSERT_TRUE(artifact_window_pin(*app_, *windows_, bar, false));
  EXPECT_FALSE(window_entry_info(*windows_, 1).value().pinned);
  EXPECT_EQ(notices().size(), 0u);
  // If the shell refuses the change, the entry must keep its old value, or the toolbar would show
  // a pin that the window does not have.
  app_->set_window_call_failing("artifact-1", "set_always_on_top", true);
  EXPECT_FALSE(artifact_window_pin(*app_, *windows_, bar, true));
  EXPECT_FALSE(window_entry_info(*windows_, 1).value().pinned);

  ASSERT_TRUE(artifact_window_comment(*app_, bar));
  // The toolbar's click reaches the page as a DOM event, sent by a script run in the page's web
  // view and not in the toolbar's.
  EXPECT_EQ(view("artifact-view-1")->scripts(),
            std::vector<std::string>{"window.dispatchEvent(new Event('velka:comment-toggle'));"});

  EXPECT_EQ(artifact_window_control(*app_, bar, WindowAction::kClose), false);
  EXPECT_EQ(app_->window("artifact-1"), nullptr);
  auto control = artifact_window_control(*app_, bar, WindowAction::kStatus);
  auto comment = artifact_window_comment(*app_, bar);
  auto info = artifact_window_info(*windows_, bar);
  // error() may only be read from failed results, so the test stops here if one of the three
  // succeeded.
  ASSERT_FALSE(control || comment || info);
  for (const auto& error : {control.error(), comment.error(), info.error()}) {
    EXPECT_EQ(error, kWindowGoneMessage);
  }
  auto from_main = artifact_window_info(*windows_, "main");
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error(), kNotFromToolbarMessage);
}

TEST_F(ArtifactWindowsTest, BrowserRevealAndBackToVelka) {
  ASSERT_TRUE(open());
  const std::string bar = "artifact-bar-1";
  RecordingOpener opener;
  std::string page = page_url(1);
  // Without an address the command opens the page the window is showing.
  ASSERT_TRUE(artifact_window_browser(*windows_, opener, bar, std::nullopt));
  auto refused = [&](const std::string& url) {
    auto r = artifact_window_browser(*windows_, opener, bar, url);
    return r ? std::string("ok") : r.error();
  };
  // An https address is refused unless it equals the link noted in the window's entry, while ftp
  // fails with a message of its own.
  EXPECT_EQ(refused("https://example.org/"), kLinkNotFromArtifactMessage);
  EXPECT_EQ(refused("ftp://example.org/"), "Diese Adresse kann Velka nicht öffnen.");
  (**windows_->windows.lock())[1]->outside_link = "https://example.org/a";
  // The noted link is not used up by opening it, so the same address works twice, but a different
  // path on the same host does not.
  EXPECT_EQ(refused("https://example.org/a"), "ok");
  EXPECT_EQ(refused("https://example.org/a"), "ok");
  EXPECT_EQ(refused("https://example.org/b"), kLinkNotFromArtifactMessage);
  // Opening the artifact again loads the page anew and forgets the noted link, so the address that
  // worked before is refused.
  ASSERT_TRUE(open());
  EXPECT_EQ(refused("https://example.org/a"), kLinkNotFromArtifactMessage);

  ASSERT_TRUE(artifact_window_reveal(*windows_, *workspace_, opener, bar));
  // The refused addresses are absent, so they never reached the opener. Reveal points at the file
  // of the version shown, v3.md.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"open " + page, "open https://example.org/a",
                                                     "open https://example.org/a",
                                                     "reveal " + (folder_ / "v3.md").string()}));
  // Once the project is no longer registered, reveal has to fail before the opener is called,
  // although the window is still open.
  workspace_->projects.lock_ignoring_poison()->clear();
  opener.opened.clear();
  auto unregistered = artifact_window_reveal(*windows_, *workspace_, opener, bar);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "Projekt ist nicht in Velka registriert.");
  EXPECT_TRUE(opener.opened.empty());

  // Back to the main window: restored and focused, told once, and the
  // artifact window closes.
  app_->window("main")->minimize();
  calls_->take();
  events_->clear();
  ASSERT_TRUE(artifact_window_to_velka(*app_, *windows_, bar));
  EXPECT_EQ(events_->of(kArtifactWindowsEvent).size(), 2u);  // to-velka, then closed
  EXPECT_EQ(
      json::to_text(events_->of(kArtifactWindowsEvent)[0]),
      R"({"id":"plan-abc123","kind":"to-velka","project":")" + project_ + R"(","version":3})");
  // The main window is brought back before the artifact window closes. The notice names the
  // version shown, so the main window can tell which one it was.
  EXPECT_EQ(calls_->take(),
            (std::vector<std::string>{"main unminimize", "main set_focus", "artifact-1 close"}));
  EXPECT_FALSE(app_->window("main")->is_minimized());
  EXPECT_EQ(app_->window("artifact-1"), nullptr);
}

}  // namespace
}  // namespace velka::artifacts
