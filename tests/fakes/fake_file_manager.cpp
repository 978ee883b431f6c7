// Stands in for the desktop's file manager on a private session bus: owns
// org.freedesktop.FileManager1, appends one line per ShowItems call (its URIs,
// separated by spaces) to the log file named by its argument, and prints the
// bus address once the name is its own.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

std::string log_path;
GDBusNodeInfo* node = nullptr;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::string line = method;
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(parameters, "(ass)", &uris, &startup);
  const char* uri = nullptr;
  while (g_variant_iter_loop(uris, "s", &uri)) line += std::string(" ") + uri;
  g_variant_iter_free(uris);
  std::ofstream(log_path, std::ios::app) << line << "\n";
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* bus, const char*, gpointer) {
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("%s\n", g_getenv("DBUS_SESSION_BUS_ADDRESS"));
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char*, gpointer) {
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_path = argv[1];
  node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
