#pragma once
// How the async runtime describes a task that did not finish normally. Commands
// whose task fails this way answer with these texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace velka {

// A fresh task number; numbers start at 1 and are never reused in a process.
uint64_t next_task_number();

// "task {n} panicked with message \"{what}\""
std::string task_panicked_text(uint64_t task, std::string_view what);

// "task {n} was cancelled"
std::string task_cancelled_text(uint64_t task);

}  // namespace velka
