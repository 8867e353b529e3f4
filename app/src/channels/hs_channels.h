// Hearthstone and replay channels.
#pragma once

#include "channels/dispatcher.h"

namespace cv {

Result<Json> hs_status_channel(ChannelCall& call);
Result<Json> hs_pick_dir(ChannelCall& call);
Result<Json> hs_enable_log(ChannelCall& call);
Result<Json> hs_logs(ChannelCall& call);
Result<Json> replay_list(ChannelCall& call);
Result<Json> replay_pick_file(ChannelCall& call);
Result<Json> replay_start(ChannelCall& call);
Result<Json> replay_stop(ChannelCall& call);
Result<Json> replay_speed(ChannelCall& call);

}  // namespace cv
