/*
 * Starts, steers and interrupts the turns of a chat. A start passes its checks, builds the input,
 * enters the chat in the shared running map without a turn id and then lets start_codex_turn talk
 * to the app server, which fills in the id. Steering and interrupting read that id and send it
 * along, so they work only between the turn/start reply and the removal of the entry. Auto-run
 * adds a second piece of state: the thread is journaled before its turn is requested, and a
 * journaled thread accepts no new turn.
 */
#include "codex/codex_turns.hpp"

#include "codex/auto_run.hpp"
#include "codex/codex_auto_run.hpp"
#include "codex/codex_messages.hpp"
#include "codex/codex_service.hpp"
#include "codex/codex_threads.hpp"
#include "codex/codex_turn_prep.hpp"
#include "codex/permission_reset.hpp"
#include "common/blocking.hpp"
#include "platform/unicode.hpp"
#include "records/agent_status.hpp"
#include "workspace/attachments.hpp"
#include "workspace/workspace.hpp"

namespace velka::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusyText = "In diesem Chat läuft bereits ein Auftrag.";

json::Value text_item(std::string_view text) {
  return json::Value::object({{"text", std::string(text)}, {"type", "text"}});
}

// Images are sent as local paths, not as contents, so the files must still be there when Codex
// opens them.
void add_image_items(json::Array& input, const std::vector<fs::path>& images) {
  for (const fs::path& image : images) {
    input.push_back(json::Value::object(
        {{"path", platform::utf8_lossy(image.native())}, {"type", "localImage"}}));
  }
}

// The turn id of a chat that has one; none for a chat without an entry or
// whose turn is not named yet.
Result<std::optional<std::string>> running_turn_id(const SharedRunning& running,
                                                   std::string_view thread_id) {
  // Returns a copy of the id, so the lock is released before the caller sends its request. A
  // poisoned lock is an error here, not a missing turn.
  auto map = VELKA_TRY(running->lock());
  auto it = map->find(thread_id);
  if (it == map->end()) return std::optional<std::string>();
  return it->second;
}

void forget_running(const SharedRunning& running, std::string_view thread_id) {
  // Best effort: with a poisoned lock the entry stays, and the original failure is still what the
  // caller gets to see.
  if (auto map = running->lock()) {
    if (auto it = (*map)->find(thread_id); it != (*map)->end()) (*map)->erase(it);
  }
}

std::vector<std::string> image_list(const std::optional<std::vector<std::string>>& images) {
  return images ? *images : std::vector<std::string>{};
}

}  // namespace

Result<json::Value> start_codex_turn(const std::shared_ptr<CodexConnection>& connection,
                                     const SharedRunning& running, ResetJournal& journal,
                                     const std::string& thread_id, const std::string& project,
                                     const json::Value& config, json::Array input, bool auto_run) {
  // Set when turn/start itself was refused, as opposed to an earlier step or
  // a reply that names no turn.
  bool start_refused = false;
  // The steps run in a lambda so that every early return by VELKA_TRY lands in `outcome`.
  // Returning directly from the function would skip the cleanup and leave the chat busy.
  auto body = [&]() -> Result<json::Value> {
    auto cached = VELKA_TRY(cached_thread(*connection, thread_id));
    const bool fresh = cached && cached->fresh;
    std::optional<json::Value> fresh_thread;
    // Only a fresh thread is handed on, because ensure_codex_thread uses a given thread without
    // any request. A cached thread that has had turns is read and resumed again with the current
    // configuration.
    if (fresh) fresh_thread = cached->thread;
    json::Value thread =
        VELKA_TRY(ensure_codex_thread(*connection, fresh_thread, thread_id, project, config));
    // The thread is stored with its old mark, and the mark is cleared only after that succeeded.
    // Clearing comes before turn/start, so from then on the thread is read from the app server and
    // no longer shown as empty.
    VELKA_TRY(cache_thread(*connection, thread, fresh));
    clear_thread_fresh(*connection, thread_id);
    // Journaled before the request: if the program ends right after sending, the entry remains and
    // the next app-server start replays the reset. If the entry cannot be written, the auto-run
    // turn is not started.
    if (auto_run) VELKA_TRY(reset_journal_add(journal, thread_id, project));
    auto started = codex_request(*connection, "turn/start",
                                 turn_start_params(thread_id, std::move(input), auto_run));
    if (!started) {
      start_refused = true;
      return fail(started.error());
    }
    const json::Value* turn_id = value_at(*started, "/turn/id");
    if (turn_id == nullptr || !turn_id->is_string()) {
      return fail("Codex hat keine Turn-ID zurückgegeben.");
    }
    if (auto map = running->lock()) {
      // Updates an existing entry only. If the entry has been removed in the meantime, inserting
      // one here would mark the chat as busy again.
      if (auto it = (*map)->find(thread_id); it != (*map)->end()) it->second = turn_id->as_string();
    }
    json::Value reply = std::move(*started);
    // Tells the caller which permissions mode the turn was started with; a reply that is no object
    // would have no place for it.
    if (reply.is_object()) reply.as_object()["autoRun"] = auto_run;
    return reply;
  };
  auto outcome = body();
  // With an unclear send state the turn may be running, so the entry stays and blocks a second
  // start. Every other failure frees the chat.
  if (!outcome && !records::mentions_unclear_send_state(outcome.error())) {
    forget_running(running, thread_id);
    // The app server refused the turn: no turn/completed will come to start
    // the reset of the journaled thread, so it starts now instead of at the
    // next start of the app server.
    if (auto_run && start_refused && connection->alive.load()) {
      start_codex_reset_thread(connection, thread_id, project);
    }
  }
  return outcome;
}

Result<json::Value> codex_turn_start(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, AutoRunStore& auto_run_store,
                                     ResetJournal& journal, memory::MemoryStore& memory,
                                     std::string_view cwd, std::string_view thread_id,
                                     std::string_view text,
                                     const std::optional<std::vector<std::string>>& images) {
  VELKA_TRY(require_registered_project(workspace, cwd));
  std::vector<std::string> image_paths = image_list(images);
  std::string_view trimmed = platform::trim_white_space(text);
  if (trimmed.empty() && image_paths.empty()) return fail("Bitte zuerst einen Auftrag eingeben.");
  // The limit counts bytes, not characters: 60,000 times "ä" is 120,000 bytes in UTF-8 and is
  // refused, while 60,000 times "a" passes. Surrounding white space is already removed, and the
  // memory and knowledge added later do not count.
  if (trimmed.size() > kTurnTextMaxBytes) return fail("Der Auftrag ist zu lang.");
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  // The switch is read once, and this value decides the requirements check, the journal entry and
  // the turn's parameters alike, so a change during the start cannot mix the two modes.
  const bool auto_run = VELKA_TRY(auto_run_get(auto_run_store, workspace, project)).codex;
  std::vector<fs::path> canonical_images =
      VELKA_TRY(workspace::check_image_count(project, image_paths));

  json::Array input;
  // A turn with images only gets no text item, and so no memory or knowledge either.
  if (!trimmed.empty()) {
    input.push_back(text_item(VELKA_TRY(codex_turn_text(app, memory, project, trimmed))));
  }
  add_image_items(input, canonical_images);

  json::Value config = VELKA_TRY(codex_bridge_config(app, project, thread_id));
  auto connection = VELKA_TRY(codex_connection(service, app));
  // Asked after the connection is fetched, because fetching may start the app server and replay
  // the journal first. A thread still listed afterwards has a reset outstanding, and a new turn
  // could run with the old permissions.
  if (VELKA_TRY(reset_journal_contains(journal, thread_id))) {
    return fail("Codex-Rechte müssen vor dem nächsten Auftrag zurückgesetzt werden.");
  }
  if (auto_run) {
    // The requirements are asked for at each auto-run start and before the chat is entered as
    // running, so a refusal leaves nothing to undo.
    json::Value requirements = VELKA_TRY(
        codex_request(*connection, "configRequirements/read", json::Value(json::Object{})));
    if (!auto_run_allowed(requirements)) return fail(std::string(kRequirementsForbidText));
  }
  {
    // The last check before the work: finding the chat free and entering it share one lock, so of
    // two simultaneous starts only one gets through. Failures after this point are cleaned up by
    // start_codex_turn.
    auto running = VELKA_TRY(service.running->lock());
    if (running->contains(thread_id)) return fail(kBusyText);
    running->emplace(std::string(thread_id), std::nullopt);
  }
  return blocking_value([&] {
    return start_codex_turn(connection, service.running, journal, std::string(thread_id), project,
                            config, std::move(input), auto_run);
  });
}

Result<json::Value> codex_turn_steer(shell::App& app, CodexService& service,
                                     workspace::Workspace& workspace, std::string_view cwd,
                                     std::string_view thread_id, std::string_view text,
                                     const std::optional<std::vector<std::string>>& images) {
  std::string project = VELKA_TRY(workspace::resolve_project(workspace, cwd));
  std::vector<fs::path> canonical_images =
      VELKA_TRY(workspace::check_image_count(project, image_list(images)));
  const bool has_text = !platform::trim_white_space(text).empty();
  // Unlike a start, the limit applies to the untrimmed text, because that is what gets sent. White
  // space alone is accepted beside an image, but then no text item is added.
  if (text.size() > kTurnTextMaxBytes || (!has_text && canonical_images.empty())) {
    return fail("Bitte einen gültigen Hinweis eingeben.");
  }
  auto turn_id = VELKA_TRY(running_turn_id(service.running, thread_id));
  // Also reached when the chat has an entry whose turn is not named yet, for instance while
  // turn/start is still waiting for its reply.
  if (!turn_id) return fail("Der Auftrag läuft nicht mehr. Bitte den Hinweis erneut senden.");
  json::Array input;
  // A hint goes to Codex as the user wrote it, without memory or knowledge.
  if (has_text) input.push_back(text_item(text));
  add_image_items(input, canonical_images);
  auto connection = VELKA_TRY(codex_connection(service, app));
  return blocking_value([&] {
    // The expected id binds the hint to the turn that was read from the map, in case that turn has
    // ended and another has begun since.
    return codex_request(*connection, "turn/steer",
                         json::Value::object({{"expectedTurnId", *turn_id},
                                              {"input", std::move(input)},
                                              {"threadId", std::string(thread_id)}}));
  });
}

Result<json::Value> codex_turn_interrupt(shell::App& app, CodexService& service,
                                         std::string_view thread_id) {
  auto turn_id = VELKA_TRY(running_turn_id(service.running, thread_id));
  // An entry without an id is not enough, since the request has to name the turn it stops.
  if (!turn_id) return fail("Kein laufender Codex-Auftrag mit bekannter ID.");
  auto connection = VELKA_TRY(codex_connection(service, app));
  // The running entry is left alone here: a successful reply does not free the chat, so a new turn
  // is still refused until the entry is removed.
  return blocking_value([&] {
    return codex_request(
        *connection, "turn/interrupt",
        json::Value::object({{"threadId", std::string(thread_id)}, {"turnId", *turn_id}}));
  });
}

}  // namespace velka::codex
