// The engine channel's message: everything other threads tell the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "session/adapter_io.h"
#include "session/game_match.h"
#include "engine/channel.h"
#include "generic/frame.h"
#include "packs/packs.h"

namespace cv {

class CardDb;
struct Engine;

// Runs once on the engine thread with the engine to itself.
using EngineJob = std::function<void(Engine&)>;

namespace engine_msg {
struct Foreground {
  ForegroundInfo info;
};
struct Processes {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, int64_t>> starts;  // name, latest start in ms since 1970
};
struct DetectFailed {
  std::string error;
};
struct LlmDone {
  uint64_t id = 0;
  Result<LlmReply> result;
};
struct Layout {
  uint64_t id = 0;
  std::optional<HpBarRegion> region;
};
struct Frame {
  std::optional<cv::Frame> frame;
  // Which capture this answers; a late answer to one the engine already
  // gave up on is dropped.
  uint64_t capture = 0;
};
struct Cards {
  std::shared_ptr<const CardDb> db;
};
struct Packs {
  std::vector<Pack> packs;
};
struct SettingsChanged {};
struct HsInstall {
  std::optional<std::filesystem::path> dir;
};
struct Run {
  EngineJob job;
};
}  // namespace engine_msg

using EngineMsg = std::variant<engine_msg::Foreground, engine_msg::Processes, engine_msg::DetectFailed,
                               engine_msg::LlmDone, engine_msg::Layout, engine_msg::Frame, engine_msg::Cards,
                               engine_msg::Packs, engine_msg::SettingsChanged, engine_msg::HsInstall,
                               engine_msg::Run>;

using EngineChannel = Channel<EngineMsg>;
using EngineSender = EngineChannel::Sender;
using EngineReceiver = EngineChannel::Receiver;

}  // namespace cv
