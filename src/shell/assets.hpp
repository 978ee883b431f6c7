#pragma once
// The embedded web UI: every file of the UI folder, Brotli-compressed into a
// table compiled into the program. Nothing is read from disk to show a page; a
// file is decompressed when it is requested.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::shell {

struct EmbeddedFile {
  std::string_view path;        // below the UI folder, with a leading slash
  std::string_view compressed;  // Brotli
  std::size_t size;             // decompressed size
};

// The CSP source expressions of one page's inline scripts, made at build time.
struct PageScriptHashes {
  std::string_view path;     // "/index.html"
  std::string_view sources;  // "'sha256-…' 'sha256-…'"
};

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string content_type;
  std::string bytes;
};

class Assets {
 public:
  // The table compiled into the program.
  static const Assets& embedded();
  explicit Assets(std::vector<EmbeddedFile> files);

  // The request rule of the application protocol: percent-decode, drop a
  // trailing slash; an empty path is index.html; then the path, the path +
  // ".html", the path + "/index.html", and last index.html itself.
  std::optional<ServedAsset> serve(std::string_view request_path) const;
  // The file at exactly this table path ("/index.html").
  std::optional<std::string> read(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  std::size_t size() const { return files_.size(); }

 private:
  const EmbeddedFile* find(std::string_view path) const;
  std::vector<EmbeddedFile> files_;  // sorted by path
};

// The content type of a file by its extension.
std::string content_type_for(std::string_view path);

// The Content-Security-Policy of an app page (a table path such as
// "/index.html"): scripts only from the app itself and the page's own inline
// scripts by their build-time hash, no eval, no remote origin, connections
// only to the app, never inside a frame. `extra_script_source` adds one
// source to script-src (the web face's nonce for the scripts it puts in);
// `frame_sources` are the origins the page may show in frames of its own
// (none: only the app's).
std::string content_security_policy(std::string_view page_path,
                                    std::string_view extra_script_source = {},
                                    std::string_view frame_sources = {});

// The shell's page-side script (defines window.__VELKA_SHELL__), compiled in.
std::string_view shell_page_script();

// A library of the artifact pages ("marked.min.js", "mermaid.min.js"),
// compiled in apart from the UI table, so the app protocol never serves it.
// Each is unpacked at most once per run, on first use; none for another name.
std::optional<std::string_view> page_library(std::string_view name);

}  // namespace velka::shell
