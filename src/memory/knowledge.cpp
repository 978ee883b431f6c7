/*
 * Starts the script `learning-cli.mjs` as a child process, hands it one JSON request and unwraps
 * the JSON reply. Both public requests find the script beside the Claude bridge, build an object
 * with an `op` and pass it to run_learning_cli, which turns process trouble, bad JSON and a
 * reported `error` into a failed Result. learning_context swallows such a failure after emitting
 * it as an event, while learning_rematerialize hands it to its caller. No state is kept between
 * calls; each request starts its own process.
 */
#include "memory/knowledge.hpp"

#include <csignal>
#include <cstdlib>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "records/text_helpers.hpp"
#include "shell/test_hooks.hpp"
#include "workspace/profile_data.hpp"

namespace velka::memory {

namespace fs = std::filesystem;

namespace {

// In bytes. A longer reply is refused before it is parsed.
constexpr std::size_t kReplyCap = 2000000;
// Cut with take_chars before sending, so a long prompt shortens the query instead of failing the
// lookup.
constexpr std::size_t kQueryChars = 2000;

}  // namespace

// The environment is read at each call. Without the test hooks the variable has no effect, even
// when it is set.
std::chrono::milliseconds learning_limit() {
  const char* limit = std::getenv("VELKA_TEST_LEARNING_LIMIT_MS");
  if (limit == nullptr || !shell::test_hooks_enabled()) return kLearningLimit;
  return std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
}

Result<json::Value> run_learning_cli(const fs::path& node, const fs::path& script,
                                     const json::Value& request, std::chrono::milliseconds limit) {
  // The error_code overload reports a path that can't be examined as "not a regular file" instead
  // of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return fail("Velka-Wissensbrücke fehlt.");
  platform::SpawnOptions options;
  options.argv = {node.string(), script.string()};
  options.stderr_mode = platform::Stdio::kNull;
  options.parent_death_signal = SIGTERM;  // nobody waits for its answer any more
  auto run = platform::run_child(options, json::to_text(request), limit, kReplyCap);
  if (!run) return fail("Wissensbrücke konnte nicht starten: " + run.error());
  if (run->status.timed_out) return fail("Velka-Wissensbrücke hat das Zeitlimit überschritten.");
  if (!run->status.success() || run->out.size() > kReplyCap) {
    return fail("Velka-Wissensbrücke lieferte keine gültige Antwort.");
  }
  auto reply = json::parse(run->out);
  if (!reply) return fail("Velka-Wissensbrücke lieferte ungültiges JSON.");
  // Only a boolean true counts as success. With "ok": 1, or with no `ok`, the code goes on to
  // `error`, and to the general message when that is not a string.
  const json::Value* ok = reply->find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* value = reply->find("value");
    if (value == nullptr) return fail("Wissensantwort fehlt.");
    return *value;
  }
  const json::Value* error = reply->find("error");
  if (error != nullptr && error->is_string()) return fail(error->as_string());
  return fail("Wissensabfrage fehlgeschlagen.");
}

namespace {

// The knowledge bridge lies beside the Claude bridge.
Result<fs::path> learning_script(const platform::BridgeFolders& folders) {
  fs::path claude = VELKA_TRY(platform::claude_bridge_script(folders));
  return claude.parent_path() / "learning-cli.mjs";
}

Result<std::string> context_text(const fs::path& harness_db, std::string_view project_id,
                                 std::string_view query, const platform::BridgeFolders& folders,
                                 std::chrono::milliseconds limit) {
  fs::path script = VELKA_TRY(learning_script(folders));
  json::Value request = json::Value::object(
      {{"dbPath", harness_db.string()},
       {"input", json::Value::object(
                     {{"maxChars", 3000}, {"query", records::take_chars(query, kQueryChars)}})},
       {"op", "context"},
       {"projectId", std::string(project_id)}});
  json::Value value =
      VELKA_TRY(run_learning_cli(platform::node_runtime_path(folders), script, request, limit));
  if (!value.is_string()) return fail("Wissensantwort fehlt.");
  // A text over the limit is refused whole, not cut. An empty one passes.
  if (value.as_string().size() > kKnowledgeMaxBytes) return fail("Wissensantwort ist zu lang.");
  return std::move(value.as_string());
}

}  // namespace

std::optional<std::string> learning_context(shell::App& app, const fs::path& harness_db,
                                            std::string_view project_id, std::string_view query,
                                            const platform::BridgeFolders& folders,
                                            std::chrono::milliseconds limit) {
  // An empty text is a success and comes back as an empty string; nullopt stands for a failure,
  // which has been emitted by then.
  auto text = context_text(harness_db, project_id, query, folders, limit);
  if (text) return std::move(*text);
  (void)app.emit("velka://learning", json::Value(text.error()));
  return std::nullopt;
}

Result<void> learning_rematerialize(shell::App& app, const platform::BridgeFolders& folders,
                                    std::chrono::milliseconds limit) {
  // The skills folder and the database path both come from this one lookup, so they belong to the
  // same data folder.
  fs::path data = VELKA_TRY(workspace::active_data_dir(app));
  fs::path script = VELKA_TRY(learning_script(folders));
  json::Value request = json::Value::object(
      {{"context", json::Value::object({{"skillsDir", (data / "skills").string()}})},
       {"dbPath", (data / "harness.sqlite").string()},
       {"op", "rematerialize"}});
  // The reply's value is dropped; only success or failure matters here.
  VELKA_TRY(run_learning_cli(platform::node_runtime_path(folders), script, request, limit));
  return {};
}

}  // namespace velka::memory
