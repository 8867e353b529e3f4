#include "channels/ask_channels.h"

#include <nlohmann/json.hpp>

#include "engine/jobs.h"
#include "engine/shared.h"
#include "shell/shell.h"

namespace cv {

// Waits for request_ask (the question as an engine job).
Result<Json> ask_channel(ChannelCall& call) { return not_built_yet(call); }

Result<Json> open_settings_channel(ChannelCall& call) {
  const Json page = arg_value(call.args, 0);
  if (call.app != nullptr) {
    call.app->open_settings(page.is_string() ? std::optional<std::string>(page.get<std::string>()) : std::nullopt);
  }
  return Json(nullptr);
}

Result<Json> game_current(ChannelCall& call) { return run_engine_job(*call.shared, state_job); }

Result<Json> tts_synth(ChannelCall& call) { return not_built_yet(call); }
Result<Json> tts_voices(ChannelCall& call) { return not_built_yet(call); }
Result<Json> llm_test(ChannelCall& call) { return not_built_yet(call); }

}  // namespace cv
