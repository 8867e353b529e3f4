// The two page commands: cv_send, answered at once on the main thread, and
// cv_invoke, handed to the dispatcher off the main thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "channels/channel_args.h"
#include "channels/dispatcher.h"

namespace cv {

using Json = nlohmann::json;

class App;
struct PageCall;
struct Shared;

// Runs one cv_invoke call off the calling thread and answers through
// `reply`: as a task on a worker of the runtime; only arms that block run on
// the blocking pool.
void route_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                  ChannelReply reply);

// Registered with the shell; finds Shared in its managed state.
void invoke_handler(App& app, PageCall& call);

// win:min, win:close (the calling window), overlay:hide, overlay:mouse; any
// other channel does nothing. app may be null (tests without windows).
void cv_send(App* app, const std::string& window, const std::string& channel, const Json& args, Shared& shared);

}  // namespace cv
