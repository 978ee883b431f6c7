#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK web views. Pages come from
// the embedded UI through the app scheme (velka://localhost/…); web views
// whose labels may call commands carry the shell script and a script-message
// handler, and the caller's label is that of the web view the message came
// from. GTK and WebKit stay inside src/shell/gtk.

#include <memory>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace velka::shell {

// Opens the display; fails with the reason when it cannot.
Result<std::unique_ptr<Backend>> make_gtk_backend();

}  // namespace velka::shell
