#include "app/command_context.hpp"

#include "json/write.hpp"

namespace velka::app {

CommandResult reply_text(std::string_view text) {
  return CommandReply(json::quote(text));
}
CommandResult reply_bool(bool value) {
  return CommandReply(std::string(value ? "true" : "false"));
}

std::string missing_state_text(std::string_view param, std::string_view cmd) {
  std::string out = "state not managed for field `";
  out.append(param);
  out += "` on command `";
  out.append(cmd);
  out += "`. You must call `.manage()` before using this command";
  return out;
}

Result<const json::Value*> arg_value(const CommandContext& ctx, std::string_view key) {
  auto v = command_arg_lookup(ctx.cmd(), key, ctx.call.args());
  if (!v) return fail(invalid_args_text(key, ctx.cmd(), v.error()));
  return *v;
}

Result<const json::Value*> arg_optional_value(const CommandContext& ctx, std::string_view key) {
  auto v = command_arg_lookup_optional(ctx.cmd(), key, ctx.call.args());
  if (!v) return fail(invalid_args_text(key, ctx.cmd(), v.error()));
  return *v;
}

namespace {

template <class T>
Result<T> decode(const CommandContext& ctx, std::string_view key) {
  const json::Value* v = VELKA_TRY(arg_value(ctx, key));
  auto r = json::from_value<T>(*v);
  if (!r) return fail(invalid_args_text(key, ctx.cmd(), r.error()));
  return std::move(*r);
}

}  // namespace

Result<std::string> arg_text(const CommandContext& ctx, std::string_view key) {
  return decode<std::string>(ctx, key);
}

Result<std::optional<std::string>> arg_optional_text(const CommandContext& ctx,
                                                     std::string_view key) {
  return arg_optional_record<std::string>(ctx, key);
}

Result<bool> arg_bool(const CommandContext& ctx, std::string_view key) {
  return decode<bool>(ctx, key);
}

Result<std::optional<bool>> arg_optional_bool(const CommandContext& ctx, std::string_view key) {
  return arg_optional_record<bool>(ctx, key);
}

Result<int64_t> arg_i64(const CommandContext& ctx, std::string_view key) {
  return decode<int64_t>(ctx, key);
}

Result<uint64_t> arg_u64(const CommandContext& ctx, std::string_view key) {
  return decode<uint64_t>(ctx, key);
}

Result<std::string> arg_bytes(const CommandContext& ctx, std::string_view key) {
  // Read out of the call's text by the shell; an empty array stands there.
  if (const std::string* taken = ctx.call.taken_bytes(key)) {
    VELKA_TRY(arg_value(ctx, key));
    return *taken;
  }
  auto bytes = VELKA_TRY(decode<std::vector<uint8_t>>(ctx, key));
  return std::string(bytes.begin(), bytes.end());
}

Result<json::Value> arg_any(const CommandContext& ctx, std::string_view key) {
  const json::Value* v = VELKA_TRY(arg_value(ctx, key));
  return *v;
}

Result<shell::Channel> arg_channel(const CommandContext& ctx, std::string_view key) {
  const json::Value* v = VELKA_TRY(arg_value(ctx, key));
  std::optional<uint32_t> id;
  if (v->is_string()) id = shell::Channel::parse_id(v->as_string());
  if (!id) {
    return fail(invalid_args_text(key, ctx.cmd(), "invalid channel value"));
  }
  return shell::Channel(&ctx.app, ctx.call.webview_label(), *id);
}

Result<std::string> calling_webview_window(const CommandContext& ctx) {
  const std::string& window = ctx.call.window_label();
  for (const auto& view : ctx.app.webview_labels_of(window)) {
    if (view != window) return fail("current webview is not a WebviewWindow");
  }
  return window;
}

void send_reply(const shell::Invoke& call, CommandResult result) {
  if (!result) {
    call.reject(std::move(result).error());
    return;
  }
  if (auto* raw = std::get_if<RawReply>(&*result)) {
    call.resolve_raw(std::move(raw->bytes));
  } else {
    call.resolve_json(std::move(std::get<std::string>(*result)));
  }
}

}  // namespace velka::app
