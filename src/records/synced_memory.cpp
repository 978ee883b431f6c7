/*
 * Declares the JSON form of a synced memory through one shared codec, whose pairs set both the key
 * names and their written order.
 */
#include "records/synced_memory.hpp"

namespace velka::records {

// The scope is plain text here, so the codec accepts words other than "personal" and "project".
const json::Codec& json_codec(const SyncedMemory*) {
  static const json::Record<SyncedMemory> record("SyncedMemory",
                                                 {{"id", &SyncedMemory::id},
                                                  {"projectId", &SyncedMemory::project_id},
                                                  {"scope", &SyncedMemory::scope},
                                                  {"text", &SyncedMemory::text},
                                                  {"source", &SyncedMemory::source},
                                                  {"version", &SyncedMemory::version}});
  return record;
}

}  // namespace velka::records
