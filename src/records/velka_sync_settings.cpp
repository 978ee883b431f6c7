/*
 * Maps the preferences to their JSON members in one shared record; the last argument makes a key
 * outside this table an error instead of a skipped member.
 */
#include "records/velka_sync_settings.hpp"

namespace velka::records {

const json::Codec& json_codec(const VelkaSyncSettings*) {
  static const json::Record<VelkaSyncSettings> record(
      "VelkaSyncSettings",
      {{"theme", &VelkaSyncSettings::theme},
       {"agent", &VelkaSyncSettings::agent},
       {"notify", &VelkaSyncSettings::notify},
       {"voiceAutoSend", &VelkaSyncSettings::voice_auto_send},
       {"speech", &VelkaSyncSettings::speech}},
      json::kRefuseUnknownKeys);
  return record;
}

}  // namespace velka::records
