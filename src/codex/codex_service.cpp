#include "codex/codex_service.hpp"

namespace velka::codex {

Result<std::shared_ptr<AppServerConnection>> codex_connection(CodexService& service,
                                                              shell::App&) {
  auto slot = VELKA_TRY(service.connection.lock());
  if (*slot) return *slot;
  return fail("Codex ist in dieser Version noch nicht verfügbar.");
}

void shutdown_codex_service(CodexService& service) {
  std::shared_ptr<AppServerConnection> connection;
  {
    auto slot = service.connection.lock();
    if (!slot) return;
    connection = std::move(**slot);
    **slot = nullptr;
  }
  if (connection) connection->stop();
}

}  // namespace velka::codex
