// The browser view's origin rules and handlers, and its commands where no
// web view is involved.
#include "artifacts/web_view.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "artifacts/web_address.hpp"
#include "json/write.hpp"
#include "support/recording_app.hpp"

namespace velka::artifacts {
namespace {

constexpr const char* kArtifactOrigin = "http://127.0.0.1:4711";

void poison(const OriginField& field) {
  try {
    auto guard = field->lock_ignoring_poison();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

void set(const OriginField& field, std::optional<std::string> origin) {
  **field->lock() = std::move(origin);
}

std::optional<std::string> get(const OriginField& field) {
  return **field->lock();
}

struct Fixture {
  WebView state;
  WebHooks hooks;
  std::vector<std::string> sent;
  std::vector<std::string> loaded;

  Fixture() {
    hooks.origin_lock = state.locked_origin;
    hooks.artifact_origin = state.artifact_origin;
    hooks.emit = [this](const json::Value& payload) { sent.push_back(json::to_text(payload)); };
    hooks.load_in_view = [this](std::string url) { loaded.push_back(std::move(url)); };
  }
};

TEST(SameOrigin, ComparesTheSerializedOrigin) {
  struct Case {
    const char* url;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:4711/a/b?c#d", true}, {"HTTP://127.0.0.1:4711/", true},
      {"http://127.0.0.1:4712/", false},       {"https://127.0.0.1:4711/", false},
      {"http://localhost:4711/", false},       {"kein url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(kArtifactOrigin, c.url), c.same) << c.url;
}

TEST(GuardWebNavigation, FollowsTheLockAndTheArtifactOrigin) {
  struct Case {
    const char* name;
    std::optional<std::string> lock;
    std::optional<std::string> artifact;
    const char* url;
    bool allowed;
    const char* event;  // nullptr: none
  } cases[] = {
      {"about:blank always", kArtifactOrigin, kArtifactOrigin, "about:blank", true, nullptr},
      {"within the lock", kArtifactOrigin, kArtifactOrigin, "http://127.0.0.1:4711/t/x", true,
       nullptr},
      {"another port leaves the lock", kArtifactOrigin, kArtifactOrigin, "http://127.0.0.1:4712/",
       false, R"({"kind":"external","url":"http://127.0.0.1:4712/"})"},
      {"another site leaves the lock", kArtifactOrigin, kArtifactOrigin, "https://example.org/",
       false, R"({"kind":"external","url":"https://example.org/"})"},
      {"a refused address", std::nullopt, std::nullopt, "javascript:alert(1)", false,
       R"j({"kind":"blocked","url":"javascript:alert(1)"})j"},
      {"the app's own host", std::nullopt, std::nullopt, "http://velka.localhost/", false,
       R"({"kind":"blocked","url":"http://velka.localhost/"})"},
      {"back to the artifact server", std::nullopt, kArtifactOrigin, "http://127.0.0.1:4711/t/",
       false, R"({"kind":"blocked","url":"http://127.0.0.1:4711/t/"})"},
      {"elsewhere after an artifact", std::nullopt, kArtifactOrigin, "https://example.org/", true,
       nullptr},
      {"nothing pinned", std::nullopt, std::nullopt, "http://127.0.0.1:4711/", true, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    set(f.state.locked_origin, c.lock);
    set(f.state.artifact_origin, c.artifact);
    EXPECT_EQ(guard_web_navigation(f.hooks, c.url), c.allowed) << c.name;
    std::vector<std::string> expected;
    if (c.event) expected.push_back(c.event);
    EXPECT_EQ(f.sent, expected) << c.name;
  }
}

TEST(GuardWebNavigation, APoisonedOriginFieldCountsAsEmpty) {
  Fixture f;
  set(f.state.locked_origin, kArtifactOrigin);
  poison(f.state.locked_origin);
  EXPECT_TRUE(guard_web_navigation(f.hooks, "https://example.org/"));
  set(f.state.artifact_origin, kArtifactOrigin);
  poison(f.state.artifact_origin);
  EXPECT_TRUE(guard_web_navigation(f.hooks, "http://127.0.0.1:4711/"));
  EXPECT_TRUE(f.sent.empty());
}

TEST(NavigateWebView, PinsOrEmptiesTheLockAndKeepsTheArtifactOrigin) {
  WebView state;
  auto url = check_web_address("http://127.0.0.1:4711/tok/page?x=1");
  ASSERT_TRUE(url);
  ASSERT_TRUE(navigate_web_view(state, *url, true));
  EXPECT_EQ(get(state.locked_origin), kArtifactOrigin);
  EXPECT_EQ(get(state.artifact_origin), kArtifactOrigin);

  auto other = check_web_address("https://example.org/");
  ASSERT_TRUE(navigate_web_view(state, *other, false));
  EXPECT_EQ(get(state.locked_origin), std::nullopt);
  EXPECT_EQ(get(state.artifact_origin), kArtifactOrigin);

  poison(state.locked_origin);
  auto refused = navigate_web_view(state, *other, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPoisonedLockText);
}

TEST(WebViewHandlers, ReportLoadsTitlesPopUpsAndDownloads) {
  Fixture f;
  report_web_page_load(f.hooks, "about:blank", false);
  report_web_page_load(f.hooks, "about:blank", true);
  EXPECT_TRUE(f.sent.empty());

  report_web_page_load(f.hooks, "https://example.org/", false);
  report_web_page_load(f.hooks, "https://example.org/", true);
  report_web_title(f.hooks, "Beispiel");
  refuse_web_download(f.hooks, "https://example.org/a.zip");
  redirect_web_new_window(f.hooks, "about:blank");
  redirect_web_new_window(f.hooks, "ftp://example.org/");
  redirect_web_new_window(f.hooks, "https://example.org/pop");
  EXPECT_EQ(f.sent, (std::vector<std::string>{
                        R"({"kind":"loading","loading":true,"url":"https://example.org/"})",
                        R"({"kind":"loading","loading":false,"url":"https://example.org/"})",
                        R"({"kind":"navigated","url":"https://example.org/"})",
                        R"({"kind":"title","title":"Beispiel"})",
                        R"({"kind":"download","url":"https://example.org/a.zip"})",
                        R"({"kind":"blocked","url":"ftp://example.org/"})",
                    }));
  EXPECT_EQ(f.loaded, (std::vector<std::string>{"https://example.org/pop"}));
}

// The commands' paths that find no view never reach a web view.
TEST(WebCommands, WithoutAView) {
  auto events = std::make_shared<testing::RecordedEvents>();
  auto app = testing::make_recording_app(events);
  WebView state;
  set(state.locked_origin, kArtifactOrigin);

  auto navigated = web_navigate(*app, state, "https://example.org/", false);
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error(), kNoPageMessage);
  EXPECT_EQ(get(state.locked_origin), kArtifactOrigin);

  EXPECT_TRUE(web_nav(*app, state, "fly"));
  EXPECT_TRUE(web_bounds(*app, state, {0, 0, 0, 0.5}));
  EXPECT_TRUE(web_visible(*app, state, true));
  EXPECT_TRUE(web_close(*app, state));

  // The address is checked first; then the lock changes even though the
  // main window is missing.
  auto refused = web_open(*app, state, "file:///etc/passwd", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAddressRefusedMessage);
  auto no_main = web_open(*app, state, "https://example.org/", false);
  ASSERT_FALSE(no_main);
  EXPECT_EQ(no_main.error(), kNoMainWindowMessage);
  EXPECT_EQ(get(state.locked_origin), std::nullopt);
  EXPECT_EQ(**state.view->lock(), std::nullopt);
}

}  // namespace
}  // namespace velka::artifacts
