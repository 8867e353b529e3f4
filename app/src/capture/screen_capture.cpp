/*
 * Turns a rectangle of the screen into a small picture, either as raw pixels or as a JPEG data URL
 * for a model request. The free functions form a chain: a rectangle is grabbed from the source,
 * its target size is worked out from the rectangle, the frame is averaged down to that size, and
 * the result is compressed and base64-encoded. A failed grab travels up as an empty optional and
 * becomes an error text only where a CapturedImage is due. DesktopScreenCapture keeps no screen
 * state, only a factory, and runs the same chain on a source that lives for one call.
 */
#include "capture/screen_capture.h"

#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "base/crypto.h"

namespace cv {

namespace {

constexpr uint32_t kMinSide = 8;
constexpr uint32_t kTestMaxWidth = 640;

// Rounds one side and forces it into 8 to the int32 maximum. NaN, zero and negative sides end at
// 8, and 6.4 rounds to 6 and is then raised to 8. The range checks come before the cast because
// converting an out-of-range double to an integer is undefined.
uint32_t scaled_side(double side) {
  const double r = std::round(side);  // halves away from zero
  uint32_t v = 0;
  if (std::isnan(r) || r <= 0) {
    v = 0;
  } else if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    v = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  } else {
    v = static_cast<uint32_t>(r);
  }
  return v < kMinSide ? kMinSide : v;
}

// For each target index, the source indices it covers with their shares.
struct Tap {
  uint32_t src;
  float weight;
};
// Splits src_n source pixels into dst_n equal spans and records how much of each source pixel
// falls into each span. With 5 sources and 2 targets the step is 2.5: target 0 covers pixels 0 and
// 1 fully and half of pixel 2, giving weights 0.4, 0.4 and 0.2. dst_n must not be 0.
std::vector<std::vector<Tap>> area_taps(uint64_t src_n, uint32_t dst_n) {
  std::vector<std::vector<Tap>> taps(dst_n);
  const double step = static_cast<double>(src_n) / dst_n;
  for (uint32_t i = 0; i < dst_n; ++i) {
    const double a = i * step, b = (i + 1) * step;
    double total = 0;
    for (uint64_t s = static_cast<uint64_t>(a); s < src_n && static_cast<double>(s) < b; ++s) {
      const double cover = std::min<double>(b, s + 1) - std::max<double>(a, s);
      if (cover <= 0) continue;
      taps[i].push_back({static_cast<uint32_t>(s), static_cast<float>(cover)});
      total += cover;
    }
    // Dividing by the summed cover makes the weights of a target add up to 1, so an evenly
    // coloured area keeps its brightness.
    for (auto& t : taps[i]) t.weight = static_cast<float>(t.weight / total);
  }
  return taps;
}

}  // namespace

// One factor serves both sides and never exceeds 1: 1920 x 1080 at 640 gives 1/3 and so 640 x 360.
// The minimum of 8 is applied per side afterwards, so a very flat picture can lose its
// proportions.
PixelSize scaled_size(int32_t w, int32_t h, uint32_t max_width) {
  const double s = w > 0 ? std::min(static_cast<double>(max_width) / w, 1.0) : 1.0;
  return {scaled_side(w * s), scaled_side(h * s)};
}

Frame downscale_area(const Frame& src, uint32_t tw, uint32_t th) {
  Frame out;
  out.width = tw;
  out.height = th;
  out.rgb_order = src.rgb_order;
  // An unusable source or an empty target yields an all-zero picture of the requested size, not an
  // error; callers that must tell the difference check usable() first.
  if (!src.usable() || tw == 0 || th == 0) {
    out.pixels.assign(static_cast<size_t>(tw) * th * 4, 0);
    return out;
  }
  if (src.width == tw && src.height == th) {
    // Copies exactly width * height * 4 bytes, leaving out whatever the source buffer holds beyond
    // its last row.
    out.pixels.assign(src.pixels.begin(), src.pixels.begin() + static_cast<ptrdiff_t>(src.width * src.height * 4));
    return out;
  }
  const auto cols = area_taps(src.width, tw);
  const auto rows = area_taps(src.height, th);
  // Rows first into a narrow float picture, then columns of it.
  std::vector<float> narrow(static_cast<size_t>(src.height) * tw * 3);
  // Averaging in two passes costs one set of column taps plus one set of row taps, not their
  // product for each target pixel. Channels are handled by position, so either colour order passes
  // through unchanged.
  for (uint64_t y = 0; y < src.height; ++y) {
    const uint8_t* line = src.pixels.data() + y * src.width * 4;
    float* dst = narrow.data() + y * tw * 3;
    for (uint32_t x = 0; x < tw; ++x) {
      float c0 = 0, c1 = 0, c2 = 0;
      for (const Tap& t : cols[x]) {
        const uint8_t* p = line + static_cast<size_t>(t.src) * 4;
        c0 += p[0] * t.weight;
        c1 += p[1] * t.weight;
        c2 += p[2] * t.weight;
      }
      dst[x * 3] = c0;
      dst[x * 3 + 1] = c1;
      dst[x * 3 + 2] = c2;
    }
  }
  // The fourth byte of each pixel stays 0 here; the encoder is told to ignore it.
  out.pixels.assign(static_cast<size_t>(tw) * th * 4, 0);
  std::vector<float> acc(static_cast<size_t>(tw) * 3);
  for (uint32_t y = 0; y < th; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (const Tap& t : rows[y]) {
      const float* line = narrow.data() + static_cast<size_t>(t.src) * tw * 3;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += line[i] * t.weight;
    }
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * tw * 4;
    for (uint32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Rounding happens only once, after both passes, and the clamp keeps float error from
        // leaving the range a byte can hold.
        const float v = std::round(acc[x * 3 + c]);
        dst[x * 4 + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return out;
}

// The target size comes from the rectangle, not from the frame, so the result has the same size
// even if the source delivers a frame of other dimensions.
std::optional<Frame> grab_screen_rect(ScreenSource& source, const ScreenRect& rect, uint32_t max_width) {
  if (rect.w < static_cast<int32_t>(kMinSide) || rect.h < static_cast<int32_t>(kMinSide)) return std::nullopt;
  const PixelSize size = scaled_size(rect.w, rect.h, max_width);
  std::optional<Frame> full = source.grab(rect);
  if (!full || !full->usable()) return std::nullopt;
  return downscale_area(*full, size.w, size.h);
}

Result<CapturedImage> encode_capture(Frame frame) {
  const std::string prefix = "截图编码失败：";
  if (frame.width == 0 || frame.height == 0) return Result<CapturedImage>::err(prefix + "图片没有像素");
  // 65535 is the largest side a JPEG can have; the check also keeps the casts to int below in
  // range.
  if (frame.width > 65535 || frame.height > 65535) {
    return Result<CapturedImage>::err(prefix + "图片边长超过 65535");
  }
  // Dividing instead of multiplying avoids overflow: a frame 100 wide and 10 high needs 4000
  // bytes, and 4000 / 4 / 100 is 10. Zero width was refused above.
  if (frame.pixels.size() / 4 / frame.width < frame.height) {
    return Result<CapturedImage>::err(prefix + "像素数据不足");
  }
  tjhandle h = tjInitCompress();
  if (!h) return Result<CapturedImage>::err(prefix + tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // A pitch of 0 means tightly packed rows. The null buffer lets the library allocate the output,
  // which is why each path must release it with tjFree.
  const int rc = tjCompress2(h, frame.pixels.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height),
                             frame.rgb_order ? TJPF_RGBX : TJPF_BGRX, &jpeg, &jpeg_size, TJSAMP_420, 80, 0);
  if (rc != 0) {
    // The message is copied before tjDestroy because its text belongs to the handle.
    std::string why = tjGetErrorStr2(h);
    if (jpeg) tjFree(jpeg);
    tjDestroy(h);
    return Result<CapturedImage>::err(prefix + why);
  }
  frame.pixels = {};  // the frame is done with once encoded
  CapturedImage img;
  img.data_url = "data:image/jpeg;base64," +
                 base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg), jpeg_size));
  img.jpeg_bytes = jpeg_size;
  tjFree(jpeg);
  tjDestroy(h);
  return img;
}

Result<CapturedImage> capture_cursor_monitor(ScreenSource& source, uint32_t max_width) {
  const std::optional<ScreenRect> monitor = source.cursor_monitor();
  if (!monitor) return Result<CapturedImage>::err("找不到显示器");
  std::optional<Frame> frame = grab_screen_rect(source, *monitor, max_width);
  if (!frame) return Result<CapturedImage>::err("截图失败");
  return encode_capture(std::move(*frame));
}

Result<CapturedImage> capture_for_task(ScreenSource& source, const CaptureSpec& what, bool monitor_fallback) {
  if (const auto* mon = std::get_if<CaptureCursorMonitor>(&what)) return capture_cursor_monitor(source, mon->max_width);
  const auto& win = std::get<CaptureWindow>(what);
  // Only a failed grab leads on to the fallback. Once a frame exists, its encoding result is
  // returned as it is, error included.
  if (win.rect) {
    if (std::optional<Frame> frame = grab_screen_rect(source, *win.rect, win.max_width)) {
      return encode_capture(std::move(*frame));
    }
  }
  // Only a question the user asked may widen to the whole monitor; an unasked
  // picture of the game window never shows whatever else is on screen.
  if (!monitor_fallback) return Result<CapturedImage>::err("截图失败");
  return capture_cursor_monitor(source, win.max_width);
}

DesktopScreenCapture::DesktopScreenCapture() : factory_(make_screen_source) {}

Result<CapturedImage> DesktopScreenCapture::capture_for_task(const CaptureSpec& what, bool monitor_fallback) {
  // An empty factory and one that returns null are answered alike; calling an empty std::function
  // would throw.
  auto source = factory_ ? factory_() : nullptr;
  if (!source) return Result<CapturedImage>::err("找不到显示器");
  // The cv:: prefix is needed, since the plain name would find this member instead of the free
  // function.
  return cv::capture_for_task(*source, what, monitor_fallback);
}

Result<CapturedImage> DesktopScreenCapture::capture_cursor_monitor() {
  auto source = factory_ ? factory_() : nullptr;
  if (!source) return Result<CapturedImage>::err("找不到显示器");
  return cv::capture_cursor_monitor(*source, kTestMaxWidth);
}

std::optional<Frame> DesktopScreenCapture::grab_screen_rect(const ScreenRect& rect, uint32_t max_width) {
  auto source = factory_ ? factory_() : nullptr;
  if (!source) return std::nullopt;
  return cv::grab_screen_rect(*source, rect, max_width);
}

}  // namespace cv
