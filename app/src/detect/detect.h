// The detection thread: which window is in front and which programs run,
// reported to the engine only when something changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "session/game_match.h"
#include "engine/engine_msg.h"
#include "platform/desktop.h"

namespace cv {

// The thread's own record of the foreground window; the engine gets the
// ForegroundInfo part of it.
struct DetectedWindow {
  std::string exe_name;
  std::string exe_path;
  std::string title;       // at most 511 UTF-16 units
  std::string class_name;  // at most 255 UTF-16 units
  uint64_t hwnd = 0;
  std::optional<ScreenRect> window_rect;
  std::optional<ScreenRect> monitor_rect;
  uint32_t pid = 0;
  bool minimized = false;
  bool operator==(const DetectedWindow&) const = default;

  ForegroundInfo foreground() const;
};

namespace detect_msg {
struct Foreground {
  std::optional<ForegroundInfo> info;
};
struct Processes {
  std::vector<std::string> names;
  // Per name, the latest start (ms since 1970) of its processes, where known.
  std::vector<std::pair<std::string, int64_t>> starts;
  // Per name, the path its newest process runs, where the list gives one.
  std::vector<std::pair<std::string, std::string>> paths;
};
struct Failed {
  std::string error;
};
}  // namespace detect_msg
using DetectMsg = std::variant<detect_msg::Foreground, detect_msg::Processes, detect_msg::Failed>;

// Sends one message to the engine; false when the engine is gone.
using DetectSend = std::function<bool(DetectMsg)>;

// "C:\Games\FooGame.EXE" -> "FooGame": the file name without a final ".exe"
// (any case), letter case kept.
std::string exe_stem(std::string_view path);

// The text cut to at most max_units UTF-16 units, never inside a character.
std::string cut_utf16(std::string_view text, size_t max_units);

// The thread's state between passes. pass() does one round's reading and
// sending without sleeping; false means the thread must end.
class Detector {
 public:
  // Windows of own_pid (this process: the settings window, its folder
  // dialog) are never a game, whatever their title says: they read as no
  // window in front.
  explicit Detector(DesktopProbe& probe, uint32_t own_pid = this_process_id()) : probe_(probe), own_pid_(own_pid) {}
  bool pass(const DetectSend& send);
  uint64_t passes() const { return pass_; }

 private:
  bool snapshot(const DetectSend& send);
  std::optional<DetectedWindow> read_foreground();

  static uint32_t this_process_id();

  DesktopProbe& probe_;
  uint32_t own_pid_;
  uint64_t pass_ = 0;
  std::map<uint32_t, std::string> processes_;
  // Starts the list does not give: when this thread first saw the process.
  // Processes of the first list ran before we looked; their start is unknown.
  std::map<uint32_t, std::optional<int64_t>> first_seen_;
  std::vector<std::string> last_list_;
  std::vector<std::pair<std::string, int64_t>> last_starts_;
  std::vector<std::pair<std::string, std::string>> last_paths_;
  bool sent_any_ = false;
  std::optional<DetectedWindow> last_sent_;
};

// Passes one after the other, a second apart, until the engine is gone or the
// first process list cannot be read. A pass that throws is logged and the
// next one follows as usual.
void detect_thread_main(DesktopProbe& probe, const DetectSend& send,
                        const std::function<void(std::chrono::milliseconds)>& sleep,
                        const std::function<void(std::string)>& log = {});

// The engine's form of a detection message. The engine's Foreground always
// carries a record: "no window in front" is an empty one (hwnd 0), which no
// pack or game rule takes for a game.
EngineMsg to_engine_msg(DetectMsg m);
// The same, followed by the job that takes the running client's folder as
// the install when the message is a list that names one.
std::vector<EngineMsg> to_engine_msgs(DetectMsg m);

// Starts "corvenna-detect" on its own desktop probe, sending to tx;
// "游戏识别线程启动失败：" and the system's reason when the thread cannot be
// created. Without a display the first pass reads
// no processes' windows but still reports the process list.
Status spawn_detect_thread(EngineSender tx, std::function<void(std::string)> log = {});

}  // namespace cv
