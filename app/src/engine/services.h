// What the engine's tasks reach outside the engine: the language model, the
// own server and the screen. The engine runs these blocking calls on the
// blocking pool; tests put stand-ins in their place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "session/adapter_io.h"
#include "generic/frame.h"

namespace cv {

// A screenshot for a model request: "data:image/jpeg;base64,..." and the
// JPEG's size in bytes.
struct CapturedImage {
  std::string data_url;
  uint64_t jpeg_bytes = 0;
};

// A request as the client sends it; it carries no request id.
struct LlmRequest {
  std::string purpose;
  std::string game;
  std::string system;
  std::string user;
  std::optional<CapturedImage> image;
  double temperature = 0.3;
  uint64_t timeout_ms = 30000;
  // Of timeout_ms, the part gone before the send (since the ask): the
  // request gets only the rest, and a time-out still names timeout_ms.
  uint64_t spent_ms = 0;
  uint32_t max_tokens = 0;
};

// LlmReply (the answer) lives beside LlmAsk in the core.


enum class HttpMethod { Get, Post, Put };

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // One chat request within req.timeout_ms; the error is the user's text.
  virtual Result<LlmReply> chat(const LlmRequest& req) = 0;
};

class ServerClient {
 public:
  virtual ~ServerClient() = default;
  // The reply's JSON (null for 204 or an empty body), or the error text
  // with the HTTP status (0 when no usable reply came). with_device sends
  // the enrolled device's token, enrolling first when none is held.
  virtual Result<nlohmann::json> call_json(HttpMethod method, const std::string& path,
                                           const nlohmann::json* body, uint64_t timeout_ms,
                                           bool with_device) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The picture a request wants, as JPEG. monitor_fallback: when a window
  // grab fails, take the monitor under the cursor instead (asked questions
  // only; unasked pictures never widen to the whole monitor).
  virtual Result<CapturedImage> capture_for_task(const CaptureSpec& what, bool monitor_fallback) = 0;
  // The monitor under the cursor, at most 640 px wide, as JPEG.
  virtual Result<CapturedImage> capture_cursor_monitor() = 0;
  // A raw grab scaled by min(1, max_width / width); none when too small or
  // the grab failed.
  virtual std::optional<Frame> grab_screen_rect(const ScreenRect& rect, uint32_t max_width) = 0;
};

}  // namespace cv
