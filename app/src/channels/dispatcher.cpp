#include "channels/dispatcher.h"

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>

#include "channels/account_channels.h"
#include "channels/ask_channels.h"
#include "channels/hs_channels.h"
#include "channels/settings_channels.h"
#include "engine/runtime.h"

namespace cv {

namespace {

constexpr ChannelEntry kTable[] = {
    {"settings:get", settings_get},
    {"settings:set", settings_set},
    {"status:get", status_get},
    {"diag:get", diag_get},
    {"log:get", log_get},
    {"log:export", log_export},
    {"ask", ask_channel},
    {"open-settings", open_settings_channel},
    {"game:current", game_current},
    {"tts:synth", tts_synth, tts_synth_later},
    {"tts:voices", tts_voices},
    {"llm:test", llm_test},
    {"hs:status", hs_status_channel},
    {"hs:pick-dir", hs_pick_dir},
    {"hs:enable-log", hs_enable_log},
    {"hs:logs", hs_logs},
    {"replay:list", replay_list},
    {"replay:pick-file", replay_pick_file},
    {"replay:start", replay_start},
    {"replay:stop", replay_stop},
    {"replay:speed", replay_speed},
    {"auth:login", auth_login_channel},
    {"auth:register", auth_register_channel},
    {"auth:logout", auth_logout_channel},
    {"server:status", server_status_channel},
    {"server:test", server_test_channel},
    {"server:sync", server_sync_channel},
    {"server:retrust", server_retrust_channel},
};

}  // namespace

std::span<const ChannelEntry> channel_table() { return kTable; }

Result<Json> dispatch_invoke(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args) {
  ChannelArm arm = nullptr;
  for (const ChannelEntry& e : kTable) {
    if (e.name == channel) {
      arm = e.arm;
      break;
    }
  }
  if (arm == nullptr) return Result<Json>::err(std::string(kNotAllowedChannel) + channel);
  try {
    // Both tables name the same channels: a reader is always found here.
    const std::optional<ChannelArgs> input = read_channel_args(channel, args);
    if (!input) return Result<Json>::err(std::string(kNotAllowedChannel) + channel);
    ChannelCall call{app, std::move(shared), channel, *input};
    return arm(call);
  } catch (const std::exception& e) {
    return Result<Json>::err(Runtime::task_failure_text(e.what()));
  } catch (...) {
    return Result<Json>::err(Runtime::task_failure_text(""));
  }
}

ChannelReply reply_once(ChannelReply reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, reply = std::move(reply)](Result<Json> r) {
    if (!answered->exchange(true)) reply(std::move(r));
  };
}

bool channel_answers_later(const std::string& channel) {
  for (const ChannelEntry& e : kTable) {
    if (e.name == channel) return e.later != nullptr;
  }
  return false;
}

void dispatch_invoke_later(App* app, std::shared_ptr<Shared> shared, const std::string& channel, const Json& args,
                           ChannelReply reply) {
  LaterArm later = nullptr;
  for (const ChannelEntry& e : kTable) {
    if (e.name == channel) later = e.later;
  }
  if (later == nullptr) {
    reply(Result<Json>::err(std::string(kNotAllowedChannel) + channel));
    return;
  }
  // A throw after the arm passed the reply on must not answer twice.
  ChannelReply once = reply_once(std::move(reply));
  try {
    const std::optional<ChannelArgs> input = read_channel_args(channel, args);
    if (!input) return once(Result<Json>::err(std::string(kNotAllowedChannel) + channel));
    ChannelCall call{app, std::move(shared), channel, *input};
    later(call, once);
  } catch (const std::exception& e) {
    once(Result<Json>::err(Runtime::task_failure_text(e.what())));
  } catch (...) {
    once(Result<Json>::err(Runtime::task_failure_text("")));
  }
}

Result<Json> not_built_yet(ChannelCall& call) {
  return Result<Json>::err("通道 " + std::string(call.channel) + " 还没有做好");
}

}  // namespace cv
