// What screen capture reads of the desktop: the monitor under the cursor and
// the pixels of a screen rectangle. Linux reads X11 (RandR monitors, the
// root window's image). One source serves one thread; make a new one per
// capture or per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "generic/frame.h"

namespace cv {

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The whole monitor (not its work area) holding the cursor, or the one
  // nearest to it; none when cursor or monitors cannot be read.
  virtual std::optional<ScreenRect> cursor_monitor() = 0;
  // The rectangle at full size, BGRX: parts outside the screen, and the
  // windows excluded from capture, are black. None when nothing of the
  // rectangle is on the screen or the read failed.
  virtual std::optional<Frame> grab(const ScreenRect& rect) = 0;
};

// A source on a display connection of its own; none without a display.
std::unique_ptr<ScreenSource> make_screen_source();

// Our own windows that must not appear in our pictures (the overlay): X11
// cannot keep them out of other programs' screenshots, so our captures
// paint their area black. native_window is the X window id.
void set_excluded_from_capture(uint64_t native_window, bool excluded);

}  // namespace cv
