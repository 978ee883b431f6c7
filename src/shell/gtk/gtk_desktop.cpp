// What the GTK backend asks of the desktop: the tray icon (AppIndicator), the
// file chooser, notifications and the file manager (both over D-Bus).

#include <libayatana-appindicator/app-indicator.h>

#include "common/diag.hpp"
#include "common/html.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_internal.hpp"

namespace velka::shell::gtkb {

namespace {

// Saves the pixels as velka-tray.png in the folder and returns its path. An empty string means
// failure: zero size, a byte count that does not fit, no folder, or a failed save. create_tray
// then falls back to a stock icon.
std::string write_icon_png(const std::string& folder, std::string_view rgba, uint32_t size) {
  // Four bytes per pixel, so size 32 needs exactly 4096 bytes. The cast widens the product first:
  // in 32 bits, 65536 * 65536 would wrap to 0 and an empty buffer would pass.
  if (size == 0 || rgba.size() != static_cast<size_t>(size) * size * 4) return {};
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  // The pixbuf borrows the pixels without copying them, so rgba must stay valid until the unref
  // below. A row is size * 4 bytes, 128 for size 32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(size), static_cast<int>(size), static_cast<int>(size * 4), nullptr, nullptr);
  std::string path = folder + "/velka-tray.png";
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? path : std::string();
}

// What one tray entry needs when clicked. Each entry's signal handler owns its own copy; the App
// is only pointed to and must outlive the menu.
struct MenuItemData {
  App* app;
  std::string id;
};

class GtkDesktopServices final : public DesktopServices {
 public:
  explicit GtkDesktopServices(GtkBackend& backend) : backend_(backend) {}

  // Returns at once; done runs later from the response handler. It gets an array if multiple was
  // asked for, otherwise a single path, and a default json::Value when the user cancels.
  void open_dialog(App&, const std::string& window_label, const OpenDialogOptions& options,
                   std::function<void(json::Value)> done) override {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title.empty()
                            ? (options.directory ? "Ordner öffnen" : "Datei öffnen")
                            : options.title;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), backend_.gtk_window_of(window_label), action, "_Öffnen", "_Abbrechen");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, options.multiple);
    gtk_file_chooser_set_local_only(fc, TRUE);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      std::string name = f.name;
      for (const auto& ext : f.extensions) {
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
        } else {
          // GTK's patterns are case-sensitive; the extension matches in any case.
          std::string pattern = "*.";
          // Each letter becomes a two-letter set: "mp3" gives "*.[mM][pP]3".
          for (char c : ext) {
            if (g_ascii_isalpha(c)) {
              pattern += '[';
              pattern += g_ascii_tolower(c);
              pattern += g_ascii_toupper(c);
              pattern += ']';
            } else if (c == '[' || c == ']' || c == '*' || c == '?') {
              continue;
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
      }
      gtk_file_filter_set_name(filter, name.empty() ? nullptr : name.c_str());
      // The chooser takes over the filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(fc, filter);
    }
    // A folder is opened, an existing file is preselected, and a path that does not exist is
    // ignored.
    if (options.default_path) {
      const std::string& p = *options.default_path;
      if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
        gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    struct Pending {
      std::function<void(json::Value)> done;
      bool multiple;
    };
    // Lives on the heap because this method returns before the user answers; the response handler
    // deletes it.
    auto* pending = new Pending{std::move(done), options.multiple};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       json::Value chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         json::Array list;
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           list.emplace_back(static_cast<char*>(f->data));
                         }
                         g_slist_free_full(files, g_free);
                         // With multiple set, even one file arrives as an array, so the caller
                         // sees one shape.
                         if (p->multiple) {
                           chosen = json::Value(std::move(list));
                         } else if (!list.empty()) {
                           chosen = list.front();
                         }
                       }
                       // The callback is moved out first and called last, once the state and the
                       // dialog are released, so nothing here is touched after it runs.
                       auto finish = std::move(p->done);
                       delete p;
                       g_object_unref(dialog);
                       finish(std::move(chosen));
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void notify(const Notification& n) override {
    GDBusConnection* bus = backend_.session_bus();
    if (bus == nullptr) {
      DesktopServices::notify(n);
      return;
    }
    // Both builders are emptied into the message by g_variant_new below, so they need no clearing.
    // No actions are added, so that array is sent empty.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velka"));
    // Fire and forget, as the page expects: a desktop without a notification
    // service just shows nothing. Servers read the body as markup: escaped,
    // the text shows as sent and adds no link or image.
    std::string body = escape_markup_text(n.body);
    // The 0 replaces no earlier notification, -1 leaves the display time to the server, and 5000
    // is the call's own timeout in milliseconds. Without a callback the reply is ignored.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Velka", 0u, "", n.title.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

 private:
  GtkBackend& backend_;
};

}  // namespace

std::shared_ptr<DesktopServices> make_gtk_desktop_services(GtkBackend& backend) {
  return std::make_shared<GtkDesktopServices>(backend);
}

// May be called again to change the entries: the menu is built anew each time, while the indicator
// and its icon are made only on the first successful call.
Result<void> GtkBackend::create_tray(App& app, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The last callback frees the MenuItemData when the handler goes away, which happens when its
    // menu entry is destroyed.
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* d = static_cast<MenuItemData*>(data);
          d->app->dispatch_tray(d->id);
        }),
        new MenuItemData{&app, item.id},
        [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  if (indicator_ == nullptr) {
    const Context& ctx = app.context();
    std::string folder = runtime_folder() + "/tray";
    std::string icon = write_icon_png(folder, ctx.default_icon_rgba, ctx.default_icon_size);
    AppIndicator* indicator =
        app_indicator_new("velka-tray-1", icon.empty() ? "application-x-executable" : "velka-tray",
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
      // Nothing else holds the new menu yet, so it must be destroyed here.
      gtk_widget_destroy(menu);
      return fail("das Tray-Symbol konnte nicht angelegt werden");
    }
    if (!icon.empty()) {
      // The icon is looked up by name, the file name without ".png", so the indicator must know
      // the folder first.
      app_indicator_set_icon_theme_path(indicator, folder.c_str());
      app_indicator_set_icon_full(indicator, "velka-tray", "");
    }
    // A new indicator starts passive and would stay hidden.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
  }
  // The new menu is set before the old one is destroyed, so the indicator never holds a dead menu.
  // Destroying the old one also frees its entries' data.
  app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu));
  if (tray_menu_ != nullptr) gtk_widget_destroy(tray_menu_);
  tray_menu_ = menu;
  return {};
}

}  // namespace velka::shell::gtkb
