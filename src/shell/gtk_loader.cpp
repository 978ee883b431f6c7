// Loads the desktop backend from its module beside the executable, so that
// only the desktop shell pays for loading GTK and WebKitGTK.

#include <dlfcn.h>

#include "platform/paths.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace velka::shell {

Result<std::unique_ptr<Backend>> make_gtk_backend() {
  std::string path = (platform::executable_dir() / "libvelka-gtk.so").string();
  // Kept loaded for the life of the process: GTK cannot be unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    const char* why = dlerror();
    return fail("die Desktop-Oberfläche konnte nicht geladen werden: " +
                std::string(why ? why : path));
  }
  using Entry = Backend* (*)(std::string*);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "velka_shell_gtk_backend"));
  if (entry == nullptr) return fail("die Desktop-Oberfläche ist unvollständig: " + path);
  std::string error;
  Backend* backend = entry(&error);
  if (backend == nullptr) return fail(error);
  return std::unique_ptr<Backend>(backend);
}

}  // namespace velka::shell
