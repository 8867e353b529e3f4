/*
 * Routes a page call by channel name to the arm that serves it, and turns an exception from the
 * arm into an error answer. kTable gives each channel an arm that returns its result and, for work
 * that waits, a later form that answers through a callback. Both dispatch functions look the
 * channel up, decode its arguments with read_channel_args, build a ChannelCall and run the arm.
 * reply_once guards the callback, so a timeout, a completion and a throw can compete to answer.
 */
#include "channels/dispatcher.h"

#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "channels/account_channels.h"
#include "channels/ask_channels.h"
#include "channels/hs_channels.h"
#include "channels/settings_channels.h"
#include "engine/runtime.h"
#include "engine/shared.h"

namespace cv {

namespace {

// The in-place form of an arm that answers later: it waits here for the
// reply. For callers that want the answer on their own thread.
template <LaterArm Later>
Result<Json> waited(ChannelCall& call) {
  // A promise cannot be copied but the reply can, so the promise is shared. A second set_value
  // would throw, hence the reply_once around it.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> answer = done->get_future();
  Later(call, reply_once([done](Result<Json> r) { done->set_value(std::move(r)); }));
  // Blocks until the arm replies, so the arm has to answer on every path, and without needing this
  // thread to do so.
  return answer.get();
}

// These pick the pool only for channels without a later form: route_invoke looks at the later
// column first when there is a runtime, and the rows that fill it all carry kWorker.
constexpr ArmRuns kWorker = ArmRuns::Worker;
constexpr ArmRuns kBlocking = ArmRuns::Blocking;
constexpr ArmRuns kNetwork = ArmRuns::Network;

// Engine calls and speech answer later: their waits hold no thread.
constexpr ChannelEntry kTable[] = {
    {"settings:get", settings_get, kWorker},
    {"settings:set", settings_set, kBlocking},  // a secret may go to the keyring
    {"status:get", waited<status_get_later>, kWorker, status_get_later},
    {"tip:skipped", waited<tip_skipped_later>, kWorker, tip_skipped_later},
    {"diag:get", waited<diag_get_later>, kWorker, diag_get_later},
    {"log:get", log_get, kWorker},
    {"log:export", log_export, kBlocking},
    {"ask", ask_channel, kWorker},
    {"open-settings", open_settings_channel, kWorker},
    {"game:current", waited<game_current_later>, kWorker, game_current_later},
    {"tts:synth", waited<tts_synth_later>, kWorker, tts_synth_later},
    {"tts:voices", tts_voices, kBlocking},
    {"llm:test", llm_test, kNetwork},
    {"hs:status", waited<hs_status_later>, kWorker, hs_status_later},
    {"hs:pick-dir", waited<hs_pick_dir_later>, kWorker, hs_pick_dir_later},
    {"hs:enable-log", waited<hs_enable_log_later>, kWorker, hs_enable_log_later},
    {"hs:logs", waited<hs_logs_later>, kWorker, hs_logs_later},
    {"replay:list", replay_list, kBlocking},
    {"replay:pick-file", replay_pick_file, kBlocking},
    {"replay:start", waited<replay_start_later>, kWorker, replay_start_later},
    {"replay:stop", waited<replay_stop_later>, kWorker, replay_stop_later},
    {"replay:speed", waited<replay_speed_later>, kWorker, replay_speed_later},
    {"auth:login", auth_login_channel, kNetwork},
    {"auth:register", auth_register_channel, kNetwork},
    {"auth:logout", waited<auth_logout_later>, kWorker, auth_logout_later},
    {"server:status", server_status_channel, kBlocking},
    {"server:test", server_test_channel, kNetwork},
    {"server:sync", server_sync_channel, kNetwork},
    {"server:retrust", server_retrust_channel, kNetwork},
};

// Rethrowing gives access to the exception's type. Something not derived from std::exception has
// no message to read, so an empty one is passed on.
std::string failure_text_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Runtime::task_failure_text(e.what());
  } catch (...) {
    return Runtime::task_failure_text("");
  }
}

}  // namespace

std::span<const ChannelEntry> channel_table() { return kTable; }

const ChannelEntry* find_channel(const std::string& channel) {
  for (const ChannelEntry& e : kTable)
    if (e.name == channel) return &e;
  return nullptr;
}

Result<Json> dispatch_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args) {
  const ChannelEntry* entry = find_channel(channel);
  if (entry == nullptr) return Result<Json>::err(std::string(kNotAllowedChannel) + channel);
  try {
    // Both tables name the same channels: a reader is always found here.
    const std::optional<ChannelArgs> input = read_channel_args(channel, args);
    if (!input) return Result<Json>::err(std::string(kNotAllowedChannel) + channel);
    ChannelCall call{app, std::move(shared), channel, *input};
    return entry->arm(call);
  } catch (...) {
    return Result<Json>::err(failure_text_of(std::current_exception()));
  }
}

ChannelReply reply_once(ChannelReply reply) {
  // Shared by all copies of the returned callback. exchange returns the old value, so of two
  // racing callers exactly one sees false and gets through. Wrapping an already wrapped reply does
  // no harm.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, reply = std::move(reply)](Result<Json> r) {
    if (!answered->exchange(true)) reply(std::move(r));
  };
}

bool channel_answers_later(const std::string& channel) {
  const ChannelEntry* e = find_channel(channel);
  return e != nullptr && e->later != nullptr;
}

void dispatch_invoke_later(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                           ChannelReply reply) {
  const ChannelEntry* entry = find_channel(channel);
  // A channel that has an arm but no later form is refused too, with the same text as an unknown
  // one.
  if (entry == nullptr || entry->later == nullptr) {
    reply(Result<Json>::err(std::string(kNotAllowedChannel) + channel));
    return;
  }
  // A throw after the arm passed the reply on must not answer twice.
  ChannelReply once = reply_once(std::move(reply));
  try {
    const std::optional<ChannelArgs> input = read_channel_args(channel, args);
    if (!input) return once(Result<Json>::err(std::string(kNotAllowedChannel) + channel));
    // input and call are locals that end when this function returns, possibly before the answer
    // comes, so a later arm must copy what its callbacks need.
    ChannelCall call{app, std::move(shared), channel, *input};
    entry->later(call, once);
  } catch (...) {
    once(Result<Json>::err(failure_text_of(std::current_exception())));
  }
}

namespace detail {

// Without a runtime the task gets a detached thread, where an escaping exception would end the
// program, so a task must catch its own.
void run_on_blocking_pool(const std::shared_ptr<Shared>& shared, std::function<void()> task) {
  if (shared && shared->runtime) {
    shared->runtime->spawn_blocking(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

// Call this only inside a catch block: elsewhere current_exception is null, and rethrowing null is
// undefined.
std::string current_failure_text() { return failure_text_of(std::current_exception()); }

void answer_current_failure(const ChannelReply& reply) { reply(Result<Json>::err(current_failure_text())); }

}  // namespace detail

Result<Json> not_built_yet(ChannelCall& call) {
  return Result<Json>::err("通道 " + std::string(call.channel) + " 还没有做好");
}

}  // namespace cv
