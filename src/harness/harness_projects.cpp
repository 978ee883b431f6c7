#include "harness/harness_projects.hpp"

#include <cstdlib>

#include "common/diag.hpp"
#include "common/ids.hpp"
#include "harness/harness_service.hpp"
#include "harness/harness_sync_store.hpp"

namespace velka::harness {

Result<std::string> ensure_project_id(platform::SqliteConnection& db, std::string_view folder) {
  auto existing = VELKA_TRY(
      db.query_optional("SELECT project_id FROM harness_projects WHERE cwd=?1", {folder},
                        [](const platform::SqliteStatement& row) { return row.column_text(0); }));
  if (existing) return std::move(*existing);
  std::string id = uuid_v4();
  VELKA_TRY(db.execute("INSERT INTO harness_projects(project_id,cwd,display_name) VALUES(?1,?2,?3)",
                       {id, folder, project_display_name(folder)}));
  return id;
}

Result<std::string> harness_project_id(shell::App& app, std::string_view folder) {
  auto service = app.state<HarnessService>();
  if (!service || !service->db) {
    // Registered at start before any caller runs; a missing one is a bug.
    write_stderr_line("Velka: state HarnessService is not managed");
    std::abort();
  }
  auto db = VELKA_TRY(service->db->lock());
  return ensure_project_id(*db, folder);
}

}  // namespace velka::harness
