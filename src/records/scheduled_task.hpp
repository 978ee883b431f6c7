#pragma once
// One scheduled task: a prompt run as an ordinary chat turn of one agent in
// one project folder, first at `nextRun` and then every `intervalMinutes`.
// The record is stored as the `payload` text of its row and crosses the
// command channel as the `task` argument and in replies. The readers check
// only the JSON form; ranges, agent names and folders are the store's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

struct Task {
  std::string id;
  // A task whose input names no profile belongs to the default profile.
  std::string profile_id = "default";
  std::string name;
  std::string prompt;
  std::string cwd;
  // "codex", "claude" or "harness" in the UI; any text here.
  std::string agent;
  std::string provider;
  std::string model;
  uint64_t interval_minutes = 0;
  // Unix epoch milliseconds.
  uint64_t next_run = 0;
  bool enabled = false;
  std::string last_status;

  bool operator==(const Task&) const = default;
};

const json::Codec& json_codec(const Task*);

// The field number of a key (0 "id" to 11 "lastStatus"), compared byte for
// byte; nullopt for any other key, which the readers skip.
std::optional<size_t> task_field(std::string_view key);

// A stored payload; only whitespace may follow the record.
Result<Task> task_from_text(std::string_view text);
// The `task` command argument.
Result<Task> task_from_value(const json::Value& value);

// Compact text, all twelve members in field order.
std::string serialize_task(const Task& task);

}  // namespace velka::records
