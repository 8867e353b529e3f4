// The channel dispatcher: every cv_invoke call of the pages ends here. The
// table below names the 28 channels; each group of arms lives in its own file
// (settings_channels, ask_channels, hs_channels, account_channels).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "channels/channel_args.h"

namespace cv {

using Json = nlohmann::json;

class App;
struct Shared;

// One call as its arm sees it. app is null where no window shell runs (tests);
// arms that need windows or dialogs answer an error then.
struct ChannelCall {
  App* app = nullptr;
  std::shared_ptr<Shared> shared;
  std::string_view channel;
  const ChannelArgs& input;  // the arguments as the channel reads them
};

// An arm may wait (engine jobs, dialogs, the network): the caller runs the
// whole call on the blocking pool, so no worker of the runtime is held.
using ChannelArm = Result<Json> (*)(ChannelCall& call);

// The answer of a call that ends later, called exactly once from any thread.
using ChannelReply = std::function<void(Result<Json>)>;

// An arm that only queues work and answers through the callback: it holds
// no thread while the work runs, so it is called on a worker of the runtime.
using LaterArm = void (*)(ChannelCall& call, ChannelReply reply);

struct ChannelEntry {
  std::string_view name;
  ChannelArm arm;
  LaterArm later = nullptr;  // when set, how page calls are answered
};

// The 28 channels, in the order the pages' reference lists them.
std::span<const ChannelEntry> channel_table();

inline constexpr std::string_view kNotAllowedChannel = "不允许的通道 ";

// The answer of one call: the arm's value or error text. Channel names are
// compared whole and case-sensitively; an unknown one reads no argument.
// An arm that throws fails the call with the runtime's task-failure text.
Result<Json> dispatch_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args);

// The reply, passed on the first time only: for roads where a time-out and
// the work's own answer may both come.
ChannelReply reply_once(ChannelReply reply);

// Whether the channel answers through dispatch_invoke_later.
bool channel_answers_later(const std::string& channel);

// As dispatch_invoke, for a channel that answers later: returns once the
// work is queued; `reply` gets the answer (at once on a bad call).
void dispatch_invoke_later(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                           ChannelReply reply);

// The answer of an arm that is not built yet.
Result<Json> not_built_yet(ChannelCall& call);

}  // namespace cv
