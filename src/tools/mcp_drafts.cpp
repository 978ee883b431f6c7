/*
 * Lists the draft files of a folder, deletes one by id, and shows one in a window of its own.
 * Listing puts each folder entry through read_draft, then through the active profile and the
 * server rules. Showing a draft takes two calls in order: mcp_setup_draft checks and completes it
 * without any window, and mcp_setup_show then opens the window with the result embedded as a
 * script. No state is kept here between calls; an open window is recognised by its label alone.
 */
#include "tools/mcp_drafts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "records/mcp_server.hpp"
#include "tools/mcp_servers.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadDraftId = "Ungültige Entwurfs-ID.";
constexpr std::string_view kBadDraft = "Ungültiger MCP-Entwurf.";
constexpr std::string_view kBadScope = "Ungültiger MCP-Bereich.";
// Compared byte for byte, so "Codex" does not count as "codex".
constexpr std::string_view kAgents[] = {"codex", "claude", "harness"};

// The draft object of one folder entry, or none when the entry is no draft
// this program takes: another extension, not a regular file, too large, not
// JSON, no UUID `id` equal to the file's name, or no server record in it.
std::optional<std::pair<json::Value, records::McpServer>> read_draft(const fs::path& file) {
  // The name is tested first, so that files with other extensions are never opened. A file called
  // just ".json" has an empty extension for std::filesystem and drops out here too.
  if (file.extension().native() != ".json") return std::nullopt;
  // The second length test holds the limit whatever the capped read hands back: a text of 16001
  // bytes is refused.
  auto text = platform::read_regular_file_capped(file, kMaxDraftBytes);
  if (!text || text->size() > kMaxDraftBytes) return std::nullopt;
  auto draft = json::parse(*text);
  if (!draft || !draft->is_object()) return std::nullopt;
  const json::Value* id = draft->find("id");
  // The id must equal the file's stem byte for byte, letter case included. Dismissing works from
  // the id alone, so an id that differed from its file name would lead to the wrong file or to
  // none.
  if (id == nullptr || !id->is_string() || !is_uuid_form(id->as_string()) ||
      file.stem().native() != id->as_string()) {
    return std::nullopt;
  }
  const json::Value* server = draft->find("server");
  // An absent member becomes a default value, which leaves the decoder to refuse missing and
  // malformed servers in one place.
  auto record = records::mcp_server_from_value(server ? *server : json::Value());
  if (!record) return std::nullopt;
  // The first half is the draft as parsed and is what gets listed; the record beside it serves the
  // profile and rule checks.
  return std::pair{std::move(*draft), std::move(*record)};
}

// Whether a name in the drafts folder is `wanted` ignoring ASCII case.
std::optional<fs::path> same_name_other_case(const fs::path& folder, const std::string& wanted) {
  std::error_code ec;
  // An error while opening or advancing ends the loop through ec, so a folder that cannot be read
  // gives none, just like a folder without a match.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (ascii_iequals(it->path().filename().native(), wanted)) return it->path();
  }
  return std::nullopt;
}

// lstat looks at the entry itself, so a symbolic link with no target still counts as present.
// Errors other than ENOENT, such as a denied folder, also mean "not missing" and surface in the
// caller's next step.
bool is_missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// `text` with the characters that could end or break a script element or
// a script's line written as JSON escapes. They stand only inside strings
// of the JSON text, where an escape means the same character.
std::string script_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

fs::path mcp_drafts_dir(const fs::path& data_dir) {
  return data_dir / "mcp-drafts";
}

Result<json::Array> mcp_chat_drafts(McpRegistry& registry, const fs::path& data_dir) {
  const fs::path folder = mcp_drafts_dir(data_dir);
  json::Array listed;
  // Without this test a folder that was never created would reach the iterator and be reported as
  // a failure instead of an empty list.
  if (is_missing(folder)) return listed;
  std::error_code ec;
  auto it = fs::directory_iterator(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto draft = read_draft(it->path());
    if (!draft) continue;
    // Asked only once a draft has been read, and the lock is released again before the next file,
    // so no file is read while the registry is locked.
    std::string active = VELKA_TRY(active_profile_id(registry));
    if (draft->second.profile_id != active || !validate_mcp_server(draft->second)) continue;
    listed.push_back(std::move(draft->first));
    // Leaves the loop with ec still clear, so a full list is a success and later entries are not
    // looked at.
    if (listed.size() == kMaxListedDrafts) break;
  }
  // An error halfway through also discards the drafts collected so far.
  if (ec) return fail(platform::os_error_text(ec.value()));
  return listed;
}

Result<void> mcp_chat_dismiss(const fs::path& data_dir, std::string_view id) {
  // Must come before the path is built, because the id becomes part of a file name.
  if (!is_uuid_form(id)) return fail(std::string(kBadDraftId));
  const fs::path folder = mcp_drafts_dir(data_dir);
  // A draft stored under an upper-case id is listed with that id but looked up in lower case
  // first; the search ignoring case then finds it.
  const std::string name = uuid_lower_hyphenated(id) + ".json";
  fs::path file = folder / name;
  if (is_missing(file)) {
    // A file system that ignores letter case holds such names as one file;
    // here the first name equal to it but for case stands for it.
    auto other = same_name_other_case(folder, name);
    if (!other) return {};
    file = *other;
  }
  // ENOENT here means the file vanished after the test above, which is the result the caller
  // wanted.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return fail(platform::last_os_error_text());
  }
  return {};
}

Result<McpSetupDraft> mcp_setup_draft(workspace::Workspace& workspace, json::Value draft) {
  const json::Value* member = draft.find("server");
  auto server = records::mcp_server_from_value(member ? *member : json::Value());
  if (!server) return fail(std::string(kBadDraft));
  // The size tests stand first because agents[0] here and projects[0] below need an element to
  // exist.
  if (server->projects.size() != 1 || server->agents.size() != 1 ||
      std::find(std::begin(kAgents), std::end(kAgents), server->agents[0]) == std::end(kAgents)) {
    return fail(std::string(kBadScope));
  }
  // Resolved before the record is written back, so the draft and the separate record name the same
  // project.
  server->projects[0] = VELKA_TRY(workspace::resolve_project(workspace, server->projects[0]));
  draft["server"] = records::mcp_server_to_value(*server);
  return McpSetupDraft{std::move(draft), std::move(*server)};
}

std::string mcp_setup_draft_text(const McpSetupDraft& setup) {
  // Anything longer than the opening brace means a member is already written, which is when a
  // comma is due. The draft must be an object, as mcp_setup_draft leaves it.
  std::string out = "{";
  for (const auto& [key, value] : setup.draft.as_object()) {
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    // The server is written from the record, since the JSON value would give its members in key
    // order.
    out += key == "server" ? records::serialize_mcp_server(setup.server) : json::to_text(value);
  }
  return out + "}";
}

std::string mcp_setup_context_script(const McpSetupDraft& setup) {
  // JSON text stands here as a JavaScript expression, so the page gets an object and not a string
  // to parse. The escapes inside its strings turn back into the original characters.
  return "window.__VELKA_MCP_CONTEXT__ = " + script_safe(mcp_setup_draft_text(setup)) + ";";
}

Result<void> mcp_setup_show(shell::App& app, const McpSetupDraft& setup,
                            const McpSetupHooks& attach_hooks) {
  const std::string label(kMcpSetupLabel);
  if (app.window(label) != nullptr) {
    VELKA_TRY(app.window_call(label, "show", [](shell::WindowImpl& w) { w.show(); }));
    return app.window_call(label, "set_focus", [](shell::WindowImpl& w) { w.set_focus(); });
  }
  shell::WindowConfig window;
  window.label = label;
  window.title = "MCP verbinden · Velka";
  window.width = 560;
  window.height = 680;
  window.min_width = 400;
  window.min_height = 480;
  window.decorations = false;
  VELKA_TRY(app.create_window(window));

  shell::WebviewConfig view;
  view.label = label;
  view.url = std::string(kMcpSetupPage);
  view.auto_resize = true;
  // The view takes the size the window really got, in physical pixels, which need not be the 560
  // by 680 asked for.
  shell::PhysicalSize inner = app.window(label)->inner_size();
  view.bounds = {0, 0, static_cast<double>(inner.width), static_cast<double>(inner.height)};
  view.init_script = mcp_setup_context_script(setup);
  // Runs on the filled configuration and before the view exists, so the hook's changes take part
  // in its creation.
  attach_hooks(view);
  auto added = app.add_webview(label, view);
  // A window left without its view would be found by label on the next call and merely brought
  // forward, empty. It is closed, and the first error is the one returned.
  if (!added) {
    (void)app.window_call(label, "close", [](shell::WindowImpl& w) { w.close(); });
    return added;
  }
  return {};
}

Result<void> mcp_setup_control(shell::App& app, std::string_view window, std::string_view action) {
  // Calls from other windows fail before the action is looked at, so the label used below is
  // always that of the setup window.
  if (window != kMcpSetupLabel) return fail("Unzulässiges Fenster.");
  const std::string label(window);
  if (action == "drag") {
    return app.window_call(label, "start_dragging",
                           [](shell::WindowImpl& w) { w.start_dragging(); });
  }
  if (action == "minimize") {
    return app.window_call(label, "minimize", [](shell::WindowImpl& w) { w.minimize(); });
  }
  if (action == "close") {
    return app.window_call(label, "close", [](shell::WindowImpl& w) { w.close(); });
  }
  return fail("Unbekannte Fensteraktion.");
}

}  // namespace velka::tools
