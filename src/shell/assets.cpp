#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "common/diag.hpp"
#include "embedded_assets.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/http_server.hpp"

namespace velka::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The Brotli decoder is opened at the first page served: the headless shell,
// which serves none, never maps it.
#define VELKA_BROTLI_FUNCTIONS(X) X(BrotliDecoderDecompress)
VELKA_BROTLI_FUNCTIONS(VELKA_LIBRARY_FUNCTION)

VELKA_LIBRARY_BINDER(bind_brotli, "libbrotlidec.so.1", VELKA_BROTLI_FUNCTIONS)

// Without the decoder no page can be served; that is said once, and each
// page asked for is not found.
bool brotli_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    auto bound = bind_brotli();
    ready = bound.has_value();
    if (!bound) {
      write_stderr_line("Velka: Die eingebetteten Seiten können nicht entpackt werden: " +
                        bound.error());
    }
  });
  return ready;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  if (!brotli_ready()) return std::nullopt;
  std::string out(file.size, '\0');
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(
          file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()),
          &decoded, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

const Assets& Assets::embedded() {
  static const Assets assets([] {
    std::vector<EmbeddedFile> files;
    for (std::size_t i = 0; i < generated::kUiFileCount; ++i)
      files.push_back(generated::kUiFiles[i]);
    return files;
  }());
  return assets;
}

Assets::Assets(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

const EmbeddedFile* Assets::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> Assets::read(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (f == nullptr) return std::nullopt;
  return decompress(*f);
}

std::vector<std::string_view> Assets::paths() const {
  std::vector<std::string_view> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

std::optional<ServedAsset> Assets::serve(std::string_view request_path) const {
  std::string path = platform::percent_decode(request_path).value_or(std::string(request_path));
  if (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::vector<std::string> candidates;
  if (path.empty()) {
    candidates.push_back("/index.html");
  } else {
    candidates.push_back("/" + path);
    candidates.push_back("/" + path + ".html");
    candidates.push_back("/" + path + "/index.html");
    candidates.push_back("/index.html");
  }
  for (const auto& c : candidates) {
    const EmbeddedFile* f = find(c);
    if (f == nullptr) continue;
    auto bytes = decompress(*f);
    if (!bytes) return std::nullopt;
    return ServedAsset{c, content_type_for(c), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view path) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& row : kTypes) {
    if (ends_with(path, row.ext)) return std::string(row.type);
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view page_path,
                                    std::string_view extra_script_source,
                                    std::string_view frame_sources) {
  std::string scripts = "'self'";
  for (std::size_t i = 0; i < generated::kPageScriptHashCount; ++i) {
    const PageScriptHashes& page = generated::kPageScriptHashes[i];
    if (page.path == page_path && !page.sources.empty()) {
      scripts += ' ';
      scripts += page.sources;
    }
  }
  if (!extra_script_source.empty()) {
    scripts += ' ';
    scripts += extra_script_source;
  }
  // The main page shows the web images that agents name in their answers
  // (public https addresses only; the chat checks them before loading).
  std::string_view images =
      page_path == "/index.html" ? "'self' data: blob: https:" : "'self' data: blob:";
  // Speech output and the voice sample play from blob addresses.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src " + std::string(images) +
         "; media-src 'self' blob:; connect-src 'self'; " +
         (frame_sources.empty() ? std::string()
                                : "frame-src " + std::string(frame_sources) + "; ") +
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string_view shell_page_script() {
  return generated::kShellPageScript;
}

std::optional<std::string_view> page_library(std::string_view name) {
  struct Unpacked {
    std::once_flag once;
    std::optional<std::string> bytes;
  };
  static Unpacked unpacked[2];
  for (std::size_t i = 0; i < generated::kPageLibraryCount && i < std::size(unpacked); ++i) {
    const EmbeddedFile& file = generated::kPageLibraries[i];
    if (file.path != name) continue;
    std::call_once(unpacked[i].once, [&] { unpacked[i].bytes = decompress(file); });
    if (!unpacked[i].bytes) return std::nullopt;
    return std::string_view(*unpacked[i].bytes);
  }
  return std::nullopt;
}

}  // namespace velka::shell
