#include "shell/desktop_plugins.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "common/ascii.hpp"
#include "common/diag.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"
#include "shell/test_hooks.hpp"

namespace velka::shell {

namespace {

// GIO is opened when the session bus is first looked for: the web and
// headless shells do not map the D-Bus stack at their start.
#define VELKA_GIO_FUNCTIONS(X)   \
  X(g_getenv)                    \
  X(g_file_test)                 \
  X(g_bus_get_sync)              \
  X(g_dbus_connection_call_sync) \
  X(g_filename_to_uri)           \
  X(g_free)                      \
  X(g_variant_type_checked_)     \
  X(g_variant_builder_init)      \
  X(g_variant_builder_add)       \
  X(g_variant_builder_clear)     \
  X(g_variant_new)               \
  X(g_variant_unref)
VELKA_GIO_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_gio, "libgio-2.0.so.0", VELKA_GIO_FUNCTIONS)

std::string clean_line(std::string_view text, size_t cap) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    if (out.size() >= cap) break;
  }
  return out;
}

std::string text_of(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return {};
  const json::Value* v = object->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool flag_of(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return false;
  const json::Value* v = object->find(key);
  return v && v->is_bool() && v->as_bool();
}

const json::Value* arg(const Invoke& call, std::string_view key) {
  const json::Value* args = call.args();
  return args == nullptr ? nullptr : args->find(key);
}

// Starts a desktop helper and reaps it on a thread of its own: xdg-open may
// wait for the program it starts.
Result<void> launch(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail(child.error());
  try {
    std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

// Asks the desktop's file manager to show the files selected; false when
// there is no session bus or no file manager answers.
bool show_items_in_file_manager(const std::vector<std::string>& paths) {
  GDBusConnection* bus = existing_session_bus();
  if (bus == nullptr) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      g_variant_builder_clear(&uris);
      return false;
    }
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

json::Value options_value(const OpenDialogOptions& o) {
  json::Array filters;
  for (const auto& f : o.filters) {
    json::Array extensions;
    for (const auto& e : f.extensions) extensions.emplace_back(e);
    filters.push_back(json::Value::object(
        {{"name", f.name}, {"extensions", json::Value(std::move(extensions))}}));
  }
  return json::Value::object(
      {{"title", o.title},
       {"multiple", o.multiple},
       {"directory", o.directory},
       {"defaultPath", o.default_path ? json::Value(*o.default_path) : json::Value()},
       {"filters", json::Value(std::move(filters))}});
}

// The user at a file dialog, for tests: the "file_dialog" entry gives the
// answer to a window's next dialog and reads the options of the dialogs that
// window opened since the last entry.
struct DialogStandIn {
  std::mutex mutex;
  std::map<std::string, json::Value, std::less<>> answers;
  std::map<std::string, json::Array, std::less<>> opened;
};

}  // namespace

GDBusConnection* existing_session_bus() {
  static GDBusConnection* bus = nullptr;
  static std::once_flag checked;
  std::call_once(checked, [] {
    // Without GIO there is no bus to use; the callers fall back as they do
    // without a session bus.
    if (!bind_gio()) return;
    // Only an existing session bus is used: GIO would otherwise start one of
    // its own, which would outlive the program.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string socket = runtime ? std::string(runtime) + "/bus" : std::string();
    if ((address != nullptr && *address != '\0') ||
        (!socket.empty() && g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))) {
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
  });
  return bus;
}

std::string NotificationState::permission() const {
  std::lock_guard lock(mutex_);
  return permission_;
}

void NotificationState::set_permission(std::string state) {
  std::lock_guard lock(mutex_);
  permission_ = std::move(state);
}

std::string NotificationState::request_permission() {
  std::lock_guard lock(mutex_);
  if (permission_ == "prompt") permission_ = "granted";
  return permission_;
}

bool NotificationState::sends_fail() const {
  std::lock_guard lock(mutex_);
  return sends_fail_;
}

void NotificationState::set_sends_fail(bool fail) {
  std::lock_guard lock(mutex_);
  sends_fail_ = fail;
}

void NotificationState::record_send(const Notification& n) {
  std::lock_guard lock(mutex_);
  if (recording_) sends_.push_back(json::Value::object({{"title", n.title}, {"body", n.body}}));
}

void NotificationState::record_attention(const std::string& window, bool critical) {
  std::lock_guard lock(mutex_);
  if (!recording_) return;
  attention_.push_back(
      json::Value::object({{"window", window}, {"kind", critical ? "critical" : "informational"}}));
}

json::Value NotificationState::take_record() {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::object({{"sends", json::Value(std::move(sends_))},
                                         {"attention", json::Value(std::move(attention_))}});
  sends_.clear();
  attention_.clear();
  return out;
}

void DesktopServices::open_dialog(App&, const std::string&, const OpenDialogOptions&,
                                  std::function<void(json::Value)> done) {
  done(json::Value());
}

void DesktopServices::notify(const Notification& notification) {
  write_stderr_line(notification_line(notification));
}

Result<void> DesktopServices::reveal(const std::vector<std::string>& paths) {
  if (show_items_in_file_manager(paths)) return {};
  // Without a file manager service each file's folder is opened once.
  std::vector<std::string> folders;
  for (const auto& p : paths) {
    size_t slash = p.rfind('/');
    std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  for (const auto& f : folders) VELKA_TRY(open_with_default(f));
  return {};
}

Result<void> DesktopServices::open_with_default(const std::string& target) {
  return launch({"xdg-open", target});
}

std::string notification_line(const Notification& n) {
  std::string line = "Velka: Benachrichtigung: " + clean_line(n.title, 200);
  if (!n.body.empty()) line += " – " + clean_line(n.body, 500);
  return line;
}

bool opener_url_allowed(std::string_view url) {
  // Something must follow the scheme.
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() && ascii_istarts_with(url, prefix);
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

OpenDialogOptions open_dialog_options(const json::Value* options) {
  OpenDialogOptions o;
  o.title = text_of(options, "title");
  o.multiple = flag_of(options, "multiple");
  o.directory = flag_of(options, "directory");
  if (std::string p = text_of(options, "defaultPath"); !p.empty()) o.default_path = p;
  if (options != nullptr && options->is_object()) {
    if (const json::Value* filters = options->find("filters"); filters && filters->is_array()) {
      for (const auto& f : filters->as_array()) {
        FileFilter filter;
        filter.name = text_of(&f, "name");
        if (const json::Value* ext = f.is_object() ? f.find("extensions") : nullptr;
            ext && ext->is_array()) {
          for (const auto& e : ext->as_array()) {
            if (e.is_string() && !e.as_string().empty()) filter.extensions.push_back(e.as_string());
          }
        }
        if (!filter.extensions.empty()) o.filters.push_back(std::move(filter));
      }
    }
  }
  return o;
}

void register_desktop_plugins(App& app, std::shared_ptr<DesktopServices> services) {
  // Commands of the core reach the opener as managed state.
  app.manage(services);
  auto stand_in = std::make_shared<DialogStandIn>();
  app.register_plugin_task("plugin:dialog|open", [services, stand_in](App& a, const Invoke& call) {
    OpenDialogOptions options = open_dialog_options(arg(call, "options"));
    std::optional<json::Value> answer;
    {
      std::lock_guard lock(stand_in->mutex);
      stand_in->opened[call.window_label()].push_back(options_value(options));
      if (auto it = stand_in->answers.find(call.window_label()); it != stand_in->answers.end()) {
        answer = std::move(it->second);
        stand_in->answers.erase(it);
      }
    }
    if (answer) {
      call.resolve(*answer);
      return;
    }
    services->open_dialog(a, call.window_label(), options,
                          [call](json::Value chosen) { call.resolve(chosen); });
  });
  app.set_test_entry("file_dialog", [stand_in](App&, const json::Value& entry) {
    std::string window = text_of(&entry, "window");
    if (window.empty()) window = "main";
    std::lock_guard lock(stand_in->mutex);
    if (const json::Value* answer = entry.find("answer")) stand_in->answers[window] = *answer;
    json::Array opened = std::move(stand_in->opened[window]);
    stand_in->opened.erase(window);
    return json::Value::object({{"opened", json::Value(std::move(opened))}});
  });

  // A desktop grants notifications; the test entries below can deny them,
  // leave them to be asked for, or make sends fail.
  auto notifications = std::make_shared<NotificationState>(test_hooks_enabled());
  app.manage(notifications);
  app.register_plugin_command("plugin:notification|is_permission_granted",
                              [notifications](App&, const Invoke&) -> Result<json::Value> {
                                std::string state = notifications->permission();
                                if (state == "prompt") return json::Value();
                                return json::Value(state == "granted");
                              });
  app.register_plugin_command("plugin:notification|permission_state",
                              [notifications](App&, const Invoke&) -> Result<json::Value> {
                                return json::Value(notifications->permission());
                              });
  app.register_plugin_command("plugin:notification|request_permission",
                              [notifications](App&, const Invoke&) -> Result<json::Value> {
                                return json::Value(notifications->request_permission());
                              });
  app.register_plugin_command(
      "plugin:notification|notify",
      [services, notifications](App&, const Invoke& call) -> Result<json::Value> {
        if (notifications->sends_fail())
          return fail("Benachrichtigung nicht gesendet (Testeintrag).");
        const json::Value* options = arg(call, "options");
        Notification n{text_of(options, "title"), text_of(options, "body")};
        services->notify(n);
        notifications->record_send(n);
        return json::Value();
      });
  app.set_test_entry("notification_permission", [notifications](App&, const json::Value& entry) {
    const json::Value* state = entry.find("state");
    std::string text = state && state->is_string() ? state->as_string() : "";
    if (text != "granted" && text != "denied" && text != "prompt") {
      return json::Value::object({{"error", "state: granted, denied oder prompt"}});
    }
    notifications->set_permission(text);
    return json::Value::object({{"ok", true}});
  });
  app.set_test_entry("notify_fail", [notifications](App&, const json::Value& entry) {
    const json::Value* clear = entry.find("clear");
    notifications->set_sends_fail(!(clear && clear->is_bool() && clear->as_bool()));
    return json::Value::object({{"ok", true}});
  });
  app.set_test_entry("notifications", [notifications](App&, const json::Value&) {
    return notifications->take_record();
  });

  app.register_plugin_command("plugin:opener|open_url",
                              [services](App&, const Invoke& call) -> Result<json::Value> {
                                const json::Value* url = arg(call, "url");
                                std::string text = url && url->is_string() ? url->as_string() : "";
                                if (!opener_url_allowed(text))
                                  return fail("Not allowed to open url " + text);
                                const json::Value* with = arg(call, "with");
                                if (with != nullptr && !with->is_null()) {
                                  return fail("Not allowed to open with a chosen program");
                                }
                                VELKA_TRY(services->open_with_default(text));
                                return json::Value();
                              });
  app.register_plugin_command(
      "plugin:opener|reveal_item_in_dir",
      [services](App&, const Invoke& call) -> Result<json::Value> {
        std::vector<std::string> paths;
        const json::Value* list = arg(call, "paths");
        if (list == nullptr) list = arg(call, "path");
        if (list && list->is_string()) paths.push_back(list->as_string());
        if (list && list->is_array()) {
          for (const auto& p : list->as_array()) {
            if (p.is_string()) paths.push_back(p.as_string());
          }
        }
        if (paths.empty()) return fail("invalid args `paths` for command `reveal_item_in_dir`");
        for (const auto& p : paths) {
          struct stat st {};
          if (p.empty() || p.front() != '/' || p.starts_with("//") ||
              p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
            return fail("Pfad nicht gefunden: " + p);
          }
        }
        VELKA_TRY(services->reveal(paths));
        return json::Value();
      });
}

}  // namespace velka::shell
