#include "app/command_args.hpp"

namespace velka::app {
namespace {

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command);
  out.append(" expected a value for key ");
  out.append(key);
  out.append(" but the IPC call used a bytes payload");
  return out;
}

}  // namespace

Result<const json::Value*> command_arg_lookup(std::string_view command, std::string_view key,
                                              const json::Value* args) {
  if (key.empty()) {
    return fail("command " + std::string(command) +
                " has an argument with no name with a non-optional value");
  }
  if (args == nullptr) return fail(bytes_payload_text(command, key));
  const json::Value* member = args->find(key);
  if (member == nullptr) {
    return fail("command " + std::string(command) + " missing required key " + std::string(key));
  }
  return member;
}

Result<const json::Value*> command_arg_lookup_optional(std::string_view command,
                                                       std::string_view key,
                                                       const json::Value* args) {
  if (args == nullptr) return fail(bytes_payload_text(command, key));
  const json::Value* member = args->find(key);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command);
  out.append("`: ");
  out.append(reason);
  return out;
}

}  // namespace velka::app
