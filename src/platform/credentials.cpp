#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "platform/dynamic_library.hpp"

namespace velka::platform {

namespace {

// libsecret and its D-Bus stack (GIO, GLib) are opened at the first opening
// of the store; the GLib functions come from libsecret's own dependencies.
#define VELKA_SECRET_FUNCTIONS(X)        \
  X(g_bus_get_sync)                      \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_error_free)                        \
  X(g_hash_table_new)                    \
  X(g_hash_table_insert)                 \
  X(g_hash_table_unref)                  \
  X(g_str_hash)                          \
  X(g_str_equal)                         \
  X(g_object_unref)                      \
  X(secret_service_get_type)             \
  X(secret_service_open_sync)            \
  X(secret_service_lookup_sync)          \
  X(secret_service_store_sync)           \
  X(secret_service_clear_sync)           \
  X(secret_value_new)                    \
  X(secret_value_get)                    \
  X(secret_value_unref)
VELKA_SECRET_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_secret, "libsecret-1.so.0", VELKA_SECRET_FUNCTIONS)

// Loaded once; a missing library fails every opening of the store with the
// loader's reason.
Result<void> secret_ready() {
  static std::once_flag once;
  static Result<void> ready;
  std::call_once(once, [] {
    ready = bind_secret();
    if (!ready) {
      ready = fail("libsecret konnte nicht geladen werden: " + ready.error());
    }
  });
  return ready;
}

// Entries are matched by service and account alone, so that an entry stored
// under the same pair by another tool (secret-tool, the credential sync) is
// the same entry.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {"de.orx-systems.velka.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The text of a failure; the store always sets one, this is a safeguard.
std::string error_text(GError* raw) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (error && error->message) return error->message;
  return "unbekannter Fehler des Schlüsselspeichers";
}

// The attribute table of an entry; the strings are the caller's and outlive it.
std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service,
                                                  const std::string& account) {
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::unique_ptr<GDBusConnection, GObjectUnref> bus,
                     std::unique_ptr<SecretService, GObjectUnref> service)
      : bus_(std::move(bus)), service_(std::move(service)) {}

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_service_lookup_sync(
        service_.get(), entry_schema(), attributes(s, a).get(), nullptr, &error));
    if (error) return fail(error_text(error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    std::string s(service), a(account);
    std::string label = s + " " + a;
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    if (!secret_service_store_sync(service_.get(), entry_schema(), attributes(s, a).get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                   &error)) {
      return fail(error_text(error));
    }
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    bool removed = secret_service_clear_sync(service_.get(), entry_schema(), attributes(s, a).get(),
                                             nullptr, &error);
    if (error) return fail(error_text(error));
    return removed;
  }

 private:
  // Declared first, so that the service is released before the bus.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
  std::unique_ptr<SecretService, GObjectUnref> service_;
};

class SecretServiceBackend final : public CredentialBackend {
 public:
  Result<std::unique_ptr<CredentialStore>> open() override {
    VELKA_TRY(secret_ready());
    GError* error = nullptr;
    // The session bus is shared in the process only while someone holds it:
    // once the store is released, the next open connects anew to the bus the
    // environment names then. A bus that goes away must not end the program.
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return fail(error_text(error));
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Opening a session is the first call the service has to answer: a bus
    // without a Secret Service fails here. The instance is our own, not the
    // process-wide one libsecret would keep.
    std::unique_ptr<SecretService, GObjectUnref> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return fail(error_text(error));
    return std::unique_ptr<CredentialStore>(
        new SecretServiceStore(std::move(bus), std::move(service)));
  }
};

}  // namespace

CredentialBackend& secret_service_credentials() {
  static SecretServiceBackend backend;
  return backend;
}

}  // namespace velka::platform
