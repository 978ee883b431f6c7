#pragma once
// The sync client's records: one event of the stream exchanged with the sync
// server, and the configuration kept in `harness-sync.json`.
//
// Events are read only from parsed values (the sync run takes each object
// out of a downloaded page and reads `seq` itself; the reader skips it) and
// written as compact text or as values. The configuration is read only from
// the file's text and written as that text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

struct SyncEvent {
  int64_t schema_version = 0;
  std::string event_id;
  std::string project_id;
  std::string kind;
  std::string entity_id;
  // The item's version on which the change was made; none for a new item.
  std::optional<int64_t> base_version;
  // The change's content as it came, null included.
  json::Value payload;
};

const json::Codec& json_codec(const SyncEvent*);

// The field number of a key (0 "schemaVersion" to 6 "payload"), compared
// byte for byte; nullopt for any other key, which the reader skips.
std::optional<size_t> sync_event_field(std::string_view key);

// Reads one event, taking the value over. The reader checks no value: the
// schema version and the kind are checked when the event is applied.
Result<SyncEvent> sync_event_from_value(json::Value&& value);

// The seven members in field order, `baseVersion` null when none.
std::string sync_event_to_text(const SyncEvent& event);
// The same members as an object value (ordered by key, as every value).
json::Value sync_event_to_value(const SyncEvent& event);

namespace harness_sync {

struct Config {
  // Base address of the sync server.
  std::string server_url;
};

const json::Codec& json_codec(const Config*);

// Reads the text of `harness-sync.json`; only whitespace may follow.
Result<Config> sync_config_from_text(std::string_view text);

// The text of `harness-sync.json`: {, a line break, two spaces, the member,
// a line break and }, with no line end after it.
std::string config_to_pretty_json(const Config& config);

}  // namespace harness_sync

}  // namespace velka::records
