#pragma once
// The user profiles: profiles.json holds one ProfileStore, written indented
// with json::to_text(store, json::Layout::kIndented) (no line end after it);
// the velka_profiles reply builds json::to_value(store), which lists members
// in key order. Neither record is read from a parsed value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

// The id of the profile that exists from the first start; also the owner of
// records that name no profile.
inline std::string default_profile_id() {
  return "default";
}

struct Profile {
  std::string id;
  std::string name;
  std::string abbreviation;
  std::string icon;

  bool operator==(const Profile&) const = default;
};

struct ProfileStore {
  // The profile that the program runs in.
  std::string active;
  std::vector<Profile> items;
  // The profile a normal start opens; none means `active`.
  std::optional<std::string> startup_profile;
  // Set by a switch: the next start opens `active` and clears it.
  bool launch_requested = false;

  bool operator==(const ProfileStore&) const = default;
};

const json::Codec& json_codec(const Profile*);
const json::Codec& json_codec(const ProfileStore*);

// The store used while profiles.json does not exist: the one profile
// "default" named "Standard", active.
ProfileStore default_profile_store();

Result<ProfileStore> profile_store_from_text(std::string_view text);

// The first profile whose id equals `id` byte for byte, or nullptr.
const Profile* find_profile(const std::vector<Profile>& items, std::string_view id);
Profile* find_profile(std::vector<Profile>& items, std::string_view id);

// Whether the `items` member of profiles.json, read as a plain JSON value,
// lists an object whose `id` is the text `id`. Elements that are no object,
// or whose id is missing or not a text, never match.
bool items_hold_id(const json::Value& items, std::string_view id);

}  // namespace velka::records
