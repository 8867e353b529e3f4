// Account and own-server channels.
#pragma once

#include "channels/dispatcher.h"

namespace cv {

Result<Json> auth_login_channel(ChannelCall& call);
Result<Json> auth_register_channel(ChannelCall& call);
// Local work stays off the network pool: a logout with no login is a save.
void auth_logout_later(ChannelCall& call, ChannelReply reply);
Result<Json> server_status_channel(ChannelCall& call);
Result<Json> server_test_channel(ChannelCall& call);
Result<Json> server_sync_channel(ChannelCall& call);
Result<Json> server_retrust_channel(ChannelCall& call);

}  // namespace cv
