#pragma once
// Replies the UI reads and the core only writes (compact): memory entries,
// the wake word's status, and the payload of `velka://wake`.

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace velka::records {

// One remembered fact. The times are written as the store gives them.
struct MemoryEntry {
  int64_t id = 0;
  std::string scope;                   // "personal" or "project"
  std::optional<std::string> project;  // null for a personal entry
  std::string text;
  std::string source;
  std::string status;  // "active"
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct WakeStatus {
  bool enabled = false;
  // "off", "armed", "capturing", "transcribing" or "error".
  std::string phase;
  std::optional<uint64_t> capture_id;  // while capturing or transcribing
  std::optional<std::string> error;    // in the phase error
};

struct WakeEvent {
  // "status", "trigger", "delta", "transcript" or "error".
  std::string kind;
  WakeStatus status;  // always the full status
  std::optional<uint64_t> capture_id;
  std::optional<std::string> text;
};

const json::Codec& json_codec(const MemoryEntry*);
const json::Codec& json_codec(const WakeStatus*);
const json::Codec& json_codec(const WakeEvent*);

}  // namespace velka::records
