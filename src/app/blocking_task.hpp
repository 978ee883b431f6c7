#pragma once
// Blocking work of an asynchronous command (files, child processes) runs as a
// task of its own number and is awaited. The command already runs on a pool
// thread that may block, so the work runs right there; what it adds is the
// task's own failure: when the work throws, the command gets the runtime's
// description of that failure as a value, to answer alone or inside a message
// of its own.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "common/task_failure.hpp"

namespace velka::app {

// The work's own result, or the text "task {n} panicked with message …".
template <class F>
auto run_blocking(F&& work) -> std::expected<decltype(std::forward<F>(work)()), std::string> {
  const uint64_t task = next_task_number();
  try {
    return std::forward<F>(work)();
  } catch (const std::exception& e) {
    return std::unexpected(task_panicked_text(task, e.what()));
  } catch (...) {
    return std::unexpected(task_panicked_text(task, "Box<dyn Any>"));
  }
}

}  // namespace velka::app
