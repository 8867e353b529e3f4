#include "channels/hs_channels.h"

#include <nlohmann/json.hpp>

namespace cv {

Result<Json> hs_status_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> hs_pick_dir(ChannelCall& call) { return not_built_yet(call); }
Result<Json> hs_enable_log(ChannelCall& call) { return not_built_yet(call); }
Result<Json> hs_logs(ChannelCall& call) { return not_built_yet(call); }
Result<Json> replay_list(ChannelCall& call) { return not_built_yet(call); }
Result<Json> replay_pick_file(ChannelCall& call) { return not_built_yet(call); }
Result<Json> replay_start(ChannelCall& call) { return not_built_yet(call); }
Result<Json> replay_stop(ChannelCall& call) { return not_built_yet(call); }
Result<Json> replay_speed(ChannelCall& call) { return not_built_yet(call); }

}  // namespace cv
