#pragma once
// Work that an asynchronous command hands to the blocking-thread pool and
// awaits. The pool grows while every worker is busy, so the work runs on the
// command's own task; what matters is the outcome: a body that throws ends
// as the runtime's description of a panicked task, which the caller reports
// alone or inside a message of its own.

#include <exception>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "common/task_failure.hpp"

namespace velka {

template <class F>
auto run_blocking(F&& body) -> Result<std::invoke_result_t<F&>> {
  const uint64_t task = next_task_number();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    return fail(task_panicked_text(task, e.what()));
  } catch (...) {
    return fail(task_panicked_text(task, "Box<dyn Any>"));
  }
}

// run_blocking for work that answers a Result of its own: the work's failure
// and the task's failure come out alike, as the one error text.
template <class F>
auto blocking_value(F&& body) -> std::invoke_result_t<F&> {
  auto outcome = run_blocking(std::forward<F>(body));
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace velka
