#pragma once
// The attachment folder of a project (per profile) and the check of the
// images an agent turn sends: each must be a file directly in the project's
// attachment folder, with an image extension and at most 5 MB.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velka::workspace {

// At most this many images go with one message.
inline constexpr std::size_t kMaxTurnImages = 4;
// The largest image, in bytes ("5 MB").
inline constexpr std::uintmax_t kMaxImageBytes = 5242880;

// `.velka/anhaenge` in the project for the default profile, else
// `.velka/profiles/<id>/anhaenge`; nothing is created.
std::filesystem::path attachment_dir(const std::filesystem::path& project);

// The canonical path of an existing file directly in the project's attachment
// folder: "Datei nicht gefunden." or "Der Anhang liegt nicht im Projekt.".
Result<std::filesystem::path> attachment_in_project(const std::filesystem::path& project,
                                                    std::string_view path);

// The images of an agent turn as canonical paths, in the given order.
Result<std::vector<std::filesystem::path>> check_image_count(
    std::string_view project, const std::vector<std::string>& images);

}  // namespace velka::workspace
