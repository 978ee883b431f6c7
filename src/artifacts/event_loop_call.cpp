/*
 * Posts the work as a task and blocks the calling thread on a future, so it is meant for threads
 * other than the loop's own.
 */
#include "artifacts/event_loop_call.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace velka::artifacts {

namespace {

constexpr std::chrono::seconds kLoopWait{30};

}  // namespace

Result<void> on_event_loop(shell::App& app, std::function<Result<void>()> body) {
  // Shared with the task, so that one running after the wait has timed out still has a promise to
  // fulfil. An exception from the body is rethrown by get().
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  app.post([done, body = std::move(body)] {
    try {
      done->set_value(body());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (outcome.wait_for(kLoopWait) != std::future_status::ready) {
    return fail("the window event loop did not answer");
  }
  return outcome.get();
}

}  // namespace velka::artifacts
