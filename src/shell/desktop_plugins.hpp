#pragma once
// The dialog, notification and opener plugins of the shell, shared by every
// backend. What needs a desktop (a file chooser, the notification service, the
// file manager) goes through DesktopServices; the base class is what a shell
// without a desktop does: no dialog (the call answers null), a notification
// becomes one "Velka: …" line, and a file is shown selected by the file
// manager's D-Bus service where the session offers one, else its folder is
// opened by xdg-open.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace velka::shell {

class App;

// The session bus when the session has one, else null; looked up once.
GDBusConnection* existing_session_bus();

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

struct Notification {
  std::string title;
  std::string body;
};

// The notification plugin's permission ("granted", "denied" or "prompt"; a
// desktop grants it) and, while test hooks are on, what the plugin sent and
// which attention requests the windows without a toolkit got. Test entries
// set the permission and make sends fail. Any thread.
class NotificationState {
 public:
  explicit NotificationState(bool recording) : recording_(recording) {}
  std::string permission() const;
  void set_permission(std::string state);
  // A request while the state is "prompt" grants; the state is the answer.
  std::string request_permission();
  bool sends_fail() const;
  void set_sends_fail(bool fail);
  void record_send(const Notification& notification);
  void record_attention(const std::string& window, bool critical);
  // {"sends":[{"title","body"}],"attention":[{"window","kind"}]} since the
  // last read.
  json::Value take_record();

 private:
  mutable std::mutex mutex_;
  bool recording_;
  std::string permission_ = "granted";
  bool sends_fail_ = false;
  json::Array sends_;
  json::Array attention_;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Calls `done` once with the chosen path, the list of paths (`multiple`),
  // or null when the user cancelled. Event-loop thread.
  virtual void open_dialog(App& app, const std::string& window_label,
                           const OpenDialogOptions& options, std::function<void(json::Value)> done);
  virtual void notify(const Notification& notification);
  // Shows the files selected in their folder.
  virtual Result<void> reveal(const std::vector<std::string>& paths);
  // Opens an address or a folder with the desktop's default program.
  virtual Result<void> open_with_default(const std::string& target);
};

// Registers plugin:dialog|open, the notification commands and the opener's
// open_url and reveal_item_in_dir on the app, the services and a
// NotificationState as its managed state, and the test entries
// `notification_permission`, `notify_fail` and `notifications`.
void register_desktop_plugins(App& app, std::shared_ptr<DesktopServices> services);

// The opener accepts only web addresses: http or https, no control characters
// or white space. The access table narrows it further by the caller's scope.
bool opener_url_allowed(std::string_view url);

// Options of plugin:dialog|open from its `options` argument.
OpenDialogOptions open_dialog_options(const json::Value* options);

// A notification as one line of text (control characters made spaces).
std::string notification_line(const Notification& notification);

}  // namespace velka::shell
