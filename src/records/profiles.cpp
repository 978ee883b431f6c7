/*
 * Ties the profile records to their JSON keys and looks profiles up by id. Each json_codec
 * overload is picked by its pointer type alone and hands out one record, built on the first call
 * and shared from then on. The ProfileStore codec reaches the Profile codec through the element
 * type of `items`. Lookups work on the typed list or on the plain JSON value.
 */
#include "records/profiles.hpp"

namespace velka::records {

const json::Codec& json_codec(const Profile*) {
  static const json::Record<Profile> record(
      "Profile", {
                     {"id", &Profile::id},
                     {"name", &Profile::name},
                     {"abbreviation", &Profile::abbreviation, json::kDefault},
                     {"icon", &Profile::icon, json::kDefault},
                 });
  return record;
}

const json::Codec& json_codec(const ProfileStore*) {
  using R = ProfileStore;
  static const json::Record<R> record("ProfileStore",
                                      {
                                          {"active", &R::active},
                                          {"items", &R::items},
                                          {"startupProfile", &R::startup_profile, json::kDefault},
                                          {"launchRequested", &R::launch_requested, json::kDefault},
                                      });
  return record;
}

ProfileStore default_profile_store() {
  ProfileStore store;
  store.active = default_profile_id();
  // Takes the id from the same function as `active`, so find_profile(store.items, store.active)
  // finds this entry.
  store.items.push_back(Profile{default_profile_id(), "Standard", "", ""});
  return store;
}

Result<ProfileStore> profile_store_from_text(std::string_view text) {
  return json::from_text<ProfileStore>(text);
}

const Profile* find_profile(const std::vector<Profile>& items, std::string_view id) {
  for (const Profile& p : items) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The pointer aims into `items`, so adding or erasing elements can leave it dangling. With
// duplicate ids, changes reach the first one only.
Profile* find_profile(std::vector<Profile>& items, std::string_view id) {
  for (Profile& p : items) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool items_hold_id(const json::Value& items, std::string_view id) {
  if (!items.is_array()) return false;
  for (const json::Value& item : items.as_array()) {
    const json::Value* item_id = item.find("id");
    // The kind is tested before as_string. For id "default", {"id": 7} is passed over and a later
    // {"id": "default"} still matches.
    if (item_id != nullptr && item_id->is_string() && item_id->as_string() == id) return true;
  }
  return false;
}

}  // namespace velka::records
