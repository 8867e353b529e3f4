// Waiting on a real X server while GTK's main loop runs in this thread.
#pragma once

#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace cv::test {

// Runs GTK's pending work until `pred` holds; false after `limit`.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Until `w` is mapped as the server sees it, with GTK's own raise on
// showing done.
inline bool pump_until_viewable(Display* d, Window w, std::chrono::milliseconds limit) {
  return pump_until(
      [&] {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
      },
      limit);
}

}  // namespace cv::test
