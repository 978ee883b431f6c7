/*
 * Converts MCP server records between JSON text, parsed values and structs, and answers lookup
 * questions about a list of them. The conversions all rest on one key table, while the field
 * numbering uses a separate key list that has to be kept in step with it. The list questions are
 * linear scans over a borrowed span: they change nothing, and an empty list yields false or no
 * position.
 */
#include "records/mcp_server.hpp"

#include "common/ascii.hpp"

namespace velka::records {
namespace {

// The keys by field number, in declared order.
constexpr std::string_view kKeys[kMcpServerFieldCount] = {
    "id",      "profileId", "name", "description", "icon",   "usageRule", "transport",
    "command", "args",      "url",  "projects",    "agents", "enabled",   "skillIds",
};

}  // namespace

const json::Codec& json_codec(const McpServer*) {
  using R = McpServer;
  using json::kDefault;
  // A new field needs a row here, an entry at the same place in kKeys and a higher
  // kMcpServerFieldCount. If only the count grew, the last kKeys element would be an empty view,
  // and an empty key would then be taken for a field.
  static const json::Record<R> record("McpServer", {
                                                       {"id", &R::id},
                                                       {"profileId", &R::profile_id, kDefault},
                                                       {"name", &R::name},
                                                       {"description", &R::description, kDefault},
                                                       {"icon", &R::icon, kDefault},
                                                       {"usageRule", &R::usage_rule, kDefault},
                                                       {"transport", &R::transport},
                                                       {"command", &R::command, kDefault},
                                                       {"args", &R::args, kDefault},
                                                       {"url", &R::url, kDefault},
                                                       {"projects", &R::projects, kDefault},
                                                       {"agents", &R::agents, kDefault},
                                                       {"enabled", &R::enabled, kDefault},
                                                       {"skillIds", &R::skill_ids, kDefault},
                                                   });
  return record;
}

// The index in kKeys is the field number: "command" gives 7. The count doubles as the "not found"
// result, so callers must check for it before using the number as an index.
size_t mcp_server_field(std::string_view key) {
  for (size_t i = 0; i < kMcpServerFieldCount; ++i) {
    if (kKeys[i] == key) return i;
  }
  return kMcpServerFieldCount;
}

Result<McpServer> mcp_server_from_text(std::string_view text) {
  return json::from_text<McpServer>(text);
}

Result<std::vector<McpServer>> mcp_servers_from_text(std::string_view text) {
  return json::from_text<std::vector<McpServer>>(text);
}

Result<McpServer> mcp_server_from_value(const json::Value& value) {
  return json::from_value<McpServer>(value);
}

Result<McpServer> mcp_server_from_value(json::Value&& value) {
  // A named rvalue reference is an lvalue, so without std::move this would pass the value on as
  // the const overload does. Callers should not rely on the contents of `value` afterwards.
  return json::from_value<McpServer>(std::move(value));
}

std::string serialize_mcp_server(const McpServer& server, json::Layout layout) {
  return json::to_text(server, layout);
}

std::string serialize_mcp_servers(std::span<const McpServer> servers, json::Layout layout) {
  json::TextWriter out(layout);
  // The null pointer only selects the overload by its type. Writing the elements through the codec
  // lets a span be serialised without first copying it into a vector.
  const json::Codec& codec = json_codec(static_cast<const McpServer*>(nullptr));
  out.begin_array();
  for (const McpServer& s : servers) codec.write_text(out, &s);
  out.end_array();
  return out.take();
}

json::Value mcp_server_to_value(const McpServer& server) {
  return json::to_value(server);
}

bool has_duplicate_mcp_name(std::span<const McpServer> servers, std::string_view profile,
                            std::string_view id, std::string_view name) {
  for (const McpServer& s : servers) {
    // Skipping the server's own id lets it be saved again under its present name. With server "a"
    // named "Files" in the profile, asking for "files" gives true for id "b" and false for id "a".
    // An empty id, as an unsaved server has, is compared with every saved one.
    if (s.profile_id == profile && s.id != id && ascii_iequals(s.name, name)) {
      return true;
    }
  }
  return false;
}

bool has_conflicting_mcp_entry(std::span<const McpServer> servers, std::string_view id,
                               std::string_view profile) {
  for (const McpServer& s : servers) {
    // A match in the same profile does not end the scan, so a later entry with this id in another
    // profile is still found.
    if (s.id == id && s.profile_id != profile) return true;
  }
  return false;
}

// The result is an index into this span and goes stale once servers are inserted, removed or
// reordered.
std::optional<size_t> position_of_str(std::span<const McpServer> servers, std::string_view id) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace velka::records
