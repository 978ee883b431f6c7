// The decisions of the artifact and MCP setup web views' hooks and the events
// they send to the artifact window's toolbar.
#include "artifacts/artifact_hooks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "json/write.hpp"

namespace velka::artifacts {
namespace {

// Calls the hook functions directly, without a running program, and checks their decisions, the
// events they emit and the link they store. PageFixture stands in for an open artifact window with
// number 3: its hooks share the window map and the page origin with the test, and emitted events
// are collected in a list in place of reaching a toolbar. The later tests attach the hooks to a
// web view configuration and call them through it, or check the app-origin rules for both the
// desktop and the web form of the app.
constexpr const char* kOrigin = "http://127.0.0.1:4711";

// Leaves the lock poisoned, as a holder that failed inside would.
template <class T>
void poison(velka::PoisonMutex<T>& mutex) {
  // The exception has to leave the block while the guard is alive, because the lock is marked as
  // poisoned when the guard is destroyed during unwinding. The catch then lets the test go on.
  try {
    auto guard = mutex.lock_ignoring_poison();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

struct Sent {
  std::string label;
  std::string payload;
};

struct PageFixture {
  std::shared_ptr<ArtifactWindows> windows = std::make_shared<ArtifactWindows>();
  std::vector<Sent> sent;
  PageHooks hooks;

  PageFixture() {
    // The hooks get the entry's own origin pointer and the same map, so a test can change or
    // poison either one from outside and the hooks see it.
    auto entry = std::make_shared<ArtifactWindowEntry>();
    **entry->page_origin->lock() = kOrigin;
    hooks.origin = entry->page_origin;
    (**windows->windows.lock())[3] = entry;
    hooks.windows = windows;
    hooks.number = 3;
    // The callback captures this fixture's address, so the fixture must stay where it was built
    // and outlive any use of its hooks, including copies attached to a configuration.
    hooks.emit = [this](const std::string& label, const json::Value& payload) {
      sent.push_back({label, json::to_text(payload)});
    };
  }
  // Needs entry 3 to be present: the index operator would insert a null pointer for a missing
  // number, and that pointer is then followed. The test that clears the map therefore does not
  // call it.
  std::optional<std::string> stored() { return (**windows->windows.lock())[3]->outside_link; }
};

TEST(PageNavigationAllowed, StaysWithinThePageOrigin) {
  // Scheme, host and port must all match, so "https" on the same port, "localhost" and port 4712
  // are refused. The token in the path is not compared. A blob address counts by the origin inside
  // it, and "about:blank" must match exactly, without a fragment.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"about:blank", true},
      {"http://127.0.0.1:4711/other-token/", true},
      {"http://127.0.0.1:4711/0123abcd/lib/marked.min.js", true},
      {"blob:http://127.0.0.1:4711/5f1d2c3e-aaaa-bbbb-cccc-000000000000", true},
      {"http://127.0.0.1:4712/", false},
      {"about:blank#x", false},
      {"http://localhost:4711/", false},
      {"https://127.0.0.1:4711/", false},
      {"kein link", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_navigation_allowed(kOrigin, c.url), c.allowed) << c.url;
}

TEST(GuardArtifactNavigation, RefusesAndReportsLeavingThePage) {
  PageFixture page;
  EXPECT_TRUE(guard_artifact_navigation(page.hooks, "http://127.0.0.1:4711/t/"));
  EXPECT_TRUE(guard_artifact_navigation(page.hooks, "about:blank"));
  EXPECT_TRUE(page.sent.empty());
  EXPECT_FALSE(guard_artifact_navigation(page.hooks, "http://127.0.0.1:4712/"));
  ASSERT_EQ(page.sent.size(), 1u);
  EXPECT_EQ(page.sent[0].label, "artifact-bar-3");
  EXPECT_EQ(page.sent[0].payload, R"({"kind":"external","url":"http://127.0.0.1:4712/"})");
}

TEST(GuardArtifactNavigation, APoisonedOriginRefusesEverything) {
  PageFixture page;
  poison(*page.hooks.origin);
  // This address lies within the origin set by the fixture and would normally pass. With the
  // origin unreadable it is refused, and it then takes the same route as any outside link, which
  // is why it ends up stored.
  EXPECT_FALSE(guard_artifact_navigation(page.hooks, "http://127.0.0.1:4711/t/"));
  EXPECT_EQ(page.stored(), "http://127.0.0.1:4711/t/");
}

TEST(ReportCommentState, ReadsThePrefixAndSendsOneEventPerTitle) {
  // The closing bracket belongs to the prefix: "[velka-comment:1" counts as inactive, as does a
  // plain title. Text after the bracket makes no difference.
  struct Case {
    const char* title;
    bool active;
  } cases[] = {
      {"[velka-comment:1]", true},
      {"[velka-comment:1]Plan", true},
      {"[velka-comment:0]Plan", false},
      {"[velka-comment:1", false},
      {"Plan", false},
  };
  PageFixture page;
  for (const auto& c : cases) {
    EXPECT_EQ(report_comment_state(page.hooks, c.title), c.active) << c.title;
    ASSERT_FALSE(page.sent.empty());
    EXPECT_EQ(page.sent.back().label, "artifact-bar-3");
    EXPECT_EQ(page.sent.back().payload, std::string(R"({"active":)") +
                                            (c.active ? "true" : "false") +
                                            R"(,"kind":"comment-state"})");
  }
  // One fixture serves all five titles, so five events in total show that a title without the
  // prefix also sends one and that repeated states are not merged.
  EXPECT_EQ(page.sent.size(), std::size(cases));
}

TEST(ReportOutsideLink, RefusedAddressesAreAnsweredAndNotStored) {
  PageFixture page;
  (**page.windows->windows.lock())[3]->outside_link = "https://example.org/";
  // A link is already stored at this point. Both refused addresses must answer with an error and
  // leave that link in place, so the count reaches two while the stored value stays the same.
  for (const char* url : {"mailto:a@example.org", "http://ipc.velka.localhost/x"}) {
    report_outside_link(page.hooks, url);
    ASSERT_FALSE(page.sent.empty());
    EXPECT_EQ(page.sent.back().payload,
              R"({"kind":"error","message":"Diesen Link kann Velka nicht öffnen."})");
  }
  EXPECT_EQ(page.sent.size(), 2u);
  EXPECT_EQ(page.stored(), "https://example.org/");
  // "about:blank" is dropped without an event, not even the error, so the count stays at two.
  report_outside_link(page.hooks, "about:blank");
  EXPECT_EQ(page.sent.size(), 2u);
}

TEST(ReportOutsideLink, StoresAndAnnouncesAWebAddress) {
  PageFixture page;
  report_outside_link(page.hooks, "https://example.org/a?b=1");
  EXPECT_EQ(page.stored(), "https://example.org/a?b=1");
  ASSERT_EQ(page.sent.size(), 1u);
  EXPECT_EQ(page.sent[0].payload, R"({"kind":"external","url":"https://example.org/a?b=1"})");
}

TEST(ReportOutsideLink, AnnouncesWithoutAnEntryOrWithAPoisonedMap) {
  PageFixture page;
  // Without the entry there is nowhere to store the link, but the toolbar is still told about it.
  page.windows->windows.lock().value()->clear();
  report_outside_link(page.hooks, "https://example.org/");
  // Now the map itself cannot be locked normally. The event must go out all the same, which makes
  // two in total, since announcing does not depend on storing.
  poison(page.windows->windows);
  report_outside_link(page.hooks, "https://example.org/b");
  ASSERT_EQ(page.sent.size(), 2u);
  EXPECT_EQ(page.sent[1].payload, R"({"kind":"external","url":"https://example.org/b"})");
}

TEST(PageHooks, NewWindowsAndDownloadsAreReportedLikeLinks) {
  PageFixture page;
  refuse_page_new_window(page.hooks, "about:blank");
  EXPECT_TRUE(page.sent.empty());
  refuse_page_new_window(page.hooks, "https://example.org/new");
  refuse_page_download(page.hooks, "https://example.org/file.zip");
  ASSERT_EQ(page.sent.size(), 2u);
  // Both links were reported, and the later one, the download, replaced the new window's address
  // in the store.
  EXPECT_EQ(page.stored(), "https://example.org/file.zip");
}

TEST(AttachPageHooks, SetsEveryHookTheStartScriptAndTheRefusal) {
  PageFixture page;
  shell::WebviewConfig config;
  attach_page_hooks(config, page.hooks);
  ASSERT_TRUE(config.navigation && config.new_window && config.download && config.title_changed);
  EXPECT_TRUE(config.refuse_app_scheme);
  EXPECT_EQ(config.init_script, kPageStartScript);
  // Calls the hook through the configuration to show that it is wired to the fixture. The refusal
  // sends the first event, so the title change below produces the one at index 1.
  EXPECT_FALSE(config.navigation("http://127.0.0.1:4712/"));
  config.title_changed("[velka-comment:1]Plan");
  ASSERT_EQ(page.sent.size(), 2u);
  EXPECT_EQ(page.sent[1].payload, R"({"active":true,"kind":"comment-state"})");
}

TEST(IsAppOrigin, DesktopAndWebOrigins) {
  // A default AppOrigin stands for the desktop app, and one built from an address stands for the
  // web form.
  const AppOrigin desktop;
  const AppOrigin web{"http://127.0.0.1:5050"};
  struct Case {
    const char* url;
    bool desktop, web;
  } cases[] = {
      {"velka://localhost/artifact-window.html", true, false},
      {"velka://localhost:99/x", true, false},
      {"http://velka.localhost/artifact-window.html", true, false},
      {"https://velka.localhost:8443/", true, false},
      {"velka://other/artifact-window.html", false, false},
      {"http://localhost/artifact-window.html", false, false},
      {"https://example.org/", false, false},
      {"http://127.0.0.1:5050/artifact-window.html?x", false, true},
      {"http://127.0.0.1:5051/artifact-window.html", false, false},
      {"about:blank", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_origin(desktop, c.url), c.desktop) << c.url;
    EXPECT_EQ(is_app_origin(web, c.url), c.web) << c.url;
  }
}

TEST(McpSetupNavigationAllowed, OnlyItsOwnPageOnTheAppOrigin) {
  const AppOrigin desktop;
  const AppOrigin web{"http://127.0.0.1:5050"};
  // Origin and page must both fit. The query is ignored, "index.html" fails on the right origin,
  // and "mcp-window.html" fails on a foreign one.
  struct Case {
    const char* url;
    bool desktop, web;
  } cases[] = {
      {"velka://localhost/mcp-window.html?x=1", true, false},
      {"http://velka.localhost/mcp-window.html", true, false},
      {"http://127.0.0.1:5050/mcp-window.html?x=1", false, true},
      {"velka://localhost/index.html", false, false},
      {"http://127.0.0.1:5050/index.html", false, false},
      {"https://example.org/mcp-window.html", false, false},
      {"http://localhost:8080/mcp-window.html", false, false},
      {"http://127.0.0.1:5051/mcp-window.html", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_setup_navigation_allowed(desktop, c.url), c.desktop) << c.url;
    EXPECT_EQ(mcp_setup_navigation_allowed(web, c.url), c.web) << c.url;
  }
  shell::WebviewConfig config;
  attach_mcp_setup_hooks(config, desktop);
  ASSERT_TRUE(config.navigation);
  EXPECT_FALSE(config.navigation("http://localhost:8080/mcp-window.html"));
  // The setup window gets no hook for new windows, unlike the toolbar, whose configuration sets
  // one.
  EXPECT_FALSE(config.new_window);
}

TEST(AttachToolbarHooks, FollowsNoWebLinkAndReportsNothing) {
  shell::WebviewConfig config;
  attach_toolbar_hooks(config, AppOrigin{});
  ASSERT_TRUE(config.navigation && config.new_window && config.download);
  EXPECT_TRUE(config.navigation("velka://localhost/artifact-window.html"));
  EXPECT_FALSE(config.navigation("https://example.org/"));
  EXPECT_FALSE(config.title_changed);
  // The toolbar's own page is an address of the app, so the refusal of the app scheme that page
  // views get must stay off here.
  EXPECT_FALSE(config.refuse_app_scheme);
}

}  // namespace
}  // namespace velka::artifacts
