#pragma once
// The artifact server: a small HTTP/1.1 server on 127.0.0.1 and a port the
// system picks, started by the first page that is opened and kept until the
// program ends. Every URL starts with the run's server key; each opened page
// version gets a page token of its own, under which the page, its data
// (`state.json`) and its comment endpoint are reached. Comments wait in a
// queue of at most 20 records until the main window takes them. One thread
// accepts (`velka-artifacts`), one thread per connection serves exactly one
// request (`velka-artifact`); a quarter of the descriptors at most go to
// connections, and a request must arrive within its time however slowly it
// trickles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_state.hpp"
#include "common/result.hpp"
#include "json/value.hpp"
#include "records/artifact_pages.hpp"

namespace velka::artifacts {

// What the server gives for one registered page version.
struct ArtifactPage {
  std::string url;
  std::string origin;
  std::string title;
  std::vector<records::Version> versions;
  uint32_t version = 0;
  records::ArtifactKind kind = records::ArtifactKind::kHtml;
  std::string token;
};

// The page's reply text without its token: url, origin, title, kind, version,
// versions (each n, created, note), in this order.
std::string to_json_artifact_url(const ArtifactPage& page);

// Starts the server if needed and registers a new page token for the version
// (the highest one when none is given, 1 for an artifact without versions).
Result<ArtifactPage> open_artifact_page(ArtifactServer& server, std::string_view project,
                                        std::string_view id, std::optional<uint32_t> version);

// Forgets the token's page and comment target; a token that is not
// registered, a server that has not started or a broken lock is no error.
void revoke_page_token(ArtifactServer& server, std::string_view token);

// A copy of the queued comments, oldest first; empty before the server started.
Result<std::vector<json::Value>> artifact_comments(ArtifactServer& server);

// Removes every queued comment whose `id` is the given text.
Result<void> remove_artifact_comment(ArtifactServer& server, std::string_view id);

// Removes from the list every entry whose `id` member is a text equal to `id`;
// the others keep their order.
void remove_by_id(std::vector<json::Value>& entries, std::string_view id);

// The value of the first header line of the head whose name equals `name`
// without regard to ASCII case, trimmed; the request line is never one.
std::optional<std::string> find_header(std::string_view head, std::string_view name);

// For tests: the next start of the server fails at binding its listener with
// the system's text of `error_number`.
void fail_next_artifact_server_bind(int error_number);

}  // namespace velka::artifacts
