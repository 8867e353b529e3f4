// Input made with XTest on a test's own X server.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace cv::test {

// The window that has the keyboard focus now.
inline Window input_focus(Display* d) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  return w;
}

inline bool wait_focus(Display* d, Window want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (input_focus(d) != want) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A press and release at (x, y) after the pointer rested there (the hit test
// switches the card's clicks on a few times a second), with no move between.
inline void click_at(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
}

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
  click_at(d, x, y);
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
