/*
 * Sends the source and knowledge texts as JSON to a Node script and turns its reply into a JSON
 * value. dream_analyze admits one run at a time per state and hands the work to run_script, which
 * polls the child until it exits, the time limit passes or the cancel counter moves. dream_cancel
 * only moves that counter, so a run notices it at its next poll.
 */
#include "memory/dream.hpp"

#include <csignal>
#include <thread>

#include "common/blocking.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"

namespace velka::memory {

namespace fs = std::filesystem;

namespace {

// Clears the running flag however the analysis ends.
struct RunningFlag {
  std::atomic<bool>& running;
  ~RunningFlag() { running.store(false); }
};

Result<json::Value> evaluate(std::string output) {
  // Tested before parsing, so an oversized reply is reported as such and not as invalid JSON.
  if (output.size() > kDreamReplyMaxBytes) return fail("Dream-Antwort zu groß.");
  auto value = json::parse(output);
  if (!value) return fail("Dream-Antwort ungültig.");
  return std::move(*value);
}

Result<json::Value> run_script(DreamState& state, uint64_t baseline, platform::SpawnOptions options,
                               const std::string& request, DreamTimings timings) {
  auto child = platform::spawn(options);
  if (!child) return fail("Dream konnte nicht starten.");
  if (!child->write_stdin(request)) {
    child->close_stdin();
    child->kill_group();
    return fail("Dream-Eingabe fehlgeschlagen.");
  }
  // Closing the pipe gives the script its end of input.
  child->close_stdin();
  // Reading is set up before the wait, since a child that fills its output pipe blocks until it is
  // read.
  auto output = platform::read_child_output(child->take_stdout(), kDreamReplyMaxBytes);
  const auto deadline = std::chrono::steady_clock::now() + timings.limit;
  std::optional<Result<json::Value>> result;
  while (!result && state.cancel.load() == baseline &&
         std::chrono::steady_clock::now() <= deadline) {
    if (auto status = child->try_wait()) {
      if (!status->success()) {
        result = fail("Dream-Auswertung nicht verfügbar. ORX-Verbindung prüfen.");
      } else {
        // Success leaves result empty, which later selects evaluate().
        break;
      }
    } else {
      std::this_thread::sleep_for(timings.poll);
    }
  }
  // Without a result, an unfinished child means the loop ended by cancel or deadline.
  if (!result && !child->finished()) {
    child->kill_group();
    result = fail("Dream pausiert oder Zeitlimit erreicht.");
  }
  // Joined on failure too, after the child has exited or its group was killed.
  std::string text = output.join();
  if (result) return std::move(*result);
  return evaluate(std::move(text));
}

}  // namespace

Result<json::Value> dream_analyze(DreamState& state, std::string_view source,
                                  std::string_view knowledge, const ModelServiceKey& key,
                                  const platform::BridgeFolders& folders, DreamTimings timings) {
  if (source.size() > kDreamSourceMaxBytes || knowledge.size() > kDreamKnowledgeMaxBytes) {
    return fail("Dream-Quelle zu groß.");
  }
  std::string api_key = VELKA_TRY(key());
  fs::path claude = VELKA_TRY(platform::claude_bridge_script(folders));
  platform::SpawnOptions options;
  options.argv = {platform::node_runtime_path(folders).string(),
                  (claude.parent_path() / "dream-cli.mjs").string()};
  options.env["OPENAI_API_KEY"] = std::move(api_key);
  options.stderr_mode = platform::Stdio::kNull;
  options.parent_death_signal = SIGTERM;  // nobody waits for its answer any more
  // exchange tests and sets in one step, so only one of two simultaneous calls gets through. The
  // guard must come after it, or a refused call would clear the flag of the run in progress.
  if (state.running.exchange(true)) return fail("Dream läuft bereits.");
  RunningFlag flag{state.running};
  // If this reads 4, a cancel makes it 5 and ends the run; the next run starts from 5 and needs no
  // reset.
  const uint64_t baseline = state.cancel.load();
  const std::string request = json::to_text(json::Value::object(
      {{"knowledge", std::string(knowledge)}, {"source", std::string(source)}}));
  auto outcome =
      run_blocking([&] { return run_script(state, baseline, options, request, timings); });
  if (!outcome) return fail("Dream unterbrochen.");
  return std::move(*outcome);
}

void dream_cancel(DreamState& state) {
  state.cancel.fetch_add(1);
}

}  // namespace velka::memory
