// Screenshots for the companion: raw frames of a screen rectangle shrunk to
// a maximum width, and JPEG data URLs for model requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "session/adapter_io.h"
#include "engine/services.h"
#include "generic/frame.h"
#include "platform/screen_source.h"

namespace cv {

struct PixelSize {
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const PixelSize&) const = default;
};

// The sides a w x h picture gets at max_width: shrunk by
// min(1, max_width / w), each side rounded, never below 8.
PixelSize scaled_size(int32_t w, int32_t h, uint32_t max_width);

// Each target pixel is the mean of the source area it covers (fractions of
// edge pixels weighted by their share). Same size gives a copy.
Frame downscale_area(const Frame& src, uint32_t tw, uint32_t th);

// The rectangle at most max_width wide; none when it is smaller than 8 x 8
// or could not be read.
std::optional<Frame> grab_screen_rect(ScreenSource& source, const ScreenRect& rect, uint32_t max_width);

// Baseline JPEG, quality 80, 4:2:0, as "data:image/jpeg;base64,...".
Result<CapturedImage> encode_capture(Frame frame);

Result<CapturedImage> capture_cursor_monitor(ScreenSource& source, uint32_t max_width);

// The picture a model request wants. monitor_fallback: a window that cannot
// be captured (or has no rectangle) is replaced by the monitor under the
// cursor; without it the request gets no picture and an error.
Result<CapturedImage> capture_for_task(ScreenSource& source, const CaptureSpec& what, bool monitor_fallback);

// The ScreenCapture the engine's tasks call: a fresh source (its own
// display connection) for every capture, so any thread may call it.
class DesktopScreenCapture : public ScreenCapture {
 public:
  using SourceFactory = std::function<std::unique_ptr<ScreenSource>()>;
  DesktopScreenCapture();
  explicit DesktopScreenCapture(SourceFactory factory) : factory_(std::move(factory)) {}

  Result<CapturedImage> capture_for_task(const CaptureSpec& what, bool monitor_fallback) override;
  Result<CapturedImage> capture_cursor_monitor() override;  // at most 640 wide
  std::optional<Frame> grab_screen_rect(const ScreenRect& rect, uint32_t max_width) override;

 private:
  SourceFactory factory_;
};

}  // namespace cv
