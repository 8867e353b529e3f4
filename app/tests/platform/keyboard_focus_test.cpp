// The overlay's own keyboard focus on a real X server with no window
// manager: the test plays the game's window and the manager that focuses a
// new window (a password prompt) while the overlay gives the keys back.
#include "platform/linux/keyboard_focus.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "support/gtk_pump.h"
#include "support/x_desktop.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

Window input_focus(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

Window map_window(Display* d, int x, int y, int w, int h) {
  XSetWindowAttributes wa{};
  wa.background_pixel = 0x808080;
  wa.event_mask = PropertyChangeMask;
  const Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWEventMask, &wa);
  XMapWindow(d, win);
  XSync(d, False);
  return win;
}

// The server's time now, as a manager takes it for the focus it gives
// later (a property change on one of its windows, and the event's time).
Time server_time(Display* d, Window w) {
  const Atom atom = XInternAtom(d, "CV_TEST_TIME", False);
  XChangeProperty(d, w, atom, atom, 8, PropModeReplace, nullptr, 0);
  XEvent e;
  do {
    XWindowEvent(d, w, PropertyChangeMask, &e);
  } while (e.xproperty.atom != atom);
  return e.xproperty.time;
}

TEST(OverlayKeyboardFocus, GivenBackAtTheUsersPressSoAManagersFocusOnANewWindowStands) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start: " << x.why();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkWidget* overlay = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(overlay), 380, 640);
  gtk_widget_realize(overlay);
  gdk_window_set_override_redirect(gtk_widget_get_window(overlay), TRUE);
  gtk_widget_show(overlay);
  int keys = 0;
  g_signal_connect(overlay, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &keys);
  const Window self = gdk_x11_window_get_xid(gtk_widget_get_window(overlay));

  // The game and the manager, on a connection of their own.
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  ASSERT_TRUE(test::pump_until_viewable(d, self, 10s));
  const Window game = map_window(d, 0, 0, 1280, 800);

  struct Round {
    const char* name;
    bool typed;             // a key pressed on the overlay while it holds the keys
    bool manager_focuses;   // a prompt mapped, focused by the manager after the press
  };
  const Round rounds[] = {
      {"typed, then a prompt the manager focuses", true, true},
      // The last press was before this take: given back at the take, not at
      // that press, which the server would drop.
      {"nothing typed since an earlier round", false, false},
      {"nothing typed, then a prompt the manager focuses", false, true},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    XSetInputFocus(d, game, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_EQ(input_focus(d), game);
    const auto from = take_keyboard_focus(overlay, 0);
    ASSERT_TRUE(from);
    EXPECT_EQ(*from, game);
    ASSERT_EQ(input_focus(d), self) << "the overlay did not take the keys";
    if (r.typed) {
      const int before = keys;
      const KeyCode code = XKeysymToKeycode(d, XK_Escape);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      XSync(d, False);
      ASSERT_TRUE(pump_until([&] { return keys > before; }, 10s)) << "the key did not reach the overlay";
    }
    if (r.manager_focuses) {
      // A prompt mapped after the press: the manager takes the time, works
      // out where it goes, and our give-back arrives before its focus.
      const Window prompt = map_window(d, 400, 300, 200, 120);
      const Time when = server_time(d, prompt);
      std::this_thread::sleep_for(20ms);  // the server's clock counts milliseconds
      give_keyboard_focus_back(overlay, from);
      XSetInputFocus(d, prompt, RevertToParent, when);
      XSync(d, False);
      EXPECT_EQ(input_focus(d), prompt) << "the overlay's give-back voided the manager's focus on the prompt (game "
                                        << game << ", overlay " << self << ")";
      XDestroyWindow(d, prompt);
      XSync(d, False);
    } else {
      give_keyboard_focus_back(overlay, from);
      XSync(d, False);
      EXPECT_EQ(input_focus(d), game) << "the keys did not go back to the game (overlay " << self << ")";
    }
  }
  XCloseDisplay(d);
  gtk_widget_destroy(overlay);
}

}  // namespace
}  // namespace cv
