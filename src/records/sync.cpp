/*
 * Converts sync events and the sync configuration to and from JSON. The event keys come from one
 * array that serves both the codec and the key lookup. An event comes in as a parsed value and
 * leaves as text or as a value, while the configuration goes from text to text.
 */
#include "records/sync.hpp"

#include <array>

namespace velka::records {
namespace {

// The keys in field order; the record's declaration and the key mapping
// below both take them from here, so they cannot drift apart.
constexpr std::array<std::string_view, 7> kSyncEventKeys = {
    "schemaVersion", "eventId", "projectId", "kind", "entityId", "baseVersion", "payload",
};

}  // namespace

// The indexes must follow the member order. Event, project and entity ids are all strings, so a
// swapped pair would compile and exchange them silently.
const json::Codec& json_codec(const SyncEvent*) {
  static const json::Record<SyncEvent> record("SyncEvent",
                                              {
                                                  {kSyncEventKeys[0], &SyncEvent::schema_version},
                                                  {kSyncEventKeys[1], &SyncEvent::event_id},
                                                  {kSyncEventKeys[2], &SyncEvent::project_id},
                                                  {kSyncEventKeys[3], &SyncEvent::kind},
                                                  {kSyncEventKeys[4], &SyncEvent::entity_id},
                                                  {kSyncEventKeys[5], &SyncEvent::base_version},
                                                  {kSyncEventKeys[6], &SyncEvent::payload},
                                              });
  return record;
}

// The number is the array index: "kind" gives 3, and "seq" gives nullopt.
std::optional<size_t> sync_event_field(std::string_view key) {
  for (size_t i = 0; i < kSyncEventKeys.size(); ++i) {
    if (kSyncEventKeys[i] == key) return i;
  }
  return std::nullopt;
}

Result<SyncEvent> sync_event_from_value(json::Value&& value) {
  // A named rvalue reference is an lvalue, so std::move is needed to pass the value on for taking
  // over. The caller should not rely on its contents afterwards.
  return json::from_value<SyncEvent>(std::move(value));
}

std::string sync_event_to_text(const SyncEvent& event) {
  return json::to_text(event);
}

// Member order differs from the text form: "baseVersion" comes first here, "schemaVersion" there.
json::Value sync_event_to_value(const SyncEvent& event) {
  return json::to_value(event);
}

namespace harness_sync {

const json::Codec& json_codec(const Config*) {
  static const json::Record<Config> record("Config", {{"serverUrl", &Config::server_url}});
  return record;
}

Result<Config> sync_config_from_text(std::string_view text) {
  return json::from_text<Config>(text);
}

std::string config_to_pretty_json(const Config& config) {
  return json::to_text(config, json::Layout::kIndented);
}

}  // namespace harness_sync

}  // namespace velka::records
