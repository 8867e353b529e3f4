// Input made with XTest on a test's own X server.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace cv::test {

// Whether a click at (x, y) reaches `target`, a plain window the test owns
// that selects ButtonPress. The pointer rests there first: the overlay's
// watcher looks at it a few times a second.
inline bool click_reaches(Display* d, Window target, int x, int y) {
  using namespace std::chrono_literals;
  XSync(d, False);
  while (XPending(d)) {
    XEvent drop;
    XNextEvent(d, &drop);
  }
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  std::this_thread::sleep_for(600ms);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress && e.xbutton.window == target) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace cv::test
