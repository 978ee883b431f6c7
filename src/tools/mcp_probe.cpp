/*
 * Asks an external script which tools a server offers and turns its answer into names or a
 * message. A server test builds the request from the registry entry and its token headers,
 * run_mcp_probe finds the paths and moves to a blocking thread, and mcp_probe_blocking starts the
 * script, sends the request, closes the input, reads the output and waits, in that order. The exit
 * status decides how the output is read: as an array of names on success, otherwise for its
 * `error` member.
 */
#include "tools/mcp_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/blocking.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/bridge_paths.hpp"
#include "platform/process.hpp"
#include "records/mcp_server.hpp"
#include "tools/mcp_registry.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeneralFailure =
    "MCP-Verbindung fehlgeschlagen. Bitte MCP-Adresse und Transport des Servers prüfen.";

// One failure kind as the script spells it, matched exactly, and the message shown for it.
struct FailureKind {
  std::string_view kind;
  std::string_view text;
};

constexpr FailureKind kFailureKinds[] = {
    {"timeout", "MCP-Server hat innerhalb von 30 Sekunden nicht geantwortet."},
    {"command-not-found", "MCP-Startprogramm nicht gefunden. Bitte den Programmpfad prüfen."},
    {"unreachable",
     "MCP-Server nicht erreichbar. Bitte prüfen, ob das Programm läuft und Adresse sowie Port "
     "stimmen."},
    {"not-found", "MCP-Endpunkt nicht gefunden (HTTP 404). Bitte die Adresse prüfen."},
    {"forbidden", "MCP-Zugriff verweigert (HTTP 403). Bitte Berechtigungen des Tokens prüfen."},
    {"unauthorized",
     "MCP-Server verlangt eine Anmeldung (HTTP 401). Bitte den Bearer-Token eintragen und erneut "
     "testen."},
};

// Reads the pipe to its end; false on a read error.
bool read_to_end(int fd, std::string& out) {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes are collected undecoded, so a character split between two reads is whole again in the
    // result.
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string mcp_probe_failure_text(const json::Value* kind) {
  // A missing kind and one that is not a string both end as null here and fall through to the
  // general text.
  const std::string* text = kind != nullptr ? kind->get_string() : nullptr;
  if (text != nullptr) {
    for (const FailureKind& known : kFailureKinds) {
      if (*text == known.kind) return std::string(known.text);
    }
  }
  return std::string(kGeneralFailure);
}

Result<std::vector<std::string>> mcp_probe_blocking(const fs::path& node, const fs::path& script,
                                                    const json::Value& request) {
  platform::SpawnOptions options;
  options.argv = {node.string(), script.string()};
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  // Diagnostics of the script are dropped, so they cannot mix with the answer or fill a pipe that
  // nobody reads.
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  if (!child) return fail("MCP-Test konnte nicht starten.");
  if (!child->has_stdin()) return fail("MCP-Testeingabe fehlt.");
  if (!child->write_stdin(json::to_text(request))) {
    // The script is left to end on its own; the program's reaper collects it.
    child->release();
    return fail("MCP-Testdaten konnten nicht übertragen werden.");
  }
  // Gives the script its end of input; one that reads to the end would otherwise wait forever, and
  // so would the read below.
  child->close_stdin();
  platform::UniqueFd out = child->take_stdout();
  std::string output;
  // Reading comes before waiting: a script with more output than the pipe holds blocks until
  // someone reads, and would never exit if it were waited for first.
  bool read = read_to_end(out.get(), output);
  // Waited for even after a failed read, so that the child is collected on this path too.
  platform::ExitStatus status = child->wait();
  if (!read) return fail("MCP-Test konnte nicht abgeschlossen werden.");

  if (status.success()) {
    auto value = json::parse(output);
    if (!value) return fail("Ungültige MCP-Testantwort.");
    if (!value->is_array()) return fail("Ungültige MCP-Werkzeugliste.");
    std::vector<std::string> names;
    // Elements that are not strings are skipped: ["a", 3, "b"] gives a and b. An empty array is a
    // success with no names.
    for (const json::Value& element : value->as_array()) {
      if (const std::string* name = element.get_string()) names.push_back(*name);
    }
    return names;
  }
  // With {"error": "timeout"} the result is the 30-second message; output that is not JSON gives
  // the general one.
  auto value = json::parse(output);
  return fail(mcp_probe_failure_text(value ? value->find("error") : nullptr));
}

Result<std::vector<std::string>> run_mcp_probe(const json::Value& request) {
  fs::path bridge = VELKA_TRY(platform::claude_bridge_script());
  fs::path script = bridge.parent_path() / "mcp-probe.mjs";
  fs::path node = platform::node_runtime_path();
  // The lambda holds references to locals and to the caller's request, which works because this
  // call returns only with the lambda's result.
  return blocking_value([&] { return mcp_probe_blocking(node, script, request); });
}

Result<json::Value> mcp_server_test_request(McpRegistry& registry, std::string_view id,
                                            platform::CredentialBackend& credentials) {
  // These are copies of the active profile's servers, so the registry is unlocked again before the
  // credential store is asked, and an id from another profile is not found.
  auto servers = VELKA_TRY(mcp_server_list(registry));
  auto found = std::find_if(servers.begin(), servers.end(),
                            [&](const records::McpServer& s) { return s.id == id; });
  if (found == servers.end()) return fail("MCP-Server nicht gefunden.");
  json::Value request = records::mcp_server_to_value(*found);
  json::Value headers = VELKA_TRY(mcp_bearer_header(*found, credentials));
  // Replaces any `headers` member already there, so the request carries just what the credential
  // lookup gave.
  request.as_object().insert_or_assign("headers", std::move(headers));
  return request;
}

Result<std::vector<std::string>> mcp_server_test(McpRegistry& registry, std::string_view id,
                                                 platform::CredentialBackend& credentials) {
  return run_mcp_probe(VELKA_TRY(mcp_server_test_request(registry, id, credentials)));
}

}  // namespace velka::tools
