/*
 * Stores, imports, discards and reads attachment files for the chat. An upload arrives as a raw
 * body whose project, name and extension travel in headers, while the other commands take named
 * arguments. For attachments the folder is first resolved through the workspace; the file work
 * then runs through run_blocking, and settle turns its two levels of failure into one. Stored
 * files are answered by path, a read image by its bytes.
 */
#include "app/attachment_wrappers.hpp"

#include "common/blocking.hpp"
#include "workspace/attachments.hpp"
#include "workspace/images.hpp"
#include "workspace/workspace.hpp"

namespace velka::app {

namespace {

namespace fs = std::filesystem;

// A request header as text: empty when it is missing or holds a byte other
// than a tab or printable ASCII. Not trimmed.
std::string header_text(const shell::RawBody* raw, const std::string& name) {
  if (raw == nullptr) return {};
  auto it = raw->headers.find(name);
  if (it == raw->headers.end()) return {};
  for (unsigned char c : it->second) {
    // One such byte discards the whole value, not just itself: "ü" in UTF-8 is 195 188, both above
    // 126, so a header holding it reads as empty. DEL, 127, is refused too.
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return it->second;
}

// The blocking work's result; a failed task is reported inside `prefix`.
template <class T>
Result<T> settle(std::string_view prefix, std::expected<Result<T>, std::string> outcome) {
  // The outer error means the work threw, and only that gets the prefix. A failure the work
  // returned itself sits in the inner Result and is passed on as it is.
  if (!outcome) return fail(std::string(prefix) + outcome.error());
  return std::move(*outcome);
}

CommandResult reply_path(const fs::path& path) {
  return reply_text(workspace::folder_text(path));
}

}  // namespace

CommandResult cmd_attachment_save(CommandContext& ctx) {
  const shell::RawBody* raw = ctx.call.raw();
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  // This runs before the null test below because header_text accepts a null body and gives an
  // empty text. A call without a body is therefore judged on its project header first.
  std::string cwd = VELKA_TRY(workspace::parse_upload_project(header_text(raw, "x-velka-cwd")));
  if (raw == nullptr) {
    return fail(std::string(workspace::kAttachmentFailed) + "keine Bilddaten");
  }
  fs::path project = VELKA_TRY(workspace::attachment_project(*workspace, cwd));
  // A file chosen in a browser comes with its name and is kept as an import
  // of it would be; a pasted image comes with its extension.
  std::string name_header = header_text(raw, "x-velka-name");
  // A name takes precedence over an extension. A name header that header_text rejects also counts
  // as absent, so that upload is handled as a pasted image.
  if (!name_header.empty()) {
    std::string name = VELKA_TRY(workspace::parse_upload_name(name_header));
    fs::path stored = VELKA_TRY(settle(
        workspace::kAttachmentFailed,
        run_blocking([&] { return workspace::save_named_attachment(project, name, raw->bytes); })));
    return reply_path(stored);
  }
  std::string extension = header_text(raw, "x-velka-ext");
  fs::path stored =
      VELKA_TRY(settle(workspace::kAttachmentFailed, run_blocking([&] {
                         return workspace::save_image_attachment(project, extension, raw->bytes);
                       })));
  return reply_path(stored);
}

CommandResult cmd_attachment_import(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string path = VELKA_TRY(arg_text(ctx, "path"));
  fs::path project = VELKA_TRY(workspace::attachment_project(*workspace, cwd));
  fs::path stored =
      VELKA_TRY(settle(workspace::kAttachmentFailed,
                       run_blocking([&] { return workspace::import_attachment(project, path); })));
  return reply_path(stored);
}

CommandResult cmd_attachment_discard(CommandContext& ctx) {
  auto workspace = VELKA_TRY(take_state<workspace::Workspace>(ctx, "workspace"));
  std::string cwd = VELKA_TRY(arg_text(ctx, "cwd"));
  std::string path = VELKA_TRY(arg_text(ctx, "path"));
  fs::path project = VELKA_TRY(workspace::attachment_project(*workspace, cwd));
  VELKA_TRY(settle(workspace::kAttachmentFailed,
                   run_blocking([&] { return workspace::discard_attachment(project, path); })));
  return reply_null();
}

CommandResult cmd_image_read(CommandContext& ctx) {
  std::string path = VELKA_TRY(arg_text(ctx, "path"));
  std::string bytes =
      VELKA_TRY(settle("Bild konnte nicht gelesen werden: ",
                       run_blocking([&] { return workspace::read_image_file(path); })));
  // The bytes are moved into a raw reply, so the image is neither copied nor turned into JSON
  // text.
  return CommandReply(RawReply{std::move(bytes)});
}

}  // namespace velka::app
