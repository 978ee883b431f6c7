#pragma once
// The wrappers of the speech settings, speech output and speech recognition
// commands.

#include "app/command_context.hpp"

namespace velka::app {

CommandResult cmd_speech_settings_get(CommandContext& ctx);
CommandResult cmd_speech_settings_set(CommandContext& ctx);
CommandResult cmd_speech_api_key_set(CommandContext& ctx);
CommandResult cmd_speech_tts_api_key_set(CommandContext& ctx);
CommandResult cmd_speech_tts_synthesize(CommandContext& ctx);
CommandResult cmd_speech_tts_preview(CommandContext& ctx);
CommandResult cmd_speech_tts_stream(CommandContext& ctx);
CommandResult cmd_speech_tts_stop(CommandContext& ctx);
CommandResult cmd_speech_transcribe(CommandContext& ctx);
CommandResult cmd_speech_transcribe_stream(CommandContext& ctx);
CommandResult cmd_speech_test(CommandContext& ctx);

}  // namespace velka::app
