// Test entries of the GTK backend (only with VELKA_TEST_HOOKS=1): one JSON
// object per line on standard input, answered with one line on standard
// output (a "seq" member comes back unchanged, to pair answers with entries).
// Besides the shell's common entries it runs script in a page, which is how
// the tests drive the real pages.

#include <iostream>
#include <thread>

#include "common/diag.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/test_hooks.hpp"

namespace velka::shell::gtkb {

namespace {

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

void answer(json::Value out, const json::Value& entry) {
  if (const json::Value* seq = entry.find("seq")) out["seq"] = *seq;
  write_stdout_line(json::to_text(out));
}

struct EvalCall {
  json::Value entry;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  json::Value out = json::Value::object({{"test", "eval"}});
  if (value == nullptr) {
    out["error"] = error ? error->message : "no result";
    g_clear_error(&error);
  } else {
    char* text = jsc_value_to_json(value, 0);
    auto parsed = text ? json::parse(text) : Result<json::Value>(json::Value());
    g_free(text);
    out["ok"] = true;
    out["value"] = parsed ? *parsed : json::Value();
    g_object_unref(value);
  }
  answer(std::move(out), call->entry);
}

}  // namespace

void GtkBackend::start_test_input() {
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) {
        write_stderr_line("Velka: Ungültige Testzeile");
        continue;
      }
      post([this, entry = std::move(*parsed)] { handle_test_entry(entry); });
    }
  }).detach();  // blocked in read(); ends with the process
}

void GtkBackend::handle_test_entry(const json::Value& entry) {
  std::string kind = text_of(entry, "test");
  if (kind == "eval") {
    // The script is the body of an async function; its result comes back as JSON.
    std::string label = text_of(entry, "webview");
    if (label.empty()) label = "main";
    for (const auto& [view, state] : views_) {
      if (state->label != label) continue;
      std::string body = text_of(entry, "script");
      std::string world = text_of(entry, "world");  // the page's own when empty
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
          world.empty() ? nullptr : world.c_str(), nullptr, nullptr, on_eval_done,
          new EvalCall{entry});
      return;
    }
    answer(json::Value::object({{"test", kind}, {"error", "webview not found"}}), entry);
  } else if (kind == "close_requested") {
    // As the window manager's close button would: through GTK's delete event.
    std::string label = text_of(entry, "window");
    GtkWindow* window = gtk_window_of(label.empty() ? "main" : label);
    if (window != nullptr) gtk_window_close(window);
    answer(json::Value::object({{"test", kind}, {"ok", window != nullptr}}), entry);
  } else if (kind == "tray_host") {
    answer(json::Value::object({{"test", kind}, {"host", has_tray_host()}}), entry);
  } else if (kind == "create_tray") {
    std::vector<TrayMenuItem> items;
    if (const json::Value* list = entry.find("items"); list && list->is_array()) {
      for (const auto& i : list->as_array())
        items.push_back({text_of(i, "id"), text_of(i, "text")});
    }
    auto made = create_tray(*app_, items);
    json::Value out = json::Value::object({{"test", kind}, {"ok", made.has_value()}});
    if (!made) out["error"] = made.error();
    answer(std::move(out), entry);
  } else {
    answer(run_test_entry(*app_, entry), entry);
  }
}

}  // namespace velka::shell::gtkb
