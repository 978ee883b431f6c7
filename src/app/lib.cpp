#include "app/lib.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"

namespace velka::app {

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  platform::init_process_globals();
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    std::fprintf(stderr,
                 "Velka: Keine grafische Anzeige gefunden: weder DISPLAY noch WAYLAND_DISPLAY ist "
                 "gesetzt.\n");
    return 1;
  }
  std::fprintf(stderr, "Velka: Die Fensteroberfläche ist in dieser Version noch nicht enthalten.\n");
  return 1;
}

}  // namespace velka::app
