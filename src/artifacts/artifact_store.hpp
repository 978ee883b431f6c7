#pragma once
// The agents' artifacts on disk and what is made of them: the store (one
// folder per artifact below artifacts_dir, with meta.json, the version files,
// state.json, opened.json and a `.lock` folder while a writer works), the
// catalogue of a project's artifacts, and the pages the artifact server
// serves. The core, shared sync and the agents' bridge script share the
// folders; they meet only through the lock folder and whole-file replacement.
// Every failure is a German message (or the system's text); nothing throws.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "records/artifact_pages.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {

// ---------------------------------------------------------------------------
// The store

// Slug of 1 to 40 characters from a-z, 0-9 and '-', a hyphen, and a suffix of
// exactly 6 characters from a-z and 0-9.
bool is_valid_artifact_id(std::string_view id);

// The checked meta.json of `<store folder>/<id>`.
Result<records::Meta> load_artifact_meta(std::string_view project, std::string_view id);

// Holds an artifact folder's `.lock` folder; releasing it (also on every
// failure path of the holder) removes the folder and ignores a failure.
class ArtifactLock {
 public:
  explicit ArtifactLock(std::filesystem::path path) : path_(std::move(path)) {}
  ArtifactLock(ArtifactLock&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ArtifactLock(const ArtifactLock&) = delete;
  ArtifactLock& operator=(const ArtifactLock&) = delete;
  ArtifactLock& operator=(ArtifactLock&&) = delete;
  ~ArtifactLock();

 private:
  std::filesystem::path path_;
};

// How long a writer waits for another writer's lock.
inline constexpr std::chrono::milliseconds kArtifactLockWait{5000};

// Creates `<folder>/.lock`; a lock older than 10 s is taken as abandoned and
// removed; after `wait` (10 ms steps) the artifact counts as busy.
Result<ArtifactLock> lock_artifact(const std::filesystem::path& folder,
                                   std::chrono::milliseconds wait = kArtifactLockWait);

// state.json as stored ({"data":null,"revision":0} when there is none).
Result<json::Value> read_artifact_state(const std::filesystem::path& folder);

// Stores the body's `data` when its `expectedRevision` equals the stored
// revision and answers the new state; "conflict" when it does not.
Result<json::Value> write_artifact_state(const std::filesystem::path& folder,
                                         const json::Value& body,
                                         std::chrono::milliseconds lock_wait = kArtifactLockWait);

// Writes the value as compact JSON through `<stem>.<uuid>.tmp` beside the
// target, flushed, renamed over the target and the folder flushed.
Result<void> replace_file_atomically(const std::filesystem::path& target, const json::Value& value);

// Resolves the project, copies the artifacts that its own `.velka/artifacts`
// holds and the store lacks into the store, and answers the project's
// canonical folder text.
Result<std::string> import_staged_artifacts(workspace::Workspace& workspace,
                                            std::string_view project);

// Whether two absolute paths have the same "/"-separated components, each
// compared as exact bytes; empty and "." components are dropped.
bool same_path_components(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The catalogue

// The metadata of the artifacts visible in the project, in listing order.
std::vector<records::Meta> load_artifact_metas(std::string_view project);
// At most 100 summaries, newest first (ties in listing order).
std::vector<records::ArtifactSummary> list_ai_artifacts(std::string_view project);
// A version entry for every version created after `since`.
std::vector<records::ArtifactChange> artifact_changes_since(const std::vector<records::Meta>& metas,
                                                            uint64_t since);
// Version and opened entries after `since`, oldest first.
std::vector<records::ArtifactChange> collect_artifact_changes(std::string_view project,
                                                              uint64_t since);
records::ArtifactSummary summarize_ai_artifacts(const records::Meta& meta);
// The canonical path of the version's file inside the artifact's folder.
Result<std::filesystem::path> artifact_version_path(std::string_view project,
                                                    const records::Meta& meta, uint32_t version);
// A random UUID (version 4) text for a queued page comment.
std::string new_comment_id();

// ---------------------------------------------------------------------------
// The pages

// The public script CDNs an artifact page may load scripts from (the first
// two also stylesheets), and the web-font service's stylesheet and font
// origins.
inline constexpr const char* kScriptCdnOrigins[] = {"https://cdn.jsdelivr.net", "https://unpkg.com",
                                                    "https://cdnjs.cloudflare.com"};
inline constexpr const char* kWebFontStyleOrigin = "https://fonts.googleapis.com";
inline constexpr const char* kWebFontFileOrigin = "https://fonts.gstatic.com";

// The Content-Security-Policy sent with every artifact page; its
// frame-ancestors are the origins set below, else 'none'.
std::string artifact_page_policy();

// The origins whose pages may show artifact pages in a frame (the web face's
// own origin); set once at the start, before any page is served.
void set_artifact_page_frame_ancestors(std::string origins);

// The page of one version: an HTML version as written, the other kinds in the
// dark shell page with their libraries from `/<key>/lib/`; every page gets the
// page API (window.velkaArtifact) first in its head, the dropdown styling at
// the end of its head and the comment toolbar last.
std::string render_artifact_page(records::ArtifactKind kind, std::string_view title,
                                 std::string_view content, std::string_view key);

}  // namespace velka::artifacts
