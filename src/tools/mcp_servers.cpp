/*
 * Checks server records and stores or deletes them in the registry, its file and the credential
 * store. Saving resolves projects and checks the token first, then settles the profile, validates
 * and writes under one registry lock. Deleting writes a shortened list and takes it over only
 * afterwards. Both turn to the credential store last, once the list is written and the lock
 * released. The validation changes nothing and accepts a record without an id, so it also fits
 * records that are not stored yet.
 */
#include "tools/mcp_servers.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/ids.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "tools/mcp_tokens.hpp"

namespace velka::tools {

namespace {

constexpr std::string_view kIcons[] = {"plug",   "mail",    "code",     "star",    "globe",
                                       "folder", "network", "database", "calendar"};
constexpr std::string_view kAgents[] = {"codex", "claude", "harness"};
constexpr std::string_view kTransportText = "MCP-Transport muss stdio oder http sein.";

bool valid_name(std::string_view name) {
  // Bytes are counted, which equals characters here because only ASCII passes below. A name of 60
  // is accepted, one of 61 is not.
  if (name.empty() || name.size() > 60) return false;
  // Taken by the program: its own tool bridge and the computer-use server.
  if (ascii_iequals(name, "velka") || ascii_iequals(name, "velka-computer")) return false;
  // Explicit ranges keep the result independent of the locale, and they exclude spaces, dots and
  // letters such as "ü".
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Result<void> validate_stdio(const records::McpServer& server) {
  // A command of white space alone counts as empty, but trimming is only for this test; the record
  // keeps its text. The limits are in bytes, and empty arguments are allowed.
  if (platform::trim_white_space(server.command).empty() || server.command.size() > 500 ||
      server.args.size() > 32 ||
      std::any_of(server.args.begin(), server.args.end(),
                  [](const std::string& a) { return a.size() > 2000; })) {
    return fail(std::string(kTransportText));
  }
  return {};
}

Result<void> validate_http(const records::McpServer& server) {
  // Tested before parsing, so an overlong address never reaches the parser.
  if (server.url.size() > 2000) return fail("MCP-Adresse ist zu lang.");
  auto url = platform::parse_url(server.url);
  if (!url) return fail("Ungültige MCP-Adresse.");
  // An address is written into the server list file as it stands, credentials included, whereas
  // the token goes to the credential store.
  if (!url->username.empty() || !url->password.empty()) {
    return fail("MCP-Anmeldedaten gehören nicht in die Adresse.");
  }
  // Plain http only to this machine, by the host as the parser normalised it.
  const std::string host = url->host.value_or("");
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (url->scheme != "https" && !(url->scheme == "http" && local)) {
    return fail("MCP-Adressen müssen HTTPS verwenden (außer lokal).");
  }
  return {};
}

}  // namespace

Result<void> validate_mcp_server(const records::McpServer& server) {
  // The order of the checks decides which message a record with several errors gets. An empty icon
  // is allowed and means none was chosen.
  if (!server.icon.empty() &&
      std::find(std::begin(kIcons), std::end(kIcons), server.icon) == std::end(kIcons)) {
    return fail("Unbekanntes MCP-Symbol.");
  }
  // Counts Unicode scalars, not bytes, so "ü" uses one of the 2,000 although it takes two bytes in
  // UTF-8.
  if (count_scalars(server.usage_rule) > 2000) {
    return fail("Die Nutzungsregel darf maximal 2.000 Zeichen enthalten.");
  }
  if (count_scalars(server.description) > 200) {
    return fail("Die Kurzbeschreibung darf maximal 200 Zeichen enthalten.");
  }
  if (server.skill_ids.size() > 20 ||
      !std::all_of(server.skill_ids.begin(), server.skill_ids.end(),
                   [](const std::string& id) { return is_uuid_form(id); })) {
    return fail("Ungültige Skill-Zuordnung (maximal 20).");
  }
  if (!valid_name(server.name)) return fail("Ungültiger MCP-Name.");
  // An empty id marks a new record; saving assigns one only after this validation has passed.
  if (!server.id.empty() && !is_uuid_form(server.id)) return fail("Ungültige MCP-ID.");
  // The size test comes first, so that agents[0] exists when it is looked up.
  if (server.agents.size() != 1 ||
      std::find(std::begin(kAgents), std::end(kAgents), server.agents[0]) == std::end(kAgents)) {
    return fail("Genau ein Agent muss gewählt werden.");
  }
  if (server.projects.empty() || server.projects.size() > 32 ||
      std::any_of(server.projects.begin(), server.projects.end(),
                  [](const std::string& p) { return p.empty(); })) {
    return fail("Genau ein Projekt muss gewählt werden.");
  }
  if (server.transport == "stdio") return validate_stdio(server);
  if (server.transport == "http") return validate_http(server);
  return fail(std::string(kTransportText));
}

Result<records::McpServer> mcp_server_save(McpRegistry& registry, workspace::Workspace& workspace,
                                           records::McpServer server,
                                           const std::optional<std::string>& bearer_token,
                                           platform::CredentialBackend& credentials) {
  // Resolved before the registry is locked: the project registry has a lock
  // of its own.
  for (std::string& project : server.projects) {
    // Replaced in the function's own copy, so validation, the file and the returned record all see
    // the resolved project.
    project = VELKA_TRY(workspace::resolve_project(workspace, project));
  }
  // A line break would end the HTTP header line the token is sent in. Checking before the lock
  // means a refused token leaves the server list untouched.
  if (bearer_token && (bearer_token->size() > kMaxMcpTokenBytes ||
                       bearer_token->find_first_of("\r\n") != std::string::npos)) {
    return fail("Ungültiger MCP-Token.");
  }
  {
    // One lock holds the profile store and the servers: taking it covers
    // both, in their order, across the write.
    auto data = VELKA_TRY(registry.data.lock());
    // Refers into the locked data, so it must not be used after the lock is released.
    const std::string& active = data->profiles.active;
    // A new record sent without a profile lands in the active one; a stored
    // record keeps the profile it names.
    if (server.profile_id.empty() ||
        (server.id.empty() && server.profile_id == records::default_profile_id())) {
      // With "work" active, a new record naming the default profile moves to "work". A stored
      // record naming the default profile is left alone and refused by the next check.
      server.profile_id = active;
    }
    if (server.profile_id != active) {
      return fail("Dieser MCP gehört zu einem anderen Profil. Bitte die Übersicht neu öffnen.");
    }
    VELKA_TRY(validate_mcp_server(server));
    // Assigned before the list is searched, so a new record has an id of its own, matches no entry
    // and is appended.
    if (server.id.empty()) server.id = uuid_v4();
    std::vector<records::McpServer>& servers = data->servers;
    if (records::has_duplicate_mcp_name(servers, server.profile_id, server.id, server.name)) {
      return fail("Ein MCP-Server mit diesem Namen existiert bereits.");
    }
    if (records::has_conflicting_mcp_entry(servers, server.id, server.profile_id)) {
      return fail("MCP gehört zu einem anderen Profil.");
    }
    // Changed in place and put back when the write fails, so the held list
    // always equals the last file written.
    std::optional<size_t> at = records::position_of_str(servers, server.id);
    std::optional<records::McpServer> previous;
    if (at) {
      // A stored record is replaced at its position, which keeps the file order. The new record is
      // copied in, since it is still needed for the token and the return value.
      previous = std::exchange(servers[*at], server);
    } else {
      servers.push_back(server);
    }
    if (auto written = save_mcp_servers(registry.servers_file, servers); !written) {
      if (at) {
        servers[*at] = std::move(*previous);
      } else {
        // Removes exactly the record appended above, because the lock has been held since then.
        servers.pop_back();
      }
      return fail(written.error());
    }
  }
  // Needs the id assigned above. Without a token argument the stored token stays as it is; if
  // storing one fails, the call fails although the record is already saved.
  if (bearer_token) VELKA_TRY(mcp_token_save(server, *bearer_token, credentials));
  return server;
}

Result<void> mcp_server_delete(McpRegistry& registry, std::string_view id,
                               platform::CredentialBackend& credentials) {
  {
    auto data = VELKA_TRY(registry.data.lock());
    const std::string& active = data->profiles.active;
    // The profile is part of the test, so an id that belongs only to another profile is reported
    // as not found.
    if (std::none_of(data->servers.begin(), data->servers.end(), [&](const records::McpServer& s) {
          return s.id == id && s.profile_id == active;
        })) {
      return fail("MCP nicht im aktiven Profil gefunden.");
    }
    // Built as a separate list, so a failed write leaves the held one unchanged and nothing has to
    // be put back.
    std::vector<records::McpServer> kept;
    kept.reserve(data->servers.size());
    for (const records::McpServer& s : data->servers) {
      if (s.id != id) kept.push_back(s);
    }
    VELKA_TRY(save_mcp_servers(registry.servers_file, kept));
    // Taken over only after the write, still under the same lock, so no other caller sees a list
    // that differs from the file.
    data->servers = std::move(kept);
  }
  // Comes last: were the token removed first and the write then failed, the server would stay
  // listed without its token.
  return mcp_token_remove(id, credentials);
}

}  // namespace velka::tools
