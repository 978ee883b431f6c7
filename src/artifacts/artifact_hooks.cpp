/*
 * Decides where the program's web views may navigate and tells an artifact window's toolbar what
 * its page tried or changed. The attach functions fill a web-view configuration with handlers. For
 * an artifact page, refused addresses end in report_outside_link and title changes in
 * report_comment_state; both emit a payload to the toolbar whose label comes from the window's
 * number. The handlers of one page share a single PageHooks. The start script signals comment mode
 * through the document title, the only channel from page to toolbar used here.
 */
#include "artifacts/artifact_hooks.hpp"

#include <utility>

#include "artifacts/web_address.hpp"
#include "artifacts/window_labels.hpp"
#include "platform/url.hpp"

namespace velka::artifacts {

namespace {

constexpr std::string_view kAboutBlank = "about:blank";
constexpr std::string_view kCommentOn = "[velka-comment:1]";
constexpr std::string_view kMcpPage = "/mcp-window.html";

void send(const PageHooks& hooks, json::Value payload) {
  if (hooks.emit) hooks.emit(artifact_bar_label(hooks.number), payload);
}

}  // namespace

AppOrigin app_origin(shell::App& app) {
  return AppOrigin{app.backend().app_origin()};
}

bool is_app_origin(const AppOrigin& app, std::string_view url) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return false;
  // With a served origin the whole origin must match, port included; the scheme and host rules
  // below apply only without one.
  if (app.served_origin) return parsed->origin() == *app.served_origin;
  if (!parsed->host) return false;
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    return *parsed->host == shell::kPagesHost;
  }
  return parsed->scheme == shell::kAppScheme && *parsed->host == shell::kAppSchemeHost;
}

bool mcp_setup_navigation_allowed(const AppOrigin& app, std::string_view url) {
  if (!is_app_origin(app, url)) return false;
  // The second parse needs no check of its own: is_app_origin returns true only after parsing the
  // same text.
  const std::string path = platform::parse_url(url)->pathname();
  return path.size() >= kMcpPage.size() && path.ends_with(kMcpPage);
}

bool page_navigation_allowed(std::string_view origin, std::string_view url) {
  if (url == kAboutBlank) return true;
  auto parsed = platform::parse_url(url);
  return parsed && parsed->origin() == origin;
}

ToolbarEmitter toolbar_emitter(shell::App& app) {
  // The emitter keeps a reference to the app, so the app must outlive every copy of it.
  return [&app](const std::string& label, const json::Value& payload) {
    (void)app.emit_to(label, kArtifactWindowEvent, payload);
  };
}

bool guard_artifact_navigation(const PageHooks& hooks, std::string_view url) {
  bool allowed = false;
  // A missing origin or a failed lock leaves "allowed" false, so the address is refused and
  // reported.
  if (hooks.origin) {
    auto origin = hooks.origin->lock();
    allowed = origin && page_navigation_allowed(**origin, url);
  }
  if (!allowed) report_outside_link(hooks, url);
  return allowed;
}

void report_outside_link(const PageHooks& hooks, std::string_view url) {
  if (url == kAboutBlank) return;
  if (!check_web_address(url)) {
    send(hooks,
         json::Value::object({{"kind", "error"}, {"message", std::string(kLinkRefusedMessage)}}));
    return;
  }
  if (hooks.windows) {
    // The lock ends with this block, so the window map is not held while the emitter runs.
    if (auto map = hooks.windows->windows.lock()) {
      auto found = (*map)->find(hooks.number);
      if (found != (*map)->end() && found->second) found->second->outside_link = std::string(url);
    }
  }
  send(hooks, json::Value::object({{"kind", "external"}, {"url", std::string(url)}}));
}

void refuse_page_new_window(const PageHooks& hooks, std::string_view url) {
  report_outside_link(hooks, url);
}

void refuse_page_download(const PageHooks& hooks, std::string_view url) {
  report_outside_link(hooks, url);
}

bool report_comment_state(const PageHooks& hooks, std::string_view title) {
  // "[velka-comment:1]Plan" gives true; "[velka-comment:0]Plan" and a title without a prefix give
  // false.
  const bool active = title.starts_with(kCommentOn);
  send(hooks, json::Value::object({{"kind", "comment-state"}, {"active", active}}));
  return active;
}

void refuse_app_resource(shell::WebviewConfig& config) {
  config.refuse_app_scheme = true;
}

// Removes the old prefix before adding the new one, so repeated switching never stacks prefixes
// and the page's own title stays behind them.
const std::string_view kPageStartScript = R"JS((() => {
  const prefix = /^\[velka-comment:[01]\]/;
  window.__VELKA_COMMENT_TOOLBAR__ = true;
  window.__VELKA_REPORT_COMMENT__ = (active) => {
    const rest = document.title.replace(prefix, '');
    document.title = (active ? '[velka-comment:1]' : '[velka-comment:0]') + rest;
  };
})();
)JS";

void attach_toolbar_hooks(shell::WebviewConfig& config, const AppOrigin& app) {
  config.navigation = [app](const std::string& url) { return is_app_origin(app, url); };
  // refuse_toolbar_new_window and refuse_toolbar_download: refused, not reported.
  config.new_window = [](const std::string&) {};
  config.download = [](const std::string&) {};
}

void attach_page_hooks(shell::WebviewConfig& config, PageHooks hooks) {
  // The handlers outlive this call, so each holds a share of the hooks instead of a reference to
  // the parameter.
  auto shared = std::make_shared<const PageHooks>(std::move(hooks));
  config.navigation = [shared](const std::string& url) {
    return guard_artifact_navigation(*shared, url);
  };
  config.new_window = [shared](const std::string& url) { refuse_page_new_window(*shared, url); };
  config.download = [shared](const std::string& url) { refuse_page_download(*shared, url); };
  config.title_changed = [shared](const std::string& title) {
    (void)report_comment_state(*shared, title);
  };
  config.init_script = std::string(kPageStartScript);
  refuse_app_resource(config);
}

void attach_mcp_setup_hooks(shell::WebviewConfig& config, const AppOrigin& app) {
  config.navigation = [app](const std::string& url) {
    return mcp_setup_navigation_allowed(app, url);
  };
}

}  // namespace velka::artifacts
