// A bare WebKitGTK window that shows one page from a custom URL scheme and
// nothing else: the yardstick against which bench/gtk_shell.mjs measures the
// desktop shell's start time, memory and idle CPU.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// Answers a custom scheme from a string in memory, so the page needs neither network nor disk. The
// scheme is tied to a web context before the view built on that context loads its address; WebKit
// then calls the handler from the GTK loop, which runs until the window is destroyed. The handler
// ignores the requested path, so any address under the scheme yields the same page.
constexpr const char* kPage =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Velka</title>"
    "<style>html,body{margin:0;height:100%;background:#03040a;color:#d6e8ff;"
    "font:16px/1.4 system-ui,sans-serif}main{display:grid;place-items:center;height:100%}</style>"
    "</head><body><main><p>Velka</p></main></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  // The stream reads kPage in place; it gets no free function because the literal lives as long as
  // the process.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kPage)));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  // The web-context property can only be set at construction, hence g_object_new.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_main();
  return 0;
}
