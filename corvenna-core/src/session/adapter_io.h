// What adapters hand the companion, and the language-model request records
// that travel between the core and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "generic/frame.h"
#include "session/tips.h"

namespace cv {

// The game's client as the process list shows it.
struct HsClient {
  bool running = false;
  std::optional<int64_t> started_ms;  // its process's start, ms since 1970, when known
  bool operator==(const HsClient&) const = default;
};

// The picture a request wants; none means no picture.
struct CaptureWindow {
  std::optional<ScreenRect> rect;
  uint32_t max_width = 1280;
};
struct CaptureCursorMonitor {
  uint32_t max_width = 1280;
};
using CaptureSpec = std::variant<CaptureWindow, CaptureCursorMonitor>;

enum class BgAskKind : uint8_t { Hero = 0, Plan = 1, Review = 2 };

// The Hearthstone adapter's context of one Battlegrounds request; the
// companion keeps it with the pending request and hands it back unread.
struct BgAskContext {
  std::optional<uint64_t> game_number;
  std::optional<Tip> fallback;
  int64_t turn = 0;
  uint32_t combat_count = 0;
  BgAskKind kind = BgAskKind::Hero;
};

// What a pending request is for.
struct LlmTaskBattlegrounds {
  BgAskContext ctx;
};
struct LlmTaskQuestion {
  std::string question;
};
struct LlmTaskGenericScene {};
struct LlmTaskGenericLayout {
  std::string size;  // "{W}x{H}"
  uint64_t layout_generation = 0;
};
using LlmTask = std::variant<LlmTaskBattlegrounds, LlmTaskQuestion, LlmTaskGenericScene, LlmTaskGenericLayout>;

struct LlmAsk {
  ChatPrompt prompt;
  std::string purpose;
  std::string game;
  std::optional<CaptureSpec> capture;
  uint64_t timeout_ms = 30000;
  LlmTask task = LlmTaskGenericScene{};
  uint64_t request_id = 0;  // assigned by the companion
};

// The status of a failed model request that no model could answer: none set
// up, no login, or a key or device the other side refused. Not an HTTP status.
inline constexpr int kNoModelStatus = -1;

struct LlmReply {
  std::string speech;  // speakable, at most 140 characters
  std::string text;    // as received
  std::string model;
  uint64_t ms = 0;
  uint64_t image_bytes = 0;
};

// Adapter actions, in the companion's order of variants.
namespace action {
struct Tip {
  cv::Tip tip;
};
struct Llm {
  LlmAsk ask;
};
struct FetchLayout {
  std::string game;
  std::string size;
  uint64_t tag = 0;
};
struct UploadLayout {
  std::string game;
  std::string size;
  HpBarRegion region;
};
struct Log {
  std::string text;
};
struct ResetTips {};
struct ReplayEnded {
  bool stopped = false;  // by the user, not at the end of the log
};
}  // namespace action

using AdapterAction = std::variant<action::Tip, action::Llm, action::FetchLayout, action::UploadLayout,
                                   action::Log, action::ResetTips, action::ReplayEnded>;

}  // namespace cv
