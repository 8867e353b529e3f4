// The question, the settings window, the current game, speech and the
// model test.
#pragma once

#include "channels/dispatcher.h"

namespace cv {

Result<Json> ask_channel(ChannelCall& call);
Result<Json> open_settings_channel(ChannelCall& call);
void game_current_later(ChannelCall& call, ChannelReply reply);  // waits on the engine
// Answers through the callback once the speech worker rendered the text.
void tts_synth_later(ChannelCall& call, ChannelReply reply);
Result<Json> tts_voices(ChannelCall& call);
Result<Json> llm_test(ChannelCall& call);

}  // namespace cv
