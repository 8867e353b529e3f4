// Clicks pass through the overlay except over its card: a thread polls the
// cursor every 80 ms and switches the window's click-through as the cursor
// crosses the card's edge. It also saves a moved overlay once it rests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "shell/hit_rect.h"

namespace cv {

// The overlay's last move not yet saved, physical pixels.
struct OverlayMove {
  int32_t x = 0, y = 0;
  std::chrono::steady_clock::time_point at;
};

// Whether the cursor (physical pixels) lies on the card of a window whose
// top-left corner is at (wx, wy) with the given scale; edges count as on.
bool cursor_over_card(const HitRect& card, int32_t cursor_x, int32_t cursor_y, int32_t wx, int32_t wy, double scale);

// The pending move when it has rested more than 500 ms (cleared then);
// none otherwise. A time stamp in the future counts as no time passed.
std::optional<OverlayMove> take_if_rested(std::optional<OverlayMove>& pending,
                                          std::chrono::steady_clock::time_point now);

struct ScreenPoint {
  int32_t x = 0, y = 0;
};

// The window a press went down on: the root's child under the pointer.
struct PressedWindow {
  unsigned long top = 0;     // 0: the root itself (no window there)
  unsigned long client = 0;  // the application's window in it (WM_STATE); 0: none
  bool managed = false;      // a window manager looks after it
  long pid = -1;             // the process it belongs to (_NET_WM_PID); -1: unknown
};

// Whether a press off the card gives the keyboard back, as a click on the
// game would take it under a manager. A popup that is no one's window to
// type in (an input method's candidates, a menu, a tooltip: unmanaged), or
// a window of our own process, leaves it with the question box; the window
// the keyboard was taken from, any other managed window, the desktop, and a
// press that could not be placed give it back.
bool press_gives_keyboard_back(const std::optional<PressedWindow>& pressed, long own_pid,
                               std::optional<unsigned long> keys_from);

// What one cycle needs of the world; every query may fail (none).
struct WatcherIo {
  // Under the move's lock: take_if_rested on the pending move.
  std::function<std::optional<OverlayMove>(std::chrono::steady_clock::time_point now)> take_rested_move;
  std::function<void(int32_t x, int32_t y)> save_position;  // {"overlay":{"x","y"}}, result unused
  std::function<bool()> window_exists;
  std::function<std::optional<bool>()> window_visible;
  std::function<std::optional<HitRect>()> hit_rect;
  std::function<std::optional<ScreenPoint>()> cursor;
  std::function<std::optional<ScreenPoint>()> window_position;
  std::function<std::optional<double>()> window_scale;
  std::function<void(bool ignore_cursor)> set_click_through;  // does not wait
  // Whether a mouse button went down anywhere since the last call.
  std::function<bool()> take_press;
  // Where the pointer is now, for a press just taken; none when unknown.
  std::function<std::optional<PressedWindow>()> pressed_window;
  // A press off the card while the overlay shows, and the window it went
  // down on: the keyboard goes back to the window it came from, as a click
  // on it would under a manager that believes it still has it, unless
  // press_gives_keyboard_back says otherwise. Does not wait.
  std::function<void(std::optional<PressedWindow>)> pressed_off_card;
  std::function<void(std::string)> log;  // where a cycle that threw is reported
};

class OverlayWatcher {
 public:
  static constexpr std::chrono::milliseconds kPeriod{80};
  static constexpr std::chrono::milliseconds kRest{500};

  // One cycle without the sleep.
  void cycle(std::chrono::steady_clock::time_point now, const WatcherIo& io);
  bool over_card() const { return last_; }

 private:
  bool last_ = false;  // click-through is on at creation
};

// The cursor on this thread's own X connection; none without a display.
// The pointer is asked for again only after it moved, or after
// kPointerRecheck: what it gives is at most that old when nothing moved.
inline constexpr std::chrono::milliseconds kPointerRecheck{1000};
std::function<std::optional<ScreenPoint>()> make_cursor_reader();
// Reads this thread's pending pointer events without waiting.
void drain_pointer_events();
// Whether a button (left, middle or right) went down since the last call,
// as this thread's X connection heard it; false without XInput 2.
bool take_button_press();
// The root's child under the pointer on this thread's connection, and what
// it is; none without a display.
std::optional<PressedWindow> window_under_pointer();
// Sleeps until `until`, or until such a press comes.
void wait_for_button_press(std::chrono::steady_clock::time_point until);

// Runs cycles 80 ms apart on a detached thread "corvenna-hittest";
// "浮窗线程启动失败：" and the system's reason when the thread cannot start.
Status start_overlay_watcher(WatcherIo io);

}  // namespace cv
