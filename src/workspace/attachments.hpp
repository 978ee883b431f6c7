#pragma once
// Attachments of chat messages: files copied into the project's attachment
// folder before a message is sent, so that every agent reads them as project
// files. The folder is the whole state: `.velka/anhaenge` in the project for
// the default profile, `.velka/profiles/<id>/anhaenge` for any other, each
// with a `.gitignore` of "*" so that version control leaves them alone.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velka::workspace {

struct Workspace;

// Size limits, inclusive: a pasted or imported image, and any other file.
inline constexpr std::uint64_t kImageAttachmentLimit = 5'242'880;
inline constexpr std::uint64_t kFileAttachmentLimit = 20'971'520;
inline constexpr std::size_t kMaxTurnImages = 4;

// Decodes the percent-encoded project header (a "+" stays a "+"); the
// decoded bytes must be UTF-8. "Ungültiger Projektpfad." otherwise.
Result<std::string> parse_upload_project(std::string_view header);

// The file name of an upload (the header `x-velka-name`, percent-encoded like
// the project): one path component, not "." or "..", UTF-8 without control
// characters. "Ungültiger Dateiname." otherwise.
Result<std::string> parse_upload_name(std::string_view header);

// The image extension a pasted image is stored with: trimmed, leading dots
// dropped, ASCII letters lowered; one of png, jpg, jpeg, gif, webp.
Result<std::string> classify_attachment(std::string_view extension);

// The canonical folder of the project that `cwd` names.
Result<std::filesystem::path> attachment_project(Workspace& workspace, std::string_view cwd);

// The attachment folder of a project for a profile, and for the active
// profile; nothing is created.
std::filesystem::path attachment_dir(const std::filesystem::path& project,
                                     std::string_view profile_id);
std::filesystem::path attachment_dir(const std::filesystem::path& project);

// Creates the active profile's attachment folder inside the (canonical)
// project and its `.gitignore` when there is none; answers the folder.
Result<std::filesystem::path> ensure_attachment_dir(const std::filesystem::path& project);

// The canonical path of an existing attachment directly inside the project's
// attachment folder, or a message.
Result<std::filesystem::path> attachment_in_project(const std::filesystem::path& project,
                                                    std::string_view path);

// The images of an agent turn, checked before anything is sent: at most four,
// each an attachment of the project with an image extension and at most 5 MB.
// `project` is the text resolve_project gave; the result keeps the order.
Result<std::vector<std::filesystem::path>> check_image_count(
    std::string_view project, const std::vector<std::string>& images);

// "2026-09-27_153012": the UTC date and time of whole seconds since 1970.
std::string attachment_time_text(std::uint64_t seconds);

// Stores the bytes in `folder` under date_time-<n><suffix> with the first
// number from 1 to 999 whose name is free (created exclusively, mode 0600).
// A failed write removes the file it created.
Result<std::filesystem::path> write_unique_attachment(const std::filesystem::path& folder,
                                                      std::string_view suffix,
                                                      std::string_view bytes,
                                                      std::uint64_t seconds);

// The file work of the three commands, on the canonical project folder.
Result<std::filesystem::path> save_image_attachment(const std::filesystem::path& project,
                                                    std::string_view extension,
                                                    std::string_view bytes);
Result<std::filesystem::path> import_attachment(const std::filesystem::path& project,
                                                std::string_view path);
// A file the user chose in a browser, sent with its name: stored as an import
// of that file would be (the name after the number, the limit by the name's
// extension).
Result<std::filesystem::path> save_named_attachment(const std::filesystem::path& project,
                                                    std::string_view name, std::string_view bytes);
Result<void> discard_attachment(const std::filesystem::path& project, std::string_view path);

// The prefix of every failed save, import or discard.
inline constexpr std::string_view kAttachmentFailed = "Anhang konnte nicht gespeichert werden: ";

}  // namespace velka::workspace
