// The channel dispatcher: every cv_invoke call of the pages ends here. The
// table below names the 28 channels; each group of arms lives in its own file
// (settings_channels, ask_channels, hs_channels, account_channels).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

// An arm that answers in place. Where it runs is its entry's `runs`.
using ChannelArm = Result<Json> (*)(ChannelCall& call);

// The answer of a call that ends later, called exactly once from any thread.
using ChannelReply = std::function<void(Result<Json>)>;

// An arm that only starts its work (engine jobs, blocking tasks) and answers
// through the callback: it holds no thread while it waits, so it is called
// on a worker of the runtime.
using LaterArm = void (*)(ChannelCall& call, ChannelReply reply);

// Where an arm that answers in place runs: a worker of the runtime for
// short work that never waits, the blocking pool for local work that may (a
// dialog, the keyring, a save, a file scan), the network pool for requests,
// so that a provider that never answers cannot hold up a save.
enum class ArmRuns { Worker, Blocking, Network };

struct ChannelEntry {
  std::string_view name;
  ChannelArm arm = nullptr;  // for a channel that answers later, its waiting form
  ArmRuns runs = ArmRuns::Blocking;
  LaterArm later = nullptr;  // when set, page calls are answered through it
};

// The 28 channels, in the order the pages' reference lists them.
std::span<const ChannelEntry> channel_table();

inline constexpr std::string_view kNotAllowedChannel = "不允许的通道 ";

// The answer of one call: the arm's value or error text. Channel names are
// compared whole and case-sensitively; an unknown one reads no argument.
// An arm that throws fails the call with the runtime's task-failure text.
// Waits here for a channel that answers later (tests and tools call this;
// page calls go through route_invoke, which waits nowhere).
Result<Json> dispatch_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args);

// The reply, passed on the first time only: for roads where a time-out and
// the work's own answer may both come.
ChannelReply reply_once(ChannelReply reply);

// The channel's entry; null for a name that is not a channel.
const ChannelEntry* find_channel(const std::string& channel);

// Whether the channel answers through dispatch_invoke_later.
bool channel_answers_later(const std::string& channel);

// As dispatch_invoke, for a channel that answers later: returns once the
// work is started; `reply` gets the answer (at once on a bad call).
void dispatch_invoke_later(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                           ChannelReply reply);

// Runs `work` on the blocking pool and hands its result, or the runtime's
// failure text when it throws, to `then` on that thread. `then` must not
// wait: it answers or starts the next step.
template <class T>
void blocking_then(const std::shared_ptr<Shared>& shared, std::function<Result<T>()> work,
                   std::function<void(Result<T>)> then);

// One later step of a call (what engine_job_then or blocking_then hands an
// answer to): a throw in it answers the call with the failure text, as a
// throw in the arm itself does; the runtime would swallow it and the page
// would wait for good. `reply` must answer once (the arms' replies do).
template <class F>
auto answering_step(ChannelReply reply, F step);

// The answer of an arm that is not built yet.
Result<Json> not_built_yet(ChannelCall& call);

namespace detail {
void run_on_blocking_pool(const std::shared_ptr<Shared>& shared, std::function<void()> task);
std::string current_failure_text();
// Answers `reply` with the failure text of the exception being handled.
void answer_current_failure(const ChannelReply& reply);
}  // namespace detail

template <class T>
void blocking_then(const std::shared_ptr<Shared>& shared, std::function<Result<T>()> work,
                   std::function<void(Result<T>)> then) {
  detail::run_on_blocking_pool(shared, [work = std::move(work), then = std::move(then)] {
    std::optional<Result<T>> r;
    try {
      r.emplace(work());
    } catch (...) {
      r.emplace(Result<T>::err(detail::current_failure_text()));
    }
    then(std::move(*r));
  });
}

template <class F>
auto answering_step(ChannelReply reply, F step) {
  return [reply = std::move(reply), step = std::move(step)](auto answer) {
    try {
      step(std::move(answer));
    } catch (...) {
      detail::answer_current_failure(reply);
    }
  };
}

}  // namespace cv
