#include "channels/account_channels.h"

#include <nlohmann/json.hpp>

namespace cv {

Result<Json> auth_login_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> auth_register_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> auth_logout_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> server_status_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> server_test_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> server_sync_channel(ChannelCall& call) { return not_built_yet(call); }
Result<Json> server_retrust_channel(ChannelCall& call) { return not_built_yet(call); }

}  // namespace cv
