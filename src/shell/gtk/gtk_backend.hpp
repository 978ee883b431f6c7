#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK web views. Pages come from
// the embedded UI through the app scheme (velka://localhost/…); web views
// whose labels may call commands carry the shell script and a script-message
// handler, and the caller's label is that of the web view the message came
// from. GTK and WebKit stay inside src/shell/gtk, which is built as the module
// libvelka-gtk.so beside the executable and loaded only for this backend.

#include <memory>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::shell {

// Loads the module and opens the display; fails with the reason when either
// cannot be done.
Result<std::unique_ptr<Backend>> make_gtk_backend();

}  // namespace velka::shell
