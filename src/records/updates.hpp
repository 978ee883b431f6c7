#pragma once
// What the update check reads from the release feed and answers the UI. The
// feed's latest-release reply holds many members; only the assets' names and
// download addresses are read, everything else is skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace velka::records {

// One file attached to a release.
struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

// The latest release: its assets in the feed's order.
struct Release {
  std::vector<ReleaseAsset> assets;
};

// The reply of `update_check`.
struct UpdateStatus {
  std::string current_version;
  // The newer version the feed offers, and its notes; none without an offer.
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  // False when the feed has no release yet.
  bool release_ready = false;
};

const json::Codec& json_codec(const ReleaseAsset*);
const json::Codec& json_codec(const Release*);
const json::Codec& json_codec(const UpdateStatus*);

// Reads the body of the feed's latest-release reply; failures carry the
// position in the body.
Result<Release> release_from_text(std::string_view body);

// The compact reply text.
std::string update_status_to_text(const UpdateStatus& status);

}  // namespace velka::records
