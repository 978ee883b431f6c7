#pragma once
// One run of a sync bridge script: the node runtime starts the script with its
// path as the one argument, standard error discarded; the request goes in as
// the whole of standard input, the answer, one JSON object, comes back on
// standard output, read on a thread of its own up to a cap. A script that has
// not ended by the time limit is killed with its whole process group. The
// answer counts as success only when its `ok` is the JSON value true.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "json/value.hpp"

namespace velka::sync {

// The messages of one script's failures.
struct ScriptRunTexts {
  std::string start_failed;  // the process did not start
  std::string no_input;      // the process has no input pipe
  std::string no_output;     // the process has no output pipe
  std::string timed_out;     // the time limit passed; the group was killed
  std::string bad_answer;    // the output is not one JSON value
  std::string failed;        // `ok` is not true and the answer has no `error` text
  // When set, a failed input write kills the process and fails with this
  // text; otherwise it fails with the system's text and the process is let go
  // to end on its own.
  std::string input_failed;
};

struct ScriptRun {
  std::filesystem::path node;
  std::filesystem::path script;
  // Output bytes kept: the answer is read up to cap + 1 bytes.
  std::size_t output_cap = 0;
  // From the close of the input until the script must have ended.
  std::chrono::milliseconds limit{0};
  ScriptRunTexts texts;
};

// Runs the script once. `request` builds the input after the start; its
// failure ends the run with its message and lets the process end on its own
// once its input is closed. Answers the whole answer object when its `ok` is
// true, else the answer's `error` text or texts.failed.
Result<json::Value> run_sync_script(const ScriptRun& run,
                                    const std::function<Result<std::string>()>& request);

}  // namespace velka::sync
