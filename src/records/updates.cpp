/*
 * Ties the update structs to JSON through tables that pair a member name with a field. The codec
 * overloads ignore their pointer argument, whose type alone selects the table; the text functions
 * at the end read and write whole documents with them.
 */
#include "records/updates.hpp"

namespace velka::records {

const json::Codec& json_codec(const ReleaseAsset*) {
  static const json::Record<ReleaseAsset> record(
      "ReleaseAsset", {
                          {"name", &ReleaseAsset::name},
                          {"browser_download_url", &ReleaseAsset::browser_download_url},
                      });
  return record;
}

const json::Codec& json_codec(const Release*) {
  static const json::Record<Release> record("Release", {{"assets", &Release::assets}});
  return record;
}

const json::Codec& json_codec(const UpdateStatus*) {
  // The UI sees these camelCase keys, so a field can be renamed freely, but changing a key changes
  // the reply.
  static const json::Record<UpdateStatus> record(
      "UpdateStatus", {
                          {"currentVersion", &UpdateStatus::current_version},
                          {"availableVersion", &UpdateStatus::available_version},
                          {"notes", &UpdateStatus::notes},
                          {"releaseReady", &UpdateStatus::release_ready},
                      });
  return record;
}

Result<Release> release_from_text(std::string_view body) {
  return json::from_text<Release>(body);
}

std::string update_status_to_text(const UpdateStatus& status) {
  return json::to_text(status);
}

}  // namespace velka::records
