#pragma once
// What a command's wrapper works with: the application, the call, and the
// decoders that take one parameter each. A wrapper takes its parameters in
// order; the first one that cannot be had ends the call with its text and the
// body does not run. Decoding failures read
// "invalid args `{key}` for command `{name}`: {reason}", a missing state object
// "state not managed for field `{name}` on command `{cmd}`. …".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_args.hpp"
#include "common/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "shell/shell.hpp"

namespace velka::app {

struct CommandContext {
  shell::App& app;
  const shell::Invoke& call;
  const std::string& cmd() const { return call.cmd(); }
};

// A reply: JSON text, or raw bytes (image_read).
struct RawReply {
  std::string bytes;
};
using CommandReply = std::variant<std::string, RawReply>;
using CommandResult = Result<CommandReply>;

inline CommandResult reply_null() {
  return CommandReply(std::string("null"));
}
inline CommandResult reply_json(std::string text) {
  return CommandReply(std::move(text));
}
inline CommandResult reply_value(const json::Value& value) {
  return CommandReply(json::to_text(value));
}
template <class T>
CommandResult reply_record(const T& record) {
  return CommandReply(json::to_text(record));
}
CommandResult reply_text(std::string_view text);
CommandResult reply_bool(bool value);

std::string missing_state_text(std::string_view param, std::string_view cmd);

template <class T>
Result<std::shared_ptr<T>> take_state(const CommandContext& ctx, std::string_view param) {
  auto state = ctx.app.state<T>();
  if (!state) return fail(missing_state_text(param, ctx.cmd()));
  return state;
}

// The value of a required key (framed failure on absence or a raw body).
Result<const json::Value*> arg_value(const CommandContext& ctx, std::string_view key);
// The value of an optional key: nullptr when absent or null.
Result<const json::Value*> arg_optional_value(const CommandContext& ctx, std::string_view key);

Result<std::string> arg_text(const CommandContext& ctx, std::string_view key);
Result<std::optional<std::string>> arg_optional_text(const CommandContext& ctx,
                                                     std::string_view key);
Result<bool> arg_bool(const CommandContext& ctx, std::string_view key);
// Missing or null gives none, a boolean its value; anything else is refused.
Result<std::optional<bool>> arg_optional_bool(const CommandContext& ctx, std::string_view key);
Result<int64_t> arg_i64(const CommandContext& ctx, std::string_view key);
Result<uint64_t> arg_u64(const CommandContext& ctx, std::string_view key);
// An array of integers 0 to 255; an empty array gives no bytes.
Result<std::string> arg_bytes(const CommandContext& ctx, std::string_view key);
// Any JSON value, null included; the key must be present.
Result<json::Value> arg_any(const CommandContext& ctx, std::string_view key);
// A per-call channel ("__CHANNEL__:<id>").
Result<shell::Channel> arg_channel(const CommandContext& ctx, std::string_view key);

// A record or enum with a json_codec.
template <class T>
Result<T> arg_record(const CommandContext& ctx, std::string_view key) {
  const json::Value* v = VELKA_TRY(arg_value(ctx, key));
  auto r = json::from_value<T>(*v);
  if (!r) return fail(invalid_args_text(key, ctx.cmd(), r.error()));
  return std::move(*r);
}
template <class T>
Result<std::optional<T>> arg_optional_record(const CommandContext& ctx, std::string_view key) {
  const json::Value* v = VELKA_TRY(arg_optional_value(ctx, key));
  if (v == nullptr) return std::optional<T>();
  auto r = json::from_value<T>(*v);
  if (!r) return fail(invalid_args_text(key, ctx.cmd(), r.error()));
  return std::optional<T>(std::move(*r));
}

// The calling window when every web view in it bears the window's own label
// (a window with one web view of its own name); otherwise the shell's text
// "current webview is not a WebviewWindow".
Result<std::string> calling_webview_window(const CommandContext& ctx);

// Sends a command's result as the call's reply.
void send_reply(const shell::Invoke& call, CommandResult result);

}  // namespace velka::app
