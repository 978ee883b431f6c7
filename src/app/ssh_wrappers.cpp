#include "app/ssh_wrappers.hpp"

#include "common/blocking.hpp"
#include "tools/ssh_host_keys.hpp"
#include "tools/ssh_profiles.hpp"
#include "tools/ssh_remote.hpp"

namespace velka::app {

CommandResult cmd_ssh_profile_list(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  return reply_record(VELKA_TRY(tools::ssh_profile_list(*store)));
}

CommandResult cmd_ssh_profile_save(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  auto profile = VELKA_TRY(arg_record<records::SshProfile>(ctx, "profile"));
  return reply_record(VELKA_TRY(tools::ssh_profile_save(*store, std::move(profile))));
}

CommandResult cmd_ssh_profile_delete(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  VELKA_TRY(tools::ssh_profile_delete(*store, id));
  return reply_null();
}

CommandResult cmd_ssh_host_inspect(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto profile = VELKA_TRY(tools::find_ssh_profile(*store, id));
  return reply_record(
      VELKA_TRY(blocking_value([&] { return tools::inspect_host_keys_blocking(profile); })));
}

CommandResult cmd_ssh_host_trust(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string fingerprint = VELKA_TRY(arg_text(ctx, "fingerprint"));
  auto profile = VELKA_TRY(tools::find_ssh_profile(*store, id));
  auto known_hosts = store->known_hosts_file;
  VELKA_TRY(blocking_value(
      [&] { return tools::trust_host_key_blocking(profile, fingerprint, known_hosts); }));
  return reply_null();
}

CommandResult cmd_ssh_run(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  std::string command = VELKA_TRY(arg_text(ctx, "command"));
  auto profile = VELKA_TRY(tools::find_ssh_profile(*store, id));
  auto known_hosts = store->known_hosts_file;
  return reply_text(VELKA_TRY(
      blocking_value([&] { return tools::ssh_run_blocking(profile, known_hosts, command); })));
}

CommandResult cmd_ssh_test(CommandContext& ctx) {
  auto store = VELKA_TRY(take_state<tools::SshProfileStore>(ctx, "store"));
  std::string id = VELKA_TRY(arg_text(ctx, "id"));
  auto profile = VELKA_TRY(tools::find_ssh_profile(*store, id));
  auto known_hosts = store->known_hosts_file;
  return reply_text(
      VELKA_TRY(blocking_value([&] { return tools::ssh_test_blocking(profile, known_hosts); })));
}

}  // namespace velka::app
