/*
 * Supplies the key tables that turn memory entries and wake-word state into JSON. Each table is
 * built once, on first use, and is picked by the type of the pointer argument. The wake event
 * embeds a complete status record, so the two wake tables together shape one payload.
 */
#include "records/memory_wake_replies.hpp"

namespace velka::records {

const json::Codec& json_codec(const MemoryEntry*) {
  // The time keys are in snake case, unlike "captureId" in the wake records. The reader sees these
  // spellings, so they cannot be unified on this side alone.
  static const json::Record<MemoryEntry> record("MemoryEntry",
                                                {{"id", &MemoryEntry::id},
                                                 {"scope", &MemoryEntry::scope},
                                                 {"project", &MemoryEntry::project},
                                                 {"text", &MemoryEntry::text},
                                                 {"source", &MemoryEntry::source},
                                                 {"status", &MemoryEntry::status},
                                                 {"created_at", &MemoryEntry::created_at},
                                                 {"updated_at", &MemoryEntry::updated_at}});
  return record;
}

const json::Codec& json_codec(const WakeStatus*) {
  static const json::Record<WakeStatus> record("WakeStatus",
                                               {{"enabled", &WakeStatus::enabled},
                                                {"phase", &WakeStatus::phase},
                                                {"captureId", &WakeStatus::capture_id},
                                                {"error", &WakeStatus::error}});
  return record;
}

const json::Codec& json_codec(const WakeEvent*) {
  // "captureId" occurs twice in an event, at the top level and inside "status". They are separate
  // members, and setting one does not fill the other.
  static const json::Record<WakeEvent> record("WakeEvent", {{"kind", &WakeEvent::kind},
                                                            {"status", &WakeEvent::status},
                                                            {"captureId", &WakeEvent::capture_id},
                                                            {"text", &WakeEvent::text}});
  return record;
}

}  // namespace velka::records
