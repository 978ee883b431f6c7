#pragma once
// One synced memory of the harness agent as the chat dock lists it.

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace velka::records {

struct SyncedMemory {
  std::string id;
  std::string project_id;  // the personal project id for a personal memory
  std::string scope;       // "personal" or "project"
  std::string text;
  std::string source;
  int64_t version = 0;
};

const json::Codec& json_codec(const SyncedMemory*);

}  // namespace velka::records
