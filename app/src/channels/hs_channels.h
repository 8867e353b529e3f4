// Hearthstone and replay channels.
#pragma once

#include "channels/dispatcher.h"

namespace cv {

// The arms that wait on the engine answer through the reply; the two that
// only read a file or open a dialog answer in place (on the blocking pool).
void hs_status_later(ChannelCall& call, ChannelReply reply);
void hs_pick_dir_later(ChannelCall& call, ChannelReply reply);
void hs_enable_log_later(ChannelCall& call, ChannelReply reply);
void hs_logs_later(ChannelCall& call, ChannelReply reply);
Result<Json> replay_list(ChannelCall& call);
Result<Json> replay_pick_file(ChannelCall& call);
void replay_start_later(ChannelCall& call, ChannelReply reply);
void replay_stop_later(ChannelCall& call, ChannelReply reply);
void replay_speed_later(ChannelCall& call, ChannelReply reply);

}  // namespace cv
