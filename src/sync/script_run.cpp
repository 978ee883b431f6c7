#include "sync/script_run.hpp"

#include <optional>
#include <utility>

#include "json/parse.hpp"
#include "platform/process.hpp"

namespace velka::sync {

namespace {

using Clock = std::chrono::steady_clock;

// How long the reader may take to see the end of its pipe once the script's
// group has been killed.
constexpr std::chrono::seconds kReaderAfterKill{5};

// Lets go of a child whose run ended early: it ends on its own, its reader
// with it.
void let_go(platform::Child& child, platform::ChildOutput& output) {
  child.release();
  output.detach();
}

}  // namespace

Result<json::Value> run_sync_script(const ScriptRun& run,
                                    const std::function<Result<std::string>()>& request) {
  platform::SpawnOptions options;
  options.argv = {run.node.string(), run.script.string()};
  options.stderr_mode = platform::Stdio::kNull;
  auto spawned = platform::spawn(options);
  if (!spawned) return fail(run.texts.start_failed);
  platform::Child child = std::move(*spawned);

  platform::UniqueFd out = child.take_stdout();
  if (!out) {
    child.release();
    return fail(run.texts.no_output);
  }
  // Reading starts before the input is written, so that a script that answers
  // before it has read everything never blocks the write.
  platform::ChildOutput output = platform::read_child_output(std::move(out), run.output_cap);

  auto input = request();
  if (!input) {
    let_go(child, output);
    return fail(input.error());
  }
  if (!child.has_stdin()) {
    let_go(child, output);
    return fail(run.texts.no_input);
  }
  if (auto written = child.write_stdin(*input); !written) {
    if (run.texts.input_failed.empty()) {
      let_go(child, output);
      return fail(written.error());
    }
    child.close_stdin();
    child.kill_group();
    output.join_until(Clock::now() + kReaderAfterKill);
    output.detach();
    return fail(run.texts.input_failed);
  }
  child.close_stdin();

  const auto deadline = Clock::now() + run.limit;
  std::optional<std::string> bytes;
  if (child.wait_until(deadline)) bytes = output.join_until(deadline);
  if (!bytes) {
    // The script, or a process it left in its group holding the output, is
    // still there at the limit.
    if (child.finished()) {
      child.kill_rest_of_group();
    } else {
      child.kill_group();
    }
    output.join_until(Clock::now() + kReaderAfterKill);
    output.detach();
    return fail(run.texts.timed_out);
  }

  auto answer = json::parse(*bytes);
  if (!answer) return fail(run.texts.bad_answer);
  const json::Value* ok = answer->find("ok");
  if (ok != nullptr && ok->get_bool() == std::optional(true)) return std::move(*answer);
  const json::Value* error = answer->find("error");
  if (error != nullptr && error->is_string()) return fail(error->as_string());
  return fail(run.texts.failed);
}

}  // namespace velka::sync
