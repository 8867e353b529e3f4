/*
 * Finds the monitor at the pointer and copies a rectangle of the X root window into a frame of
 * four-byte pixels in blue, green, red order. A grab clips the rectangle to the root window, reads
 * the image, converts it, and then blacks out the windows registered in a process-wide set. That
 * set is shared by every source and guarded by a mutex, while each source has a display connection
 * to itself. X errors do not come back from the calls, so the code syncs and compares an error
 * count from before and after.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "platform/linux/x11_errors.h"
#include "platform/screen_source.h"

namespace cv {

namespace {

std::mutex g_excluded_mu;
std::set<uint64_t> g_excluded;

struct Box {
  int64_t x0, y0, x1, y1;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Boxes that do not overlap come out with an end at or before its start, which empty() catches.
Box intersect(Box a, Box b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Widened before adding, so a position near the int limit plus a size cannot overflow.
Box box_of(const ScreenRect& r) {
  return {r.x, r.y, int64_t{r.x} + r.w, int64_t{r.y} + r.h};
}

// Shift that brings a channel mask's top bits down to one byte.
int mask_shift(unsigned long mask) {
  // __builtin_clzl is undefined for 0.
  if (mask == 0) return 0;
  // Mask 0xFF0000 has its top bit at 23 and gives 16. A five-bit mask 0x1F gives -3, and channel()
  // then shifts left: 31 becomes 248.
  int high = 63 - __builtin_clzl(mask);
  return high - 7;
}

uint8_t channel(unsigned long pixel, unsigned long mask, int shift) {
  const unsigned long v = pixel & mask;
  return static_cast<uint8_t>(shift >= 0 ? v >> shift : v << -shift);
}

class X11ScreenSource : public ScreenSource {
 public:
  explicit X11ScreenSource(Display* d) : d_(d), root_(DefaultRootWindow(d)) {}
  ~X11ScreenSource() override { XCloseDisplay(d_); }

  std::optional<ScreenRect> cursor_monitor() override {
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned int mask;
    if (!XQueryPointer(d_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d_, root_, True, &n);
    std::optional<ScreenRect> best;
    int64_t best_dist = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < n; ++i) {
      const ScreenRect m{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
      if (m.w <= 0 || m.h <= 0) continue;
      // Zero inside the monitor, else the distance to its nearest pixel column: with x 0 and width
      // 1920, pointer 1919 gives 0 and 1920 gives 1. A pointer in a gap between monitors thus
      // still gets the closest one, and the first listed wins a tie.
      const int64_t dx = rx < m.x ? m.x - rx : (rx >= m.x + m.w ? rx - (int64_t{m.x} + m.w - 1) : 0);
      const int64_t dy = ry < m.y ? m.y - ry : (ry >= m.y + m.h ? ry - (int64_t{m.y} + m.h - 1) : 0);
      const int64_t dist = dx * dx + dy * dy;
      if (dist < best_dist) {
        best_dist = dist;
        best = m;
      }
    }
    if (mons) XRRFreeMonitors(mons);
    if (best) return best;
    // No RandR monitors: the screen is the one monitor.
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, root_, &a) || a.width <= 0 || a.height <= 0) return std::nullopt;
    return ScreenRect{0, 0, a.width, a.height};
  }

  std::optional<Frame> grab(const ScreenRect& rect) override {
    if (rect.w <= 0 || rect.h <= 0) return std::nullopt;
    XWindowAttributes ra;
    if (!XGetWindowAttributes(d_, root_, &ra)) return std::nullopt;
    const Box want = box_of(rect);
    // XGetImage fails with BadMatch when the area reaches outside the root window, so only the
    // visible part is asked for.
    const Box on = intersect(want, Box{0, 0, ra.width, ra.height});
    if (on.empty()) return std::nullopt;

    const unsigned long errors_before = x11_error_count();
    XImage* img = XGetImage(d_, root_, static_cast<int>(on.x0), static_cast<int>(on.y0),
                            static_cast<unsigned>(on.x1 - on.x0), static_cast<unsigned>(on.y1 - on.y0), AllPlanes,
                            ZPixmap);
    XSync(d_, False);
    if (!img || x11_error_count() != errors_before) {
      if (img) XDestroyImage(img);
      return std::nullopt;
    }

    Frame f;
    f.width = static_cast<uint64_t>(rect.w);
    f.height = static_cast<uint64_t>(rect.h);
    // The frame keeps the requested size; parts off the screen stay zero.
    f.pixels.assign(f.width * f.height * 4, 0);
    // Where the image starts inside the frame: a rect at x -100, 300 wide, has ox 100 and iw 200.
    const size_t ox = static_cast<size_t>(on.x0 - want.x0), oy = static_cast<size_t>(on.y0 - want.y0);
    const size_t iw = static_cast<size_t>(on.x1 - on.x0), ih = static_cast<size_t>(on.y1 - on.y0);
    const bool plain_bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                            img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
    const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask), bs = mask_shift(img->blue_mask);
    for (size_t y = 0; y < ih; ++y) {
      uint8_t* dst = f.pixels.data() + ((oy + y) * f.width + ox) * 4;
      if (plain_bgrx) {
        // Row by row, because the image's rows may be padded and the frame's may be wider.
        std::memcpy(dst, img->data + y * static_cast<size_t>(img->bytes_per_line), iw * 4);
        continue;
      }
      for (size_t x = 0; x < iw; ++x) {
        const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        dst[x * 4 + 0] = channel(p, img->blue_mask, bs);
        dst[x * 4 + 1] = channel(p, img->green_mask, gs);
        dst[x * 4 + 2] = channel(p, img->red_mask, rs);
        dst[x * 4 + 3] = 0;
      }
    }
    XDestroyImage(img);
    mask_excluded(f, want);
    return f;
  }

 private:
  void mask_excluded(Frame& f, const Box& want) {
    std::set<uint64_t> ids;
    {
      std::lock_guard lock(g_excluded_mu);
      // Copied so that the lock is not held during the round trips to the X server below.
      ids = g_excluded;
    }
    for (const uint64_t id : ids) {
      const unsigned long errors_before = x11_error_count();
      XWindowAttributes a;
      const Status got = XGetWindowAttributes(d_, static_cast<Window>(id), &a);
      int x = 0, y = 0;
      Window child;
      const Bool moved = got && XTranslateCoordinates(d_, static_cast<Window>(id), root_, 0, 0, &x, &y, &child);
      XSync(d_, False);
      // A window that is gone or not shown leaves nothing to hide.
      if (!got || !moved || x11_error_count() != errors_before || a.map_state != IsViewable) continue;
      const int b = a.border_width;
      // The translated origin lies inside the border, so the border is added on all sides: x 10,
      // width 100 and border 2 cover 8 to 112.
      const Box win{int64_t{x} - b, int64_t{y} - b, int64_t{x} + a.width + b, int64_t{y} + a.height + b};
      // Clipping to the wanted box keeps the offsets below within the frame's pixels.
      const Box hide = intersect(win, want);
      if (hide.empty()) continue;
      for (int64_t row = hide.y0; row < hide.y1; ++row) {
        uint8_t* p = f.pixels.data() + (static_cast<size_t>(row - want.y0) * f.width + (hide.x0 - want.x0)) * 4;
        std::memset(p, 0, static_cast<size_t>(hide.x1 - hide.x0) * 4);
      }
    }
  }

  Display* d_;
  Window root_;
};

}  // namespace

// Null when no display opens; otherwise the source owns the connection and closes it.
std::unique_ptr<ScreenSource> make_screen_source() {
  Display* d = open_own_display();
  if (!d) return nullptr;
  return std::make_unique<X11ScreenSource>(d);
}

// Applies from the next time a grab copies the set. Adding an id twice or removing an unknown one
// changes nothing.
void set_excluded_from_capture(uint64_t native_window, bool excluded) {
  std::lock_guard lock(g_excluded_mu);
  if (excluded) {
    g_excluded.insert(native_window);
  } else {
    g_excluded.erase(native_window);
  }
}

}  // namespace cv
