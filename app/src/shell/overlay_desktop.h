// A window's dealings with the desktop beside its page: the press a
// move-drag starts from, and for the overlay what a window manager would
// otherwise do for it. The overlay is unmanaged (override-redirect) so that
// it stays above full-screen windows; it then stacks itself again when a
// managed window comes above it, takes the keyboard itself (only while a
// question is typed) and gives it back, follows its own move-drags, and
// without a compositor cuts itself to the card it draws.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkScreen GdkScreen;
typedef struct _cairo_region cairo_region_t;

namespace cv {

// The rounded rectangle as rows of rectangles (logical pixels): each corner
// row is inset by where the circle of the area's radius crosses it. The
// caller destroys it.
cairo_region_t* rounded_region(const DrawnArea& area);

class WindowDesktop {
 public:
  // Before the window is realised: a transparent window asks for the alpha
  // visual while a compositor runs.
  WindowDesktop(GtkWidget* window, bool transparent);
  ~WindowDesktop();
  WindowDesktop(const WindowDesktop&) = delete;
  WindowDesktop& operator=(const WindowDesktop&) = delete;

  // Once the window holds its web view: an above-all window is realised and
  // left unmanaged, and the signals this needs are connected.
  void attach(GtkWidget* view, bool above_all);

  GtkWidget* widget() const { return window_; }
  // Whether its page is to draw on a clear background: a transparent window
  // made while a compositor ran. The others draw on an opaque one.
  bool page_clear() const { return page_clear_; }
  bool above_all() const { return above_all_; }

  // No manager focuses an unmanaged window: it takes the keyboard itself,
  // now or once it is on the screen, and remembers whose it was.
  void take_focus();
  // The keyboard back to the window it was taken from (that one gone: the
  // manager's active window), unless the user has moved it on meanwhile.
  // Before the window hides, too: unmapped with the focus, X leaves it to
  // the root window (some managers then to their own), not to the game.
  void give_focus_back();
  // Whether it took the keyboard and has not given it back (the user may
  // have moved it on meanwhile).
  bool holds_keyboard() const { return focus_from_.has_value(); }
  std::optional<unsigned long> keyboard_taken_from() const { return focus_from_; }
  // Clicks pass to what lies below; the frame a manager put around the
  // window follows once mapped.
  void set_click_through(bool through);
  // A move-drag from the last press while a button is still held (the page
  // asks for it on the press, and a quick click is over before that).
  Status start_dragging();

  // What a transparent window's page draws, and who hears of transparency
  // coming or going.
  void set_drawn_area(const DrawnArea& area);
  void on_transparency(std::function<void(bool)> listener);
  void update_transparency();

  // Signal handlers' entry points.
  void pressed(unsigned button, double x_root, double y_root, uint32_t time);
  void mapped();
  bool drag_motion(double x_root, double y_root, bool button_held);
  void end_drag();
  bool dragging() const { return drag_.has_value(); }

 private:
  struct Press {
    unsigned button;
    double x_root;
    double y_root;
    uint32_t time;
  };
  // A move-drag of an unmanaged window, which no window manager carries out.
  struct Drag {
    double x_root, y_root;  // where the pointer started, logical pixels
    int x, y;               // where the window was
  };

  GtkWidget* window_;
  std::optional<Press> last_press_;
  std::optional<Drag> drag_;
  bool click_through_ = false;
  bool above_all_ = false;
  bool focus_on_map_ = false;
  bool mapped_before_ = false;
  // Whose the keyboard was when this window took it.
  std::optional<unsigned long> focus_from_;
  // Transparency: asked for, the alpha visual the window got, and the state
  // the listeners were last told.
  bool wants_transparency_ = false;
  bool alpha_visual_ = false;
  bool page_clear_ = false;
  std::optional<bool> transparent_;
  std::optional<DrawnArea> drawn_;
  std::vector<std::function<void(bool)>> transparency_listeners_;
  GdkScreen* screen_ = nullptr;
  unsigned long composited_handler_ = 0;
};

}  // namespace cv
