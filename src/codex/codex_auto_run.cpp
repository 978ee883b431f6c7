/*
 * Decides whether a project's Codex turns may run in auto-run, asking local state first and the
 * app server last. A project that cannot be resolved or a switch store that cannot be read ends
 * the command with an error, while a journal load error or a pending reset becomes a reply with
 * its reason. Only when these pass is a connection fetched and its requirements read and judged.
 */
#include "codex/codex_auto_run.hpp"

#include <algorithm>

#include "codex/app_server.hpp"
#include "codex/auto_run.hpp"
#include "codex/codex_service.hpp"
#include "common/blocking.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace {

// A member that limits a choice: absent places no limit; present, it must be
// an array holding the text.
bool list_allows(const json::Value& requirements, std::string_view key, std::string_view wanted) {
  const json::Value* list = requirements.find(key);
  if (list == nullptr) return true;
  // A key present with null is no array and forbids, unlike an absent key; an empty array forbids
  // too.
  if (!list->is_array()) return false;
  return std::any_of(list->as_array().begin(), list->as_array().end(), [&](const json::Value& v) {
    return v.is_string() && v.as_string() == wanted;
  });
}

json::Value availability(bool available, std::optional<std::string> reason) {
  return json::Value::object(
      {{"available", available}, {"reason", reason ? json::Value(*reason) : json::Value()}});
}

}  // namespace

Result<json::Value> read_config_requirements(CodexConnection& connection) {
  return blocking_value(
      [&] { return codex_request(connection, "configRequirements/read", json::Object{}); });
}

bool auto_run_allowed(const json::Value& result) {
  if (!result.is_object()) return false;
  const json::Value* requirements = result.find("requirements");
  if (requirements == nullptr) return false;
  // An explicit null allows, as does {"requirements":{}}, which names neither list; a result
  // without the member was refused above.
  if (requirements->is_null()) return true;
  if (!requirements->is_object()) return false;
  return list_allows(*requirements, "allowedApprovalPolicies", "never") &&
         list_allows(*requirements, "allowedSandboxModes", "danger-full-access");
}

Result<json::Value> codex_auto_run_availability(shell::App& app, AutoRunStore& store,
                                                workspace::Workspace& workspace,
                                                ResetJournal& journal, CodexService& service,
                                                std::string_view cwd) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  // The flags are not used; the call is there so that a store's load error ends the command.
  VELKA_TRY(auto_run_get(store, workspace, cwd));
  // Tested first because the journal's operations fail while this is set, which would make it an
  // error instead of a reply.
  if (journal.load_error) return availability(false, *journal.load_error);
  if (VELKA_TRY(reset_pending_for_project(journal, project))) {
    return availability(false, std::string(kResetPendingText));
  }
  auto connection = VELKA_TRY(codex_connection(service, app));
  json::Value result = VELKA_TRY(read_config_requirements(*connection));
  if (auto_run_allowed(result)) return availability(true, std::nullopt);
  return availability(false, std::string(kRequirementsForbidText));
}

}  // namespace velka::codex
